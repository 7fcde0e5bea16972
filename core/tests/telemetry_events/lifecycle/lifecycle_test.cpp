/*
 * Runs the telemetry lifecycle end to end. init reads or creates telemetry.json in a temporary
 * directory, set_enabled records consent and starts or stops delivery, and shutdown flushes the
 * final events to a loopback HTTP server. The fixture points the analytics endpoint at that server
 * through environment variables. It runs an io_context on its own thread and a one-thread pool as
 * the executors passed to init. It also gives the manager one device running an effect, so
 * shutdown has usage to report. The destructor resets global flags and state so the next test
 * starts inactive.
 */
#include "telemetry_events/lifecycle/lifecycle.h"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <regex>
#include <thread>

#include "kit/files.h"
#include "kit/http_server.h"
#include "kit/scoped_env.h"
#include "kit/temp_profile.h"
#include "logging/logging.h"
#include "manager/runner_lifecycle.h"
#include "record/record.h"
#include "telemetry/client.h"
#include "telemetry/spool.h"
#include "telemetry/state.h"
#include "telemetry/telemetry.h"

namespace telemetry {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::read_file;
using test_support::write_file;

// Returns the names of tracked events in order, leaving out the two background reports.
std::vector<std::string> names(const TrackCapture& capture) {
  std::vector<std::string> out;
  for (const auto& [name, props] : capture.events()) {
    // The background reports arrive whenever their probes finish.
    if (name != "system_hardware_info" && name != "rgb_software_environment") out.push_back(name);
  }
  return out;
}

std::vector<std::string> delivered(const kit::HttpServer& server) {
  std::vector<std::string> out;
  for (const auto& request : server.requests()) {
    // Each request body holds a JSON "batch" array. Names are collected in request order, then in
    // batch order.
    const json body = json::parse(request.body);
    for (const auto& event : body["batch"]) {
      const std::string name = event["event"];
      if (name != "system_hardware_info" && name != "rgb_software_environment") out.push_back(name);
    }
  }
  return out;
}

// A runtime for the lifecycle: an io_context on a thread and a blocking pool; a lighting manager
// with one device running an effect; analytics delivered to a loopback fake.
class LifecycleTest : public ::testing::Test {
 protected:
  LifecycleTest() {
    // The variables are set before init runs, so the client that consent later starts sends to
    // this server.
    env_.set("CORVANE_ANALYTICS_BASE_URL", server_.base_url());
    env_.set("CORVANE_ANALYTICS_API_KEY", "phc_test");
    // Every batch post gets a 200, so deliveries count as successful.
    server_.on("POST", "/batch/", {200, "{}"});
    // io_.run() keeps going because guard_ holds work until the destructor resets it.
    runtime_ = std::thread([this] { io_.run(); });
    profile_.catalog->add("Rainbow", {{"speed", 3}});
    auto controller = std::make_unique<interface::test_support::FakeController>();
    controller->port = "serial:/dev/ttyACM0";
    controller->path = "/dev/ttyACM0";
    controller->id = "acme.strip";
    controller->output_defs = {interface::test_support::fake_output("main", 10)};
    port_ = profile_.add_device(std::move(controller));
    // The device gets a running effect so that shutdown has an effect_usage_duration event to
    // send.
    profile_.configure(port_, [&](config::DeviceConfig& config) {
      (void)config.mode.set_effect(*profile_.catalog, "Rainbow", state::Clock::now());
    });
  }
  ~LifecycleTest() override {
    // The client and background tasks are stopped before the state is cleared. shutting_down and
    // exception_capture_allowed are reset because shutdown leaves them set, and a set
    // shutting_down flag makes the next test's set_enabled fail.
    set_enabled_flag(false);
    client::stop_client(client::take_client(), false);
    abort_background_tasks();
    (void)state().with_lock([](std::optional<TelemetryState>& s) { s.reset(); });
    shutting_down().store(false);
    exception_capture_allowed().store(false);
    // Dropping the guard lets io_.run() return once its work is done, so the join below does not
    // hang.
    guard_.reset();
    io_.stop();
    runtime_.join();
    pool_.join();
    // Devices are released last, after the executors that might still reach the manager have
    // stopped.
    profile_.release_devices();
  }

  // The io_context executor and the blocking pool are passed to init in that order.
  void start() { init(dir_.path(), profile::RuntimeProfile::Simple, {io_.get_executor(), pool_.get_executor()}); }
  std::string session() { return telemetry::status(dir_.path())["sessionId"]; }

