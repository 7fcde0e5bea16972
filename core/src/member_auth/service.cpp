/*
 * Implements MemberAuthService's sign-in start, polling, logout and renewal against the member
 * service. The current session is held in memory behind session_'s lock and mirrored in the
 * session file. Every remote call goes through exchange and exchange_for, which build the request,
 * require a 2xx status and decode the body strictly. Memory and the file are changed together
 * inside the lock. refresh compares the token it sent with the one held once the reply arrives, so
 * a sign-in or logout that happened meanwhile is neither overwritten nor revived. Replies are
 * built by four state helpers: signed out, rejected with a message, signed in, and signed in but
 * unconfirmed (offline) with a message.
 */
#include "member_auth/service.h"

#include <nlohmann/json.hpp>

#include "interface/identity.h"
#include "logging/logging.h"
#include "member_auth/log_target.h"
#include "member_auth/session_file.h"

namespace member_auth {

namespace {

// A longer ID, measured after trimming, is refused before any request is made.
constexpr std::size_t MAX_AUTH_REQUEST_ID_BYTES = 64;

// One exchange with the member service, as the four operations describe it.
struct Call {
  std::string_view method{};
  std::string_view path{};
  std::optional<std::string_view> request_id{};  // the "request_id" query of a poll
  std::optional<nlohmann::json> body{};
  const std::string* token = nullptr;  // sent as "Authorization: Bearer <token>"
};

// The reply's status and whole body for a 2xx status, else the failure.
std::expected<http::Response, MemberApiError> exchange(const Call& call) {
  std::shared_ptr<const http::Client> client;
  std::optional<http::Url> url;
  // Both steps are lambdas so that the order below can differ by call kind without duplicating
  // their error handling.
  const auto get_client = [&]() -> std::expected<void, MemberApiError> {
    auto c = http_client();
    if (!c) return std::unexpected(MemberApiError{c.error(), {}});
    client = std::move(*c);
    return {};
  };
  const auto get_url = [&]() -> std::expected<void, MemberApiError> {
    auto u = member_api_url(call.path);
    if (!u) return std::unexpected(u.error());
    url = std::move(*u);
    if (call.request_id) {
      if (auto added = url->append_query_pair("request_id", *call.request_id); !added) {
        return std::unexpected(MemberApiError{"Invalid member API URL: " + added.error(), {}});
      }
    }
    return {};
  };
  // A poll checks its address before the client.
  if (call.request_id) {
    if (auto r = get_url(); !r) return std::unexpected(r.error());
    if (auto r = get_client(); !r) return std::unexpected(r.error());
  } else {
    if (auto r = get_client(); !r) return std::unexpected(r.error());
    if (auto r = get_url(); !r) return std::unexpected(r.error());
  }

  http::Request request;
  request.method = std::string(call.method);
  request.url = url->to_string();
  request.headers.push_back({"Accept", "application/json"});
  if (call.body) {
    // dump with default settings writes compact JSON with no extra white space.
    request.body = call.body->dump();
    request.headers.push_back({"Content-Type", "application/json"});
  }
  // The token goes only into this header; none of the error texts built below contain it.
  if (call.token != nullptr) request.headers.push_back({"Authorization", "Bearer " + *call.token});

  auto response = client->send(request);
  if (!response) {
    const auto& failure = response.error();
    // Only failures while reading the body get their own prefix; every other failure stage shares
    // "Member API request failed".
    const std::string_view prefix = failure.stage == http::FailureStage::ReadBody
                                        ? "Failed to read member API response: "
                                        : "Member API request failed: ";
    return std::unexpected(MemberApiError{std::string(prefix) + failure.message, {}});
  }
  // Every status outside 200–299, redirects included, becomes an error carrying that status and
  // the extracted message. For example, a 401 with {"message":"expired"} gives status 401 and the
  // message "expired", which refresh treats as a rejection.
  if (response->status < 200 || response->status > 299) {
    return std::unexpected(MemberApiError{user_facing_response_message(response->body), response->status});
  }
  return std::move(*response);
}

template <class Reply>
std::expected<Reply, MemberApiError> exchange_for(const Call& call) {
  auto response = exchange(call);
  if (!response) return std::unexpected(response.error());
  auto reply = record::from_text<Reply>(response->body);
  // A 2xx reply that fails strict decoding keeps its status in the error.
  if (!reply) return std::unexpected(MemberApiError{"Invalid member API response: " + reply.error(), response->status});
  return std::move(*reply);
}

nlohmann::json language_body(const std::optional<std::string>& language) {
  return nlohmann::json{{"language", normalize_language(language)}};
}

std::int64_t unix_seconds(std::chrono::system_clock::time_point now) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  return seconds < 0 ? 0 : static_cast<std::int64_t>(seconds);
}

}  // namespace

