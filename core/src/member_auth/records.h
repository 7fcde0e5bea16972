#pragma once

// The member account's data: the member record, the three replies of the member service, the three
// records the user interface receives, and the stored session. Each record is declared once below;
// read them with record::from_text<T> (strict: exact keys, no duplicates, integers without fraction
// or exponent, null only for optional keys, nothing but white space after the record), write the
// user-interface records with record::to_value<T> and the session file with session_file_text.
//
// The client token is a credential: it is only ever in PersistedMemberSession, the refresh reply
// and the completed poll reply, never in a user-interface record, a log record or an error text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "record/record.h"

namespace member_auth {

// The status of a sign-in request once the member service has finished it. Compared byte for byte.
inline constexpr std::string_view LOGIN_STATUS_COMPLETED = "completed";

struct MemberUser {
  std::int64_t id = 0;
  std::string username;
  std::string email;
  std::optional<std::string> avatar_url{};
  bool is_admin = false;
  std::optional<std::string> vip_expires_at{};  // as the service wrote it, never interpreted
  std::optional<std::string> created_at{};      // as the service wrote it, never interpreted
  bool operator==(const MemberUser&) const = default;
};

// The content of "member-session.json".
struct PersistedMemberSession {
  std::string client_token;
  std::int64_t expires_at = 0;  // seconds since the Unix epoch
  MemberUser user;
  bool operator==(const PersistedMemberSession&) const = default;
};

// Reply to "api/app/auth/init".
struct StartLoginServerResponse {
  std::string auth_request_id;
  std::string auth_url;
  std::uint32_t expires_in = 0;
};

// Reply to "api/app/auth/status"; the members are checked only once the status is completed.
struct PollLoginServerResponse {
  std::string status;
  std::optional<std::string> message{};
  std::optional<MemberUser> user{};
  std::optional<std::int64_t> expires_at{};
  std::optional<std::string> client_token{};
};

// Reply to "api/app/session/client-refresh".
struct ClientRefreshServerResponse {
  std::string client_token;
  MemberUser user;
  std::int64_t expires_at = 0;
};

struct MemberAuthStartResponse {
  std::string auth_request_id;
  std::string auth_url;
  std::uint32_t expires_in = 0;
  bool operator==(const MemberAuthStartResponse&) const = default;
};

struct MemberAuthStateResponse {
  bool authenticated = false;
  std::optional<MemberUser> user{};
  std::optional<std::int64_t> expires_at{};
  bool offline = false;
  std::optional<std::string> message{};
  bool operator==(const MemberAuthStateResponse&) const = default;
};

struct MemberAuthPollResponse {
  std::string status;
  MemberAuthStateResponse state;
  std::optional<std::string> message{};
  bool operator==(const MemberAuthPollResponse&) const = default;
};

}  // namespace member_auth

template <>
struct record::Record<member_auth::MemberUser> {
  using T = member_auth::MemberUser;
  static constexpr std::string_view name = "MemberUser";
  static constexpr auto fields = std::tuple{
      field("id", &T::id),
      field("username", &T::username),
      field("email", &T::email),
      field("avatarUrl", &T::avatar_url),
      field("isAdmin", &T::is_admin),
      field("vipExpiresAt", &T::vip_expires_at),
      field("createdAt", &T::created_at),
  };
};

template <>
struct record::Record<member_auth::PersistedMemberSession> {
  using T = member_auth::PersistedMemberSession;
  static constexpr std::string_view name = "PersistedMemberSession";
  static constexpr auto fields = std::tuple{
      field("clientToken", &T::client_token),
      field("expiresAt", &T::expires_at),
      field("user", &T::user),
  };
};

template <>
struct record::Record<member_auth::StartLoginServerResponse> {
  using T = member_auth::StartLoginServerResponse;
  static constexpr std::string_view name = "StartLoginServerResponse";
  static constexpr auto fields = std::tuple{
      field("authRequestId", &T::auth_request_id),
      field("authUrl", &T::auth_url),
      field("expiresIn", &T::expires_in),
  };
};

template <>
struct record::Record<member_auth::PollLoginServerResponse> {
  using T = member_auth::PollLoginServerResponse;
  static constexpr std::string_view name = "PollLoginServerResponse";
  static constexpr auto fields = std::tuple{
      field("status", &T::status),
      field("message", &T::message),
      field("user", &T::user),
      field("expiresAt", &T::expires_at),
      field("clientToken", &T::client_token),
  };
};

template <>
struct record::Record<member_auth::ClientRefreshServerResponse> {
  using T = member_auth::ClientRefreshServerResponse;
  static constexpr std::string_view name = "ClientRefreshServerResponse";
  static constexpr auto fields = std::tuple{
      field("clientToken", &T::client_token),
      field("user", &T::user),
      field("expiresAt", &T::expires_at),
  };
};

template <>
struct record::Record<member_auth::MemberAuthStartResponse> {
  using T = member_auth::MemberAuthStartResponse;
  static constexpr std::string_view name = "MemberAuthStartResponse";
  static constexpr auto fields = std::tuple{
      field("authRequestId", &T::auth_request_id),
      field("authUrl", &T::auth_url),
      field("expiresIn", &T::expires_in),
  };
};

template <>
struct record::Record<member_auth::MemberAuthStateResponse> {
  using T = member_auth::MemberAuthStateResponse;
  static constexpr std::string_view name = "MemberAuthStateResponse";
  static constexpr auto fields = std::tuple{
      field("authenticated", &T::authenticated),
      field("user", &T::user),
      field("expiresAt", &T::expires_at),
      field("offline", &T::offline),
      field("message", &T::message),
  };
};

template <>
struct record::Record<member_auth::MemberAuthPollResponse> {
  using T = member_auth::MemberAuthPollResponse;
  static constexpr std::string_view name = "MemberAuthPollResponse";
  static constexpr auto fields = std::tuple{
      field("status", &T::status),
      field("state", &T::state),
      field("message", &T::message),
  };
};