  kit::HttpServer server_;
  kit::ScopedEnv env_;
  test_support::TempDir dir_;
  boost::asio::io_context io_;
  // guard_ is declared after io_, so it is built from an io_context that already exists and is
  // destroyed first.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_{io_.get_executor()};
  boost::asio::thread_pool pool_{1};
  std::thread runtime_;
  test_support::TempProfile profile_;
  std::string port_;
};

TEST_F(LifecycleTest, AFirstStartCreatesAnUndecidedIdentityAndStartsNothing) {
  logging::CaptureSink sink(logging::Level::Info);
  TrackCapture capture;
  start();
  const auto stored = json::parse(read_file(dir_.path() / "telemetry.json"));
  // The first start stores the identity as both disabled and undecided.
  EXPECT_EQ(stored["enabled"], false);
  EXPECT_EQ(stored["consentDecided"], false);
  const json answer = telemetry::status(dir_.path());
  EXPECT_EQ(answer["enabled"], false);
  EXPECT_EQ(answer["consentDecided"], false);
  EXPECT_EQ(answer["distinctId"], stored["distinctId"]);
  // The session id is 36 characters of lowercase hex and dashes.
  EXPECT_TRUE(std::regex_match(answer["sessionId"].get<std::string>(), std::regex("[0-9a-f-]{36}")));
  // No client exists until consent is given.
  EXPECT_FALSE(client::take_client());
  bool logged = false;
  for (const auto& record : sink.records()) logged |= record.message == "telemetry disabled or awaiting explicit user consent";
  EXPECT_TRUE(logged);

  shutdown(*profile_.manager());  // inactive: nothing recorded
  EXPECT_TRUE(names(capture).empty());
  // Once shutdown has run, set_enabled is refused and the stored file is left as it was.
  EXPECT_EQ(set_enabled(dir_.path(), true), std::unexpected(std::string("telemetry is shutting down")));
  EXPECT_EQ(json::parse(read_file(dir_.path() / "telemetry.json"))["enabled"], false);
}

TEST_F(LifecycleTest, ConsentActivatesOnceAndShutDownFlushesTheFinalEvents) {
  TrackCapture capture;
  start();
  const std::string first_session = session();
  ASSERT_TRUE(set_enabled(dir_.path(), true));
  const std::string active_session = session();
  // Consent starts a new session, different from the one status reported before it.
  EXPECT_NE(active_session, first_session);
  // Enabling a second time changes nothing: the session stays the same and app_started is tracked
  // once.
  ASSERT_TRUE(set_enabled(dir_.path(), true));
  EXPECT_EQ(session(), active_session);
  EXPECT_EQ(telemetry::status(dir_.path())["enabled"], true);
  EXPECT_EQ(names(capture), std::vector<std::string>{"app_started"});

  shutdown(*profile_.manager());
  EXPECT_EQ(names(capture),
            (std::vector<std::string>{"app_started", "session_summary", "effect_usage_duration", "app_shutdown"}));
  EXPECT_EQ(delivered(server_),
            (std::vector<std::string>{"app_started", "session_summary", "effect_usage_duration", "app_shutdown"}));
  const auto first = json::parse(server_.requests()[0].body)["batch"][0];
  EXPECT_EQ(first["properties"]["session_id"], active_session);
  // The first event carries the person properties under "$set_once".
  EXPECT_EQ(first["properties"]["$set_once"]["os"], "linux");
  // Shutdown leaves telemetry disabled.
  EXPECT_FALSE(is_enabled());
  EXPECT_EQ(set_enabled(dir_.path(), false), std::unexpected(std::string("telemetry is shutting down")));
}

TEST_F(LifecycleTest, WithdrawalDiscardsQueuedEventsEmptiesTheSpoolAndKeepsTheIdentity) {
  write_file(dir_.path() / "telemetry.json", R"({"distinctId":"install-7","enabled":true})");
  fs::create_directories(dir_.path() / "telemetry_exceptions");
  // A report spooled earlier. Withdrawing consent removes the whole spool directory.
  write_file(dir_.path() / "telemetry_exceptions" / "old.json",
             R"({"kind":"panic","component":"core","message":"earlier","capturedAtUnixMs":1})");
  TrackCapture capture;
  start();  // no "consentDecided": counts as decided
  EXPECT_EQ(telemetry::status(dir_.path())["enabled"], true);
  const std::string active_session = session();
  // Queued while enabled, then dropped by the withdrawal before it can be sent.
  track("queued", json::object());

  ASSERT_TRUE(set_enabled(dir_.path(), false));
  EXPECT_FALSE(fs::exists(dir_.path() / "telemetry_exceptions"));
  const json answer = telemetry::status(dir_.path());
  // After withdrawal, status still reports the stored distinct id and the session that was active.
  EXPECT_EQ(answer, (json{{"consentDecided", true}, {"distinctId", "install-7"}, {"enabled", false},
                          {"sessionId", active_session}}));
  // Dropped because telemetry is now disabled.
  track("ignored", json::object());

  ASSERT_TRUE(set_enabled(dir_.path(), true));  // a new session with the same identity
  EXPECT_NE(session(), active_session);
  shutdown(*profile_.manager());
  const auto sent = delivered(server_);
  EXPECT_EQ(std::count(sent.begin(), sent.end(), "queued"), 0);
  EXPECT_EQ(std::count(sent.begin(), sent.end(), "ignored"), 0);
  EXPECT_EQ(std::count(sent.begin(), sent.end(), "app_started"), 1);  // the second activation's
  for (const auto& request : server_.requests()) {
    const json body = json::parse(request.body);
    // Every delivered event uses the distinct id read from the file, which shows the identity
    // survives withdrawal.
    for (const auto& event : body["batch"]) EXPECT_EQ(event["$distinct_id"], "install-7");
  }
}

TEST_F(LifecycleTest, SpooledReportsAreQueuedAtActivationAndRemovedOnceDelivered) {
  write_file(dir_.path() / "telemetry.json", R"({"distinctId":"d","enabled":true,"consentDecided":true})");
  fs::create_directories(dir_.path() / "telemetry_exceptions");
  const fs::path report = dir_.path() / "telemetry_exceptions" / exception::report_file_name(1, 1, 0);
  write_file(report, R"({"kind":"panic","component":"core","message":"earlier","capturedAtUnixMs":1})");
  TrackCapture capture;
  start();
  // Waits for the first batch, which shows the spooled report is sent at activation rather than at
  // shutdown.
  ASSERT_TRUE(server_.wait_for_requests(1));
  shutdown(*profile_.manager());
  const auto sent = delivered(server_);
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent[0], "$exception");
  // The report file is deleted once it has been delivered.
  EXPECT_FALSE(fs::exists(report));
}

}  // namespace
}  // namespace telemetry