// All defaults: not authenticated, not offline, and no user, expiry or message.
MemberAuthStateResponse signed_out_state() { return MemberAuthStateResponse{}; }

MemberAuthStateResponse rejection_state(std::string message) {
  MemberAuthStateResponse state;
  state.message = std::move(message);
  return state;
}

MemberAuthStateResponse signed_in_state(const PersistedMemberSession& session) {
  MemberAuthStateResponse state;
  state.authenticated = true;
  state.user = session.user;
  state.expires_at = session.expires_at;
  return state;
}

// Keeps the user and expiry but marks them offline. This is used when the service could not be
// reached or the file could not be written.
MemberAuthStateResponse unconfirmed_state(const PersistedMemberSession& session, std::string message) {
  MemberAuthStateResponse state = signed_in_state(session);
  state.offline = true;
  state.message = std::move(message);
  return state;
}

MemberAuthService::MemberAuthService(std::filesystem::path config_dir, WallClock clock)
    : config_dir_(std::move(config_dir)), clock_(std::move(clock)), session_("member session", load_persisted_session(config_dir_)) {}

bool MemberAuthService::is_current(const PersistedMemberSession& session) const {
  // The comparison is strict, so a session whose expiry equals the current second already counts
  // as expired. unix_seconds clamps a pre-epoch clock to 0.
  return session.expires_at > unix_seconds(clock_());
}

std::optional<PersistedMemberSession> MemberAuthService::state_session() {
  // An empty held means the lock could not be taken; an empty *held means no session is in memory.
  auto held = session_.with_lock([](const std::optional<PersistedMemberSession>& s) { return s; });
  if (held && *held) return *held;
  // Read without the lock; a broken lock leaves memory alone and the file is read every time.
  auto loaded = load_persisted_session(config_dir_);
  if (!held) return loaded;
  (void)session_.with_lock([&](std::optional<PersistedMemberSession>& s) { s = loaded; });
  return loaded;
}

std::expected<MemberAuthStateResponse, std::string> MemberAuthService::set_session(PersistedMemberSession session) {
  auto state = session_.with_lock([&](std::optional<PersistedMemberSession>& s) {
    // Memory is updated before the file is written. If the write fails, the session stays held for
    // this process and is reported unconfirmed with the write error.
    s = session;
    if (auto written = persist_session(config_dir_, session); !written) return unconfirmed_state(session, written.error());
    return signed_in_state(session);
  });
  if (!state) return std::unexpected(std::string(SESSION_LOCK_ERROR));
  return std::move(*state);
}

void MemberAuthService::clear_session() {
  auto cleared = session_.with_lock([&](std::optional<PersistedMemberSession>& s) {
    // The file is removed under the lock. If the lock fails, the file is still removed below but
    // memory is left as it was.
    clear_persisted_session(config_dir_);
    s.reset();
  });
  if (!cleared) clear_persisted_session(config_dir_);
}

// The flag is true only when an expired session was found and cleared by this call.
std::pair<MemberAuthStateResponse, bool> MemberAuthService::cached_state_inner() {
  const auto session = state_session();
  if (!session) return {signed_out_state(), false};
  if (is_current(*session)) return {signed_in_state(*session), false};
  clear_session();
  return {signed_out_state(), true};
}

std::expected<MemberAuthStartResponse, std::string> MemberAuthService::start_login(
    const std::optional<std::string>& language) {
  auto reply = exchange_for<StartLoginServerResponse>(
      Call{.method = "POST", .path = "api/app/auth/init", .body = language_body(language)});
  if (!reply) return std::unexpected(reply.error().user_text());
  return MemberAuthStartResponse{reply->auth_request_id, reply->auth_url, reply->expires_in};
}

