#pragma once

// The member sign-in service: starts a browser sign-in at the member service, polls it until the
// service reports it completed, keeps the resulting session in memory and in the session file,
// renews it (refresh) and ends it on sign-out, expiry or a refused renewal. One per process, shared
// by the WebSocket dispatcher and the refresh loop.
//
// Locks, in this order: `refresh_lock_` (held across a whole renewal, HTTP exchange included, so
// renewals never overlap), then the session lock (held only while memory is read or changed and,
// under it, while the file is written or removed; never across an HTTP exchange). Only refresh
// takes `refresh_lock_`, so sign-in, polls, state queries and sign-out run during a renewal; a
// renewal changes the session only when the token in memory is still the one it sent, so a sign-in
// or sign-out made meanwhile wins.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "member_auth/member_api.h"
#include "member_auth/records.h"
#include "util/synchronized.h"

namespace member_auth {

// The text of every operation that finds the session lock broken.
inline constexpr std::string_view SESSION_LOCK_ERROR = "Failed to lock member session";

class MemberAuthService {
 public:
  using WallClock = std::function<std::chrono::system_clock::time_point()>;

  // Loads the stored session of `config_dir` (the shared configuration directory); makes no request.
  explicit MemberAuthService(std::filesystem::path config_dir, WallClock clock = std::chrono::system_clock::now);

  MemberAuthService(const MemberAuthService&) = delete;
  MemberAuthService& operator=(const MemberAuthService&) = delete;

  // Asks the member service for a sign-in request; the session is not touched.
  std::expected<MemberAuthStartResponse, std::string> start_login(const std::optional<std::string>& language);

  // Polls the sign-in request; a "completed" reply stores its session.
  std::expected<MemberAuthPollResponse, std::string> poll_login(std::string_view auth_request_id);

  // The state from the stored session without a request; true when an expired session was removed.
  std::pair<MemberAuthStateResponse, bool> cached_state_inner();

  // Ends the session at the member service (a failure is only logged) and locally, always.
  MemberAuthStateResponse logout();

  // Renews the session at the member service; never fails.
  MemberAuthStateResponse refresh(const std::optional<std::string>& language);

  // The session in memory, or the file's when memory holds none.
  std::optional<PersistedMemberSession> state_session();
  // Stores the session in memory and in the file.
  std::expected<MemberAuthStateResponse, std::string> set_session(PersistedMemberSession session);
  // Removes the file and forgets the session.
  void clear_session();

  const std::filesystem::path& config_dir() const { return config_dir_; }

 private:
  friend struct MemberAuthServiceTestPeer;

  // A session is current while its end lies after the current second.
  bool is_current(const PersistedMemberSession& session) const;

  const std::filesystem::path config_dir_;
  const WallClock clock_;
  util::Synchronized<std::optional<PersistedMemberSession>> session_{"member session"};
  std::mutex refresh_lock_;
};

using SharedMemberAuthService = std::shared_ptr<MemberAuthService>;

// The four account states of a session.
MemberAuthStateResponse signed_out_state();
MemberAuthStateResponse rejection_state(std::string message);
MemberAuthStateResponse signed_in_state(const PersistedMemberSession& session);
MemberAuthStateResponse unconfirmed_state(const PersistedMemberSession& session, std::string message);

}  // namespace member_auth
