/*
 * Runs the member-auth refresh loop against a local HTTP server and a recording broadcaster, and
 * checks what each pass sends. The fixture gives the loop its own runtime: one thread runs an
 * io_context, a two-thread pool takes the blocking work, and the pass interval is 20 ms. A test
 * calls start once. It then polls the broadcaster, the server's request log or a log capture until
 * enough passes have happened. The fixture's destructor tears the runtime down in a fixed order.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "kit/files.h"
#include "kit/http_server.h"
#include "kit/recording_broadcaster.h"
#include "kit/scoped_env.h"
#include "logging/logging.h"
#include "member_auth/refresh_loop.h"
#include "member_auth/session_file.h"

namespace member_auth {
namespace {

using namespace std::chrono_literals;
using event::test_support::RecordingBroadcaster;

// The loop on a runtime of its own: one I/O thread and a blocking pool, stopped with the fixture.
class RefreshLoopTest : public ::testing::Test {
 protected:
  // The member API base URL comes from the environment, so it must be set before any service is
  // built. It points at the local server under the "/m" prefix.
  RefreshLoopTest() { env.set(std::string(MEMBER_API_BASE_URL_ENV), server.base_url() + "/m"); }
  ~RefreshLoopTest() override {
    // Stopping the io_context first lets io.run() return despite the work guard, so the join below
    // cannot hang. The pool is joined last, after the I/O thread that hands it work.
    io.stop();
    if (io_thread.joinable()) io_thread.join();
    pool.join();
  }

  void start(std::shared_ptr<MemberAuthService> service) {
    // The 20 ms interval makes several passes fit well inside the 10 s wait used by the tests.
    spawn_member_auth_refresh_loop(io.get_executor(), pool.get_executor(), std::move(service), broadcaster, 20ms);
    // The loop is spawned before the thread starts running the context, so its first pass is
    // already queued when io.run() begins.
    io_thread = std::thread([this] { io.run(); });
  }

  // Waits until `done` holds; false after 10 s.
  template <class Done>
  static bool eventually(Done done) {
    // It checks every 5 ms, so a condition that is already true returns at once and a stuck one
    // gives up after about 10 s.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  kit::HttpServer server;
  kit::ScopedEnv env;
  test_support::TempDir dir;
  std::shared_ptr<RecordingBroadcaster> broadcaster = std::make_shared<RecordingBroadcaster>();
  boost::asio::io_context io;
  // Keeps io.run() from returning while the loop has nothing queued between passes.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
  boost::asio::thread_pool pool{2};
  std::thread io_thread;
};

// With no stored session, the loop makes no HTTP request. Each of at least three passes still
// broadcasts the signed-out state under the event name "member-auth-changed".
TEST_F(RefreshLoopTest, EveryPassSendsTheStateAlsoWhenNothingChanged) {
  start(std::make_shared<MemberAuthService>(dir.path()));
  ASSERT_TRUE(eventually([&] { return broadcaster->events().size() >= 3; }));
  for (const auto& event : broadcaster->events()) {
    EXPECT_EQ(event.name, "member-auth-changed");
    EXPECT_EQ(event.data, record::to_value(signed_out_state()));
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(RefreshLoopTest, RenewsWithoutALanguageAndReportsEachOutcome) {
  // The expiry of 4'000'000'000 seconds lies far beyond the real clock, so the session is not
  // expired and each pass tries a renewal.
  const PersistedMemberSession session{"tok", 4'000'000'000, MemberUser{.id = 1, .username = "u", .email = "e"}};
  ASSERT_TRUE(persist_session(dir.path(), session).has_value());
  // A 502 reply keeps the session, so every event carries the unconfirmed state with the message
  // "upstream" taken from the reply body.
  server.on("POST", "/m/api/app/session/client-refresh", {502, R"({"message":"upstream"})"});
  start(std::make_shared<MemberAuthService>(dir.path()));
  ASSERT_TRUE(eventually([&] { return broadcaster->events().size() >= 2; }));
  for (const auto& event : broadcaster->events()) {
    EXPECT_EQ(event.data, record::to_value(unconfirmed_state(session, "upstream")));
  }
  const auto requests = server.requests();
  ASSERT_GE(requests.size(), 2u);
  // The renewal carries a bearer header with the stored token. With no language given, its body
  // has the en-US default.
  EXPECT_EQ(requests[0].body, R"({"language":"en-US"})");
  EXPECT_EQ(requests[0].header("authorization"), "Bearer tok");
}

TEST_F(RefreshLoopTest, AFailedSendIsLoggedAndTheLoopGoesOn) {
  logging::CaptureSink logs(logging::Level::Warn);
  // Every send fails. At least two captured warnings, each with the broadcaster's error text in
  // "err", show that the loop keeps running after a failed send.
  broadcaster->fail_with("queue closed");
  start(std::make_shared<MemberAuthService>(dir.path()));
  ASSERT_TRUE(eventually([&] { return logs.records().size() >= 2; }));
  for (const auto& record : logs.records()) {
    EXPECT_EQ(record.message, "failed to emit member auth event");
    EXPECT_EQ(record.field_text("err"), "queue closed");
  }
}

}  // namespace
}  // namespace member_auth