std::expected<MemberAuthPollResponse, std::string> MemberAuthService::poll_login(std::string_view auth_request_id) {
  // The trimmed ID is the one sent, so " abc " polls for "abc".
  const std::string_view id = interface::trim_white_space(auth_request_id);
  if (id.empty()) return std::unexpected(std::string("Authorization request ID is required"));
  if (id.size() > MAX_AUTH_REQUEST_ID_BYTES) return std::unexpected(std::string("Invalid authorization request ID"));

  auto reply = exchange_for<PollLoginServerResponse>(
      Call{.method = "GET", .path = "api/app/auth/status", .request_id = id});
  if (!reply) return std::unexpected(reply.error().user_text());

  // Any status other than exactly "completed" returns the current cached state. Reading it may
  // clear an expired session as a side effect.
  if (reply->status != LOGIN_STATUS_COMPLETED) {
    return MemberAuthPollResponse{reply->status, cached_state_inner().first, reply->message};
  }
  // A blank token is refused, but an accepted token is stored untrimmed.
  if (!reply->client_token || interface::trim_white_space(*reply->client_token).empty()) {
    return std::unexpected(std::string("Authorization completed without a client token"));
  }
  if (!reply->user) return std::unexpected(std::string("Authorization completed without user information"));
  if (!reply->expires_at) return std::unexpected(std::string("Authorization completed without expiration"));

  // The expiry is not checked against the clock here. A past expiry is still stored and reported
  // signed in until the next state check clears it.
  PersistedMemberSession session{*reply->client_token, *reply->expires_at, normalize_member_user(*reply->user)};
  auto state = set_session(std::move(session));
  if (!state) return std::unexpected(state.error());
  return MemberAuthPollResponse{std::string(LOGIN_STATUS_COMPLETED), std::move(*state), reply->message};
}

MemberAuthStateResponse MemberAuthService::logout() {
  if (const auto session = state_session()) {
    // Remote logout is best effort: a failure is logged with its message only, and the local
    // session is cleared either way.
    auto reply = exchange_for<nlohmann::json>(Call{.method = "POST",
                                                   .path = "api/app/session/client-logout",
                                                   .body = nlohmann::json::object(),
                                                   .token = &session->client_token});
    if (!reply) logging::warn(LOG_TARGET, "[member_auth] remote logout failed", {{"err", reply.error().message}});
  }
  clear_session();
  return signed_out_state();
}

MemberAuthStateResponse MemberAuthService::refresh(const std::optional<std::string>& language) {
  // A plain mutex cannot be left broken; renewals simply never overlap.
  std::lock_guard renewal(refresh_lock_);

  const auto session = state_session();
  if (!session) return signed_out_state();
  // An expired session is cleared without contacting the service.
  if (!is_current(*session)) {
    clear_session();
    return signed_out_state();
  }

  // This copy outlives the exchange, which points at its token, and is compared with the held
  // session once the reply arrives.
  const PersistedMemberSession sent = *session;
  auto reply = exchange_for<ClientRefreshServerResponse>(Call{.method = "POST",
                                                              .path = "api/app/session/client-refresh",
                                                              .body = language_body(language),
                                                              .token = &sent.client_token});
  if (!reply) {
    const MemberApiError& error = reply.error();
    // Every failure other than HTTP 401 keeps the session and reports it unconfirmed. This
    // includes network errors and undecodable 2xx replies.
    if (error.status != 401) return unconfirmed_state(sent, error.message);
    auto state = session_.with_lock([&](std::optional<PersistedMemberSession>& s) {
      if (!s) return rejection_state(error.message);
      // The held token changed during the exchange, for example by a new sign-in. The 401 applies
      // to the old token, so the newer session is kept.
      if (s->client_token != sent.client_token) return signed_in_state(*s);
      clear_persisted_session(config_dir_);
      s.reset();
      return rejection_state(error.message);
    });
    // If the lock fails, the rejection is reported but neither memory nor the file is changed.
    if (!state) return rejection_state(error.message);
    return std::move(*state);
  }

  PersistedMemberSession renewed{std::move(reply->client_token), reply->expires_at,
                                 normalize_member_user(std::move(reply->user))};
  auto state = session_.with_lock([&](std::optional<PersistedMemberSession>& s) {
    // The session was cleared during the exchange, for example by logout. The renewal is discarded
    // so the sign-out stands.
    if (!s) return signed_out_state();
    if (s->client_token != sent.client_token) return signed_in_state(*s);
    s = renewed;
    if (auto written = persist_session(config_dir_, renewed); !written) return unconfirmed_state(renewed, written.error());
    return signed_in_state(renewed);
  });
  // If the lock fails, the renewed session is not kept; the session that was sent is reported
  // unconfirmed with the lock error.
  if (!state) return unconfirmed_state(sent, std::string(SESSION_LOCK_ERROR));
  return std::move(*state);
}

}  // namespace member_auth
