/*
 * Tests the member auth service against a local HTTP server, with a clock the test controls
 * through an atomic count of seconds. It covers starting and polling a sign-in, storing and
 * expiring the session, the outcomes of a renewal, and renewals that race with a sign-in or
 * sign-out while the server holds the reply. It also covers logout, a broken session lock, and a
 * check that no token text reaches returned messages, logs or stray files. Each fixture call to
 * store writes the session file and then builds a fresh service, so the service starts with empty
 * memory and must read the file.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

#include "kit/files.h"
#include "kit/http_server.h"
#include "kit/scoped_env.h"
#include "logging/logging.h"
#include "member_auth/service.h"
#include "member_auth/session_file.h"

namespace member_auth {

// Breaks the session lock the way a fault inside a locked section would.
struct MemberAuthServiceTestPeer {
  // The callback throws, so the with_lock call never finishes normally, and its result is
  // discarded. Later calls that need the lock report "Failed to lock member session", as
  // ABrokenSessionLock checks.
  static void break_session_lock(MemberAuthService& service) {
    (void)service.session_.with_lock([](std::optional<PersistedMemberSession>&) { throw std::runtime_error("fault"); });
  }
};

namespace {

namespace fs = std::filesystem;
using Reply = kit::HttpServer::Reply;
using test_support::read_file;

// The test clock starts here, in seconds since the epoch. Expiry values in the tests are written
// relative to it.
constexpr std::int64_t NOW = 1'800'000'000;
// Each token contains "SECRET", so the leak test can search every returned text and log for that
// marker.
const std::string TOKEN = "tok-SECRET-1";
const std::string RENEWED_TOKEN = "tok-SECRET-2";
const std::string OTHER_TOKEN = "tok-SECRET-3";

// The avatar is spliced in as raw JSON, so callers pass a quoted string or the default JSON null.
std::string user_json(std::string_view avatar = "null") {
  return std::string(R"({"id":7,"username":"ann","email":"ann@example.org","avatarUrl":)") + std::string(avatar) +
         R"(,"isAdmin":false,"vipExpiresAt":null,"createdAt":"2024-01-01"})";
}

// Mirrors user_json with its default null avatar: the same id, names, admin flag and creation
// date, and no VIP date.
MemberUser ann() {
  return MemberUser{.id = 7, .username = "ann", .email = "ann@example.org", .is_admin = false, .created_at = "2024-01-01"};
}

PersistedMemberSession session_with(std::string token, std::int64_t end) { return {std::move(token), end, ann()}; }

class MemberAuth : public ::testing::Test {
 protected:
  MemberAuth() {
    env.set(std::string(MEMBER_API_BASE_URL_ENV), server.base_url() + "/prefix");
    service = make_service();
  }

  std::shared_ptr<MemberAuthService> make_service() {
    // The clock reads `now` on every call, so a test can move time after the service is built, as
    // RenewalOutcomes does.
    return std::make_shared<MemberAuthService>(dir.path(), [this] {
      return std::chrono::system_clock::time_point(std::chrono::seconds(now.load()));
    });
  }

  void store(const PersistedMemberSession& session) {
    ASSERT_TRUE(persist_session(dir.path(), session).has_value());
    // A new service is needed because one that already holds a session in memory does not read the
    // file again.
    service = make_service();
  }

  std::optional<PersistedMemberSession> on_disk() const { return load_persisted_session(dir.path()); }

  // Every file under the configuration directory but the session file.
  std::vector<fs::path> other_files() const {
    std::vector<fs::path> out;
    // Used by the leak test. Any file found here, such as a leftover temporary file or a log,
    // would fail it.
    for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
      if (entry.is_regular_file() && entry.path() != session_file_path(dir.path())) out.push_back(entry.path());
    }
    return out;
  }

  kit::HttpServer server;
  kit::ScopedEnv env;
  test_support::TempDir dir;
  std::atomic<std::int64_t> now{NOW};
  std::shared_ptr<MemberAuthService> service;
};

TEST_F(MemberAuth, StartLoginSendsItsRequestAndPassesTheReplyOn) {
  server.on("POST", "/prefix/api/app/auth/init",
            {200, R"({"authRequestId":"r1","authUrl":"https://member.example/login?x=1","expiresIn":600,"more":[1]})"});
  // The language is trimmed and matched without regard to case. Here " ZH-tw " is sent as "zh-CN".
  auto started = service->start_login(" ZH-tw ");
  ASSERT_TRUE(started.has_value()) << started.error();
  // Extra fields in the reply, such as "more", are ignored when it is decoded.
  EXPECT_EQ(*started, (MemberAuthStartResponse{"r1", "https://member.example/login?x=1", 600}));

  const auto request = server.requests().at(0);
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/prefix/api/app/auth/init");
  EXPECT_EQ(request.body, R"({"language":"zh-CN"})");
  EXPECT_EQ(request.header("accept"), "application/json");
  EXPECT_EQ(request.header("content-type"), "application/json");
  // Starting a sign-in sends neither a bearer token nor a user agent, and it stores nothing.
  EXPECT_FALSE(request.header("authorization"));
  EXPECT_FALSE(request.header("user-agent"));
  EXPECT_FALSE(on_disk());
}

TEST_F(MemberAuth, StartLoginFailureTexts) {
  struct Case {
    Reply reply;
    std::string error_start;
  };
  // Each error begins with the HTTP status and then the cause. A 200 that cannot be decoded still
  // counts as an error, a message nested under "error" is used, and an empty body reads "Empty
  // response".
  const Case cases[] = {
      {{200, R"({"authRequestId":"r1"})"},
       "member API returned HTTP 200: Invalid member API response: missing field `authUrl` at line 1 column "},
      {{503, R"({"error":{"message":"maintenance"}})"}, "member API returned HTTP 503: maintenance"},
      {{500, ""}, "member API returned HTTP 500: Empty response"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.body);
    server.once("POST", "/prefix/api/app/auth/init", c.reply);
    auto started = service->start_login(std::nullopt);
    ASSERT_FALSE(started.has_value());
    EXPECT_TRUE(started.error().starts_with(c.error_start)) << started.error();
  }
  // With no language given, the body carries the en-US default.
  EXPECT_EQ(server.requests().back().body, R"({"language":"en-US"})");

  // A base URL without a scheme is refused when the request URL is built, before anything is sent.
  env.set(std::string(MEMBER_API_BASE_URL_ENV), "missing-scheme");
  auto bad = service->start_login(std::nullopt);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().starts_with("Invalid member API URL: ")) << bad.error();

}

TEST_F(MemberAuth, PollChecksTheRequestIdAndEncodesItIntoTheQuery) {
  server.on("GET", "/prefix/api/app/auth/status", {200, R"({"status":"pending","message":"waiting"})"});
  // 64 characters is the longest accepted id. One more, as in the third case, is refused before
  // any request is sent.
  const std::string id64(64, 'a');
  struct Case {
    std::string id;
    std::optional<std::string> query;  // none: refused without a request
    std::string error;
  };
  // The id is trimmed and then form-encoded into the query. For example, "a b&c=d" becomes
  // "a+b%26c%3dd": the space becomes "+", and "&" and "=" become %26 and %3d.
  const Case cases[] = {
      {id64, "request_id=" + id64, ""},
      {"  a b&c=d  ", "request_id=a+b%26c%3dd", ""},
      {id64 + "a", std::nullopt, "Invalid authorization request ID"},
      {" \t ", std::nullopt, "Authorization request ID is required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const std::size_t before = server.requests().size();
    auto polled = service->poll_login(c.id);
    if (!c.query) {
      ASSERT_FALSE(polled.has_value());
      EXPECT_EQ(polled.error(), c.error);
      // A refused id sends no request, which the unchanged request count shows.
      EXPECT_EQ(server.requests().size(), before);
      continue;
    }
    ASSERT_TRUE(polled.has_value()) << polled.error();
    EXPECT_EQ(*polled, (MemberAuthPollResponse{"pending", MemberAuthStateResponse{}, "waiting"}));
    const auto request = server.requests().back();
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.path, "/prefix/api/app/auth/status");
    EXPECT_EQ(request.query, c.query);
    EXPECT_EQ(request.body, "");
    EXPECT_EQ(request.header("accept"), "application/json");
    EXPECT_FALSE(request.header("authorization"));
  }
}

TEST_F(MemberAuth, CompletedPollsAreCheckedInOrder) {
  const std::string user = user_json();
  // The fields are checked in the order token, user, expiry, and the first one missing decides the
  // error. The first case has a user and an expiry but a blank token, so the token error wins. A
  // blank token counts as missing.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"status":"completed","clientToken":"  ","user":)" + user + R"(,"expiresAt":1})",
       "Authorization completed without a client token"},
      {R"({"status":"completed","user":)" + user + "}", "Authorization completed without a client token"},
      {R"({"status":"completed","clientToken":"t"})", "Authorization completed without user information"},
      {R"({"status":"completed","clientToken":"t","expiresAt":5})", "Authorization completed without user information"},
      {R"({"status":"completed","clientToken":"t","user":)" + user + "}", "Authorization completed without expiration"},
  };
  for (const auto& [body, error] : cases) {
    SCOPED_TRACE(body);
    server.once("GET", "/prefix/api/app/auth/status", {200, body});
    auto polled = service->poll_login("r");
    ASSERT_FALSE(polled.has_value());
    EXPECT_EQ(polled.error(), error);
  }
  // None of these failed completions leaves a session on disk.
  EXPECT_FALSE(on_disk());

  // Not a completion: the status is compared byte for byte.
  server.once("GET", "/prefix/api/app/auth/status",
              {200, R"({"status":"Completed","clientToken":"t","user":)" + user + R"(,"expiresAt":1900000000})"});
  // "Completed" differs from "completed" in case, so this reply is passed on as an ordinary
  // status. The caller stays signed out and nothing is stored.
  auto other = service->poll_login("r");
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(other->status, "Completed");
  EXPECT_FALSE(other->state.authenticated);
  EXPECT_FALSE(on_disk());
}

TEST_F(MemberAuth, ACompletedPollStoresTheNormalisedSession) {
  server.once("GET", "/prefix/api/app/auth/status",
              {200, R"({"status":"completed","message":"welcome","clientToken":")" + TOKEN + R"( ","user":)" +
                        user_json(R"(" /avatars/7.png ")") + R"(,"expiresAt":1900000000})"});
  auto polled = service->poll_login("r");
  ASSERT_TRUE(polled.has_value()) << polled.error();

  MemberUser expected_user = ann();
  // The avatar is trimmed and resolved against the server's origin, not against the "/prefix"
  // path. " /avatars/7.png " becomes base_url + "/avatars/7.png".
  expected_user.avatar_url = server.base_url() + "/avatars/7.png";
  // The token is stored with its trailing space: only blankness is checked, and the token is not
  // trimmed.
  const PersistedMemberSession expected{TOKEN + " ", 1900000000, expected_user};
  EXPECT_EQ(*polled, (MemberAuthPollResponse{"completed", signed_in_state(expected), "welcome"}));
  EXPECT_EQ(on_disk(), expected);
  EXPECT_EQ(service->state_session(), expected);
  // The flag is false because the fresh session has not expired.
  EXPECT_EQ(service->cached_state_inner(), std::make_pair(signed_in_state(expected), false));
}

TEST_F(MemberAuth, ASessionThatCannotBeSavedIsReportedUnconfirmed) {
  // A regular file named "auth" blocks the directory the session file needs, so the save step
  // fails.
  test_support::write_file(dir.path() / "auth", "not a directory");
  server.once("GET", "/prefix/api/app/auth/status",
              {200, R"({"status":"completed","clientToken":"t","user":)" + user_json() + R"(,"expiresAt":1900000000})"});
  auto polled = service->poll_login("r");
  ASSERT_TRUE(polled.has_value()) << polled.error();
  EXPECT_TRUE(polled->state.authenticated);
  EXPECT_TRUE(polled->state.offline);
  // The save failed but the sign-in is still reported. It is authenticated, marked offline, and
  // carries the save error as its message.
  EXPECT_EQ(polled->state.message, "Failed to create member auth directory: File exists (os error 17)");
  // Memory keeps it.
  EXPECT_TRUE(service->cached_state_inner().first.authenticated);
}

TEST_F(MemberAuth, ExpiryIsFoundByTheStateQueryOnce) {
  // An expiry equal to the clock counts as expired. The first state query signs out, deletes the
  // file and returns true.
  store(session_with(TOKEN, NOW));
  EXPECT_EQ(service->cached_state_inner(), std::make_pair(signed_out_state(), true));
  EXPECT_FALSE(on_disk());
  // The second query finds nothing left to expire, so its flag is false.
  EXPECT_EQ(service->cached_state_inner(), std::make_pair(signed_out_state(), false));

  // One second later than the clock is still valid.
  store(session_with(TOKEN, NOW + 1));
  EXPECT_EQ(service->cached_state_inner(), std::make_pair(signed_in_state(session_with(TOKEN, NOW + 1)), false));
}

TEST_F(MemberAuth, StateQueriesPickUpAFileWrittenMeanwhile) {
  // With no session in memory, every state query reads the file, so a file written after
  // construction is picked up.
  EXPECT_FALSE(service->state_session());
  ASSERT_TRUE(persist_session(dir.path(), session_with(TOKEN, NOW + 10)).has_value());
  EXPECT_EQ(service->state_session(), session_with(TOKEN, NOW + 10));
  // While memory holds a session, the file is not read.
  ASSERT_TRUE(persist_session(dir.path(), session_with(OTHER_TOKEN, NOW + 10)).has_value());
  EXPECT_EQ(service->state_session(), session_with(TOKEN, NOW + 10));
}

TEST_F(MemberAuth, RenewalOutcomes) {
  const std::string renewed_body =
      R"({"clientToken":")" + RENEWED_TOKEN + R"(","user":)" + user_json(R"("/a.png")") + R"(,"expiresAt":1900000001})";
  MemberUser renewed_user = ann();
  renewed_user.avatar_url = server.base_url() + "/a.png";
  const PersistedMemberSession renewed{RENEWED_TOKEN, 1900000001, renewed_user};
  // It expires 100 s after the test clock, which the last block reaches by moving `now`.
  const auto current = session_with(TOKEN, NOW + 100);

  {
    SCOPED_TRACE("success");
    store(current);
    server.once("POST", "/prefix/api/app/session/client-refresh", {200, renewed_body});
    // A successful renewal replaces both the memory and the file with the new token, and the
    // avatar is resolved as in a sign-in.
    EXPECT_EQ(service->refresh(std::nullopt), signed_in_state(renewed));
    EXPECT_EQ(on_disk(), renewed);
    const auto request = server.requests().back();
    EXPECT_EQ(request.body, R"({"language":"en-US"})");
    EXPECT_EQ(request.header("authorization"), "Bearer " + TOKEN);
    EXPECT_EQ(request.header("accept"), "application/json");
    EXPECT_EQ(request.header("content-type"), "application/json");
  }
  {
    SCOPED_TRACE("401 ends the session");
    store(current);
    server.once("POST", "/prefix/api/app/session/client-refresh", {401, R"({"message":"session revoked"})"});
    // A 401 ends the session. The returned state carries the server's message, and both the memory
    // and the file are cleared.
    EXPECT_EQ(service->refresh(std::nullopt), rejection_state("session revoked"));
    EXPECT_FALSE(on_disk());
    EXPECT_EQ(service->cached_state_inner().first, signed_out_state());
  }
  {
    SCOPED_TRACE("500 keeps it unconfirmed");
    store(current);
    server.once("POST", "/prefix/api/app/session/client-refresh", {500, R"({"message":"try later"})"});
    // Other failures keep the old session. It is reported authenticated and offline, with the
    // server's message.
    EXPECT_EQ(service->refresh(std::nullopt), unconfirmed_state(current, "try later"));
    EXPECT_EQ(on_disk(), current);
    EXPECT_EQ(service->state_session(), current);
  }
  {
    SCOPED_TRACE("undecodable 200 keeps it unconfirmed");
    // This block and the next reuse the session left by the 500 block, without calling store.
    server.once("POST", "/prefix/api/app/session/client-refresh", {200, R"({"clientToken":"x"})"});
    const auto state = service->refresh(std::nullopt);
    EXPECT_TRUE(state.authenticated && state.offline);
    EXPECT_TRUE(state.message->starts_with("Invalid member API response: missing field `user`")) << *state.message;
    EXPECT_EQ(on_disk(), current);
  }
  {
    SCOPED_TRACE("no answer keeps it unconfirmed");
    // Nothing listens on port 1, so the request fails to connect and the session stays
    // unconfirmed.
    env.set(std::string(MEMBER_API_BASE_URL_ENV), "http://127.0.0.1:1/prefix");
    const auto state = service->refresh(std::nullopt);
    EXPECT_TRUE(state.authenticated && state.offline);
    EXPECT_TRUE(state.message->starts_with("Member API request failed: ")) << *state.message;
    EXPECT_EQ(on_disk(), current);
  }
  {
    SCOPED_TRACE("expired: removed without a request");
    const std::size_t before = server.requests().size();
    // Moving the clock to the expiry makes the session expired. The service removes it locally
    // without contacting the server.
    now = NOW + 100;
    EXPECT_EQ(service->refresh(std::nullopt), signed_out_state());
    EXPECT_FALSE(on_disk());
    EXPECT_EQ(server.requests().size(), before);
    // A second call with nothing stored stays signed out.
    EXPECT_EQ(service->refresh(std::nullopt), signed_out_state());
  }
}

// A renewal held at the member service while the test signs in or out.
class SlowRenewal : public MemberAuth {
 protected:
  void start_renewal() {
    store(session_with(TOKEN, NOW + 100));
    // The gate holds this reply at the server until the test opens it, so the renewal stays in
    // flight.
    server.once("POST", "/prefix/api/app/session/client-refresh",
                {200,
                 R"({"clientToken":")" + RENEWED_TOKEN + R"(","user":)" + user_json() + R"(,"expiresAt":1900000001})",
                 "application/json", std::chrono::milliseconds(0), gate});
    // The renewal runs on its own thread and blocks there until the gate opens.
    renewal = std::async(std::launch::async, [this] { return service->refresh(std::nullopt); });
    // Waiting for the request makes sure the renewal has read the old token before the test
    // changes the session.
    ASSERT_TRUE(server.wait_for_requests(1));
  }
  std::shared_ptr<kit::HttpServer::Gate> gate = std::make_shared<kit::HttpServer::Gate>();
  std::future<MemberAuthStateResponse> renewal;
};

TEST_F(SlowRenewal, ASignInMadeMeanwhileWins) {
  start_renewal();
  server.once("GET", "/prefix/api/app/auth/status",
              {200, R"({"status":"completed","clientToken":")" + OTHER_TOKEN + R"(","user":)" + user_json() +
                        R"(,"expiresAt":1900000009})"});
  // The sign-in completes while the renewal is still waiting for its reply.
  ASSERT_TRUE(service->poll_login("r").has_value());
  gate->open();
  const auto signed_in = session_with(OTHER_TOKEN, 1900000009);
  // When the held reply arrives, the renewed token is dropped. The renewal reports the newer
  // sign-in, and the file keeps that session.
  EXPECT_EQ(renewal.get(), signed_in_state(signed_in));
  EXPECT_EQ(on_disk(), signed_in);
  EXPECT_EQ(service->state_session(), signed_in);
}

TEST_F(SlowRenewal, ASignOutMadeMeanwhileWins) {
  start_renewal();
  server.once("POST", "/prefix/api/app/session/client-logout", {200, "{}"});
  // The logout runs while the renewal is held, and the later renewal result does not bring the
  // session back.
  EXPECT_EQ(service->logout(), signed_out_state());
  gate->open();
  EXPECT_EQ(renewal.get(), signed_out_state());
  EXPECT_FALSE(on_disk());
  EXPECT_FALSE(service->state_session());
}

// The 401 needs its own reply, so this test builds the held renewal itself instead of calling
// start_renewal.
TEST_F(SlowRenewal, A401ForAReplacedTokenChangesNothing) {
  store(session_with(TOKEN, NOW + 100));
  server.once("POST", "/prefix/api/app/session/client-refresh",
              {401, R"({"message":"revoked"})", "application/json", std::chrono::milliseconds(0), gate});
  renewal = std::async(std::launch::async, [this] { return service->refresh(std::nullopt); });
  ASSERT_TRUE(server.wait_for_requests(1));
  const auto replaced = session_with(OTHER_TOKEN, NOW + 50);
  // The session is replaced after the old token was sent, so the 401 applies to a token that is no
  // longer current.
  ASSERT_TRUE(service->set_session(replaced).has_value());
  gate->open();
  // The rejection leaves the replacing session in place, both in memory and on disk.
  EXPECT_EQ(renewal.get(), signed_in_state(replaced));
  EXPECT_EQ(on_disk(), replaced);
}

TEST_F(MemberAuth, LogoutAlwaysEndsTheLocalSession) {
  logging::CaptureSink logs(logging::Level::Warn);
  {
    // With no session, logout is purely local and sends nothing.
    SCOPED_TRACE("without a session nothing is sent");
    EXPECT_EQ(service->logout(), signed_out_state());
    EXPECT_TRUE(server.requests().empty());
  }
  {
    SCOPED_TRACE("accepted");
    store(session_with(TOKEN, NOW + 100));
    server.once("POST", "/prefix/api/app/session/client-logout", {200, R"({"ok":true})"});
    EXPECT_EQ(service->logout(), signed_out_state());
    const auto request = server.requests().back();
    // Logout sends an empty JSON object with the bearer token, and it clears the file.
    EXPECT_EQ(request.body, "{}");
    EXPECT_EQ(request.header("authorization"), "Bearer " + TOKEN);
    EXPECT_EQ(request.header("content-type"), "application/json");
    EXPECT_FALSE(on_disk());
    EXPECT_TRUE(logs.records().empty());
  }
  // A 204 with an empty body and a 500 are both logged once as a failed remote logout, with an
  // "err" field. The local session is cleared either way.
  for (const Reply& reply : {Reply{204, ""}, Reply{500, R"({"message":"boom"})"}}) {
    SCOPED_TRACE(reply.status);
    logs.clear();
    store(session_with(TOKEN, NOW + 100));
    server.once("POST", "/prefix/api/app/session/client-logout", reply);
    EXPECT_EQ(service->logout(), signed_out_state());
    EXPECT_FALSE(on_disk());
    EXPECT_FALSE(service->state_session());
    const auto records = logs.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].message, "[member_auth] remote logout failed");
    EXPECT_TRUE(records[0].field_text("err").has_value());
  }
}

TEST_F(MemberAuth, ABrokenSessionLock) {
  store(session_with(TOKEN, NOW + 100));
  // The stored session was loaded into a fresh service before the lock was broken.
  MemberAuthServiceTestPeer::break_session_lock(*service);

  // Replacing the session needs the lock, so it fails with the lock message.
  auto set = service->set_session(session_with(OTHER_TOKEN, NOW + 100));
  ASSERT_FALSE(set.has_value());
  EXPECT_EQ(set.error(), "Failed to lock member session");
  // The file is read on every call.
  EXPECT_EQ(service->state_session(), session_with(TOKEN, NOW + 100));

  server.once("POST", "/prefix/api/app/session/client-refresh",
              {200, R"({"clientToken":")" + RENEWED_TOKEN + R"(","user":)" + user_json() + R"(,"expiresAt":1900000001})"});
  // A successful reply cannot be applied without the lock. The old session is reported unconfirmed
  // with the lock message.
  EXPECT_EQ(service->refresh(std::nullopt), unconfirmed_state(session_with(TOKEN, NOW + 100), "Failed to lock member session"));
  server.once("POST", "/prefix/api/app/session/client-refresh", {401, R"({"message":"revoked"})"});
  // A 401 is still reported as a rejection, yet the file below keeps the session.
  EXPECT_EQ(service->refresh(std::nullopt), rejection_state("revoked"));
  EXPECT_EQ(on_disk(), session_with(TOKEN, NOW + 100));

  // Clearing does not depend on the lock: the file goes away, and state queries then find nothing.
  service->clear_session();
  EXPECT_FALSE(on_disk());
  EXPECT_FALSE(service->state_session());
}

TEST_F(MemberAuth, SecretsStayOutOfLogsErrorsAndOtherFiles) {
  logging::CaptureSink logs;
  const std::string request_id = "req-SECRET-9";
  std::vector<std::string> texts;  // every error and message the service returned

  server.once("GET", "/prefix/api/app/auth/status",
              {200, R"({"status":"completed","clientToken":")" + TOKEN + R"(","user":)" + user_json() +
                        R"(,"expiresAt":1900000000})"});
  // The first poll stores TOKEN, so the later refresh calls and the logout send it as a bearer
  // token.
  ASSERT_TRUE(service->poll_login(request_id).has_value());
  server.once("GET", "/prefix/api/app/auth/status", {500, "oops"});
  texts.push_back(service->poll_login(request_id).error());
  server.once("POST", "/prefix/api/app/session/client-refresh", {500, ""});
  texts.push_back(service->refresh(std::nullopt).message.value_or(""));
  // This reply carries TOKEN in a body that cannot be decoded, so the error text must not echo the
  // body.
  server.once("POST", "/prefix/api/app/session/client-refresh", {200, "{\"clientToken\":\"" + TOKEN + "\"}"});
  texts.push_back(service->refresh(std::nullopt).message.value_or(""));
  // Port 1 makes both the poll and the refresh fail to connect, so their connection errors are
  // checked too.
  env.set(std::string(MEMBER_API_BASE_URL_ENV), "http://127.0.0.1:1/p");
  texts.push_back(service->poll_login(request_id).error());
  texts.push_back(service->refresh(std::nullopt).message.value_or(""));
  (void)service->logout();

  // Every collected error or message must be free of the marker shared by the tokens and the
  // request id.
  for (const auto& text : texts) {
    EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
  }
  // Log messages and every field value are searched, not just the message.
  for (const auto& record : logs.records()) {
    EXPECT_EQ(record.message.find("SECRET"), std::string::npos) << record.message;
    for (const auto& [name, value] : record.fields) {
      EXPECT_EQ(record.field_text(name)->find("SECRET"), std::string::npos) << name;
    }
  }
  // Only the session file may have been written under the directory.
  EXPECT_TRUE(other_files().empty());
}

}  // namespace
}  // namespace member_auth
