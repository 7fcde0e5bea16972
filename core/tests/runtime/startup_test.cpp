/*
 * Tests the start-up sequence that spawn_runtime_initialization runs on an I/O context thread and
 * a blocking pool. Each run builds a temporary profile, a recording broadcaster, a shared status
 * object and a log capture sink, starts initialization with injected step callbacks, and waits for
 * the "startup summary" log record. It then destroys the executors and checks the status events,
 * the summary fields and how often each step ran. status_changes flattens the status events into
 * "entry:state(detail)" lines so a whole sequence compares as one vector. The last test calls
 * initialize_plugins directly with a broken enabled-map file.
 */
#include "runtime/startup.h"

#include <atomic>
#include <stdexcept>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include "kit/eventually.h"
#include "kit/files.h"
#include "kit/log_fields.h"
#include "kit/recording_broadcaster.h"
#include "kit/temp_profile.h"
#include "logging/logging.h"

namespace {

using api::dto::StartupTaskStateInfo;
using event::test_support::RecordingBroadcaster;

// An I/O thread and a blocking pool, as the runtime has them.
class Executors {
 public:
  // Members are built in declaration order, so io and pool exist before work_ and thread_. The
  // guard is in place before the thread calls io.run(), so run() does not return at once when
  // nothing is queued yet.
  Executors() : work_(io.get_executor()), thread_([this] { io.run(); }) {}
  // The guard is released and io stopped before the join, because run() would not return while the
  // guard is held. The pool is joined last so its blocking steps have finished before the test
  // reads their results.
  ~Executors() {
    work_.reset();
    io.stop();
    thread_.join();
    pool.join();
  }
  boost::asio::io_context io;
  boost::asio::thread_pool pool{2};

 private:
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread thread_;
};

// "plugins:running" for every "startup-status-changed": the entry that changed and its new state.
std::vector<std::string> status_changes(const std::vector<event::test_support::EmittedEvent>& events) {
  std::vector<std::string> out;
  // Every entry starts as pending, so the first status event reports only what differs from that.
  // For example, an event with plugins running and the other two pending yields just
  // "plugins:running".
  nlohmann::json before = {{"plugins", {{"state", "pending"}}},
                           {"deviceDiscovery", {{"state", "pending"}}},
                           {"extensions", {{"state", "pending"}}}};
  for (const auto& event : events) {
    // Any other event is kept by its name, so "plugins-changed" lands in order among the status
    // lines.
    if (event.name != "startup-status-changed") {
      out.push_back(event.name);
      continue;
    }
    for (const auto& key : {"plugins", "deviceDiscovery", "extensions"}) {
      // The whole entry object is compared, so a change in its detail alone also produces a line.
      if (event.data[key] != before[key]) {
        std::string line = std::string(key) + ":" + event.data[key]["state"].get<std::string>();
        if (event.data[key].contains("detail")) line += "(" + event.data[key]["detail"].get<std::string>() + ")";
        out.push_back(line);
      }
    }
    before = event.data;
  }
  return out;
}

// One scenario: what the plug-in step returns or throws, whether discovery or extensions throw,
// the expected flattened status sequence, and the summary's expected outcome field.
struct Case {
  std::string name;
  std::function<std::expected<void, std::string>()> plugins;
  bool discovery_throws;
  bool extensions_throw;
  std::vector<std::string> changes;
  std::string outcome;
};

TEST(StartupTask, StatusSequenceFailuresAndSummary) {
  // A returned error becomes the failure detail unchanged. A thrown exception gets the "Plugin
  // initialization task failed: " prefix, so the two cases check different paths.
  const std::vector<Case> cases = {
      {"all steps succeed", [] { return std::expected<void, std::string>{}; }, false, false,
       {"plugins:running", "plugins:complete", "plugins-changed", "deviceDiscovery:running",
        "deviceDiscovery:complete", "extensions:running", "extensions:complete"},
       "complete"},
      {"plug-in load error", [] { return std::expected<void, std::string>(std::unexpected("Plugin init failed: disk")); },
       false, false, {"plugins:running", "plugins:failed(Plugin init failed: disk)"}, "incomplete"},
      {"plug-in job fault",
       []() -> std::expected<void, std::string> { throw std::runtime_error("boom"); }, false, false,
       {"plugins:running", "plugins:failed(Plugin initialization task failed: boom)"}, "incomplete"},
      {"discovery fault", [] { return std::expected<void, std::string>{}; }, true, false,
       {"plugins:running", "plugins:complete", "plugins-changed", "deviceDiscovery:running",
        "deviceDiscovery:failed(Device discovery initialization failed: no bus)"},
       "incomplete"},
      {"extension fault", [] { return std::expected<void, std::string>{}; }, false, true,
       {"plugins:running", "plugins:complete", "plugins-changed", "deviceDiscovery:running",
        "deviceDiscovery:complete", "extensions:running", "extensions:failed(Extension startup failed: stuck)"},
       "incomplete"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Stored settings turn on linked control with "rainbow" selected, so apply_linked_control can
    // check that it receives the saved configuration.
    test_support::TempProfile profile;
    api::dto::CoreConfigDto stored;
    stored.linked_control = true;
    stored.linked_control_state.selected = "rainbow";
    test_support::write_file(profile.profile() / "core.json", record::to_text(stored).value());
    auto events = std::make_shared<RecordingBroadcaster>();
    auto status = std::make_shared<util::Synchronized<api::dto::CoreStartupStatusInfo>>("startup status");
    logging::CaptureSink sink(logging::Level::Info);
    // The steps run on executor threads while the test thread reads the counts afterwards, so the
    // counters are atomics.
    std::atomic<int> restored{0};
    std::atomic<int> discoveries{0};
    std::atomic<int> extension_starts{0};
    runtime::StartupSteps steps{
        .initialize_plugins = c.plugins,
        .track_plugin_inventory = [] {},
        .apply_linked_control =
            [&](const api::dto::CoreConfigDto& config) {
              EXPECT_TRUE(config.linked_control);
              EXPECT_EQ(config.linked_control_state.selected, "rainbow");
              // Restored after "plugins-changed" and before discovery starts.
              EXPECT_EQ(events->names().back(), "plugins-changed");
              ++restored;
            },
        .discover_devices =
            [&, fail = c.discovery_throws] {
              ++discoveries;
              if (fail) throw std::runtime_error("no bus");
            },
        .start_extensions =
            [&, fail = c.extensions_throw] {
              ++extension_starts;
              if (fail) throw std::runtime_error("stuck");
            },
    };
    {
      // The executors live in an inner scope, so their destructor has joined both threads before
      // any check below reads the events, counters or logs.
      Executors executors;
      runtime::RuntimeInitializationArgs args{profile.profile() / "shared", profile.profile(), profile.manager(),
                                              events, nullptr, status, profile::RuntimeProfile::Advanced, false};
      runtime::spawn_runtime_initialization(executors.io.get_executor(), executors.pool.get_executor(), args, steps);
      // The summary is the last thing logged, so its appearance marks the end of initialization.
      // If it never appears, the assertion ends the test before the checks.
      ASSERT_TRUE(test_support::eventually(
          [&] { return !test_support::logged_fields(sink, "startup summary", "outcome").empty(); }));
    }
    EXPECT_EQ(status_changes(events->events()), c.changes);
    EXPECT_EQ(test_support::logged_fields(sink, "startup summary", "outcome"), std::vector<std::string>{c.outcome});
    // A failing plug-in step produces exactly two lines, running and failed. Every other case has
    // at least five, so more than two means the plug-in step succeeded and the later steps were
    // reached.
    const bool plugins_ok = c.changes.size() > 2;
    EXPECT_EQ(restored.load(), plugins_ok ? 1 : 0);
    EXPECT_EQ(discoveries.load(), plugins_ok ? 1 : 0);
    // Extensions start only when the plug-ins succeeded and discovery did not throw.
    EXPECT_EQ(extension_starts.load(), plugins_ok && !c.discovery_throws ? 1 : 0);
    // Entries after a failed step stay pending; the summary says so.
    if (!plugins_ok) {
      EXPECT_EQ(test_support::logged_fields(sink, "startup summary", "device_discovery"), std::vector<std::string>{"pending"});
      EXPECT_EQ(test_support::logged_fields(sink, "startup summary", "extensions"), std::vector<std::string>{"pending"});
    }
  }
}

// Core settings that do not parse make start-up skip the linked-control restore without logging
// it. The summary still reports "complete" and names the simple runtime profile.
TEST(StartupTask, UnreadableSettingsSkipTheRestoreSilently) {
  test_support::TempProfile profile;
  test_support::write_file(profile.profile() / "core.json", "{ not json");
  auto events = std::make_shared<RecordingBroadcaster>();
  auto status = std::make_shared<util::Synchronized<api::dto::CoreStartupStatusInfo>>("startup status");
  logging::CaptureSink sink(logging::Level::Info);
  bool restored = false;
  runtime::StartupSteps steps{
      .initialize_plugins = [] { return std::expected<void, std::string>{}; },
      .track_plugin_inventory = [] {},
      .apply_linked_control = [&](const api::dto::CoreConfigDto&) { restored = true; },
      .discover_devices = [] {},
      .start_extensions = [] {},
  };
  {
    Executors executors;
    runtime::spawn_runtime_initialization(
        executors.io.get_executor(), executors.pool.get_executor(),
        {profile.profile() / "shared", profile.profile(), profile.manager(), events, nullptr, status,
         profile::RuntimeProfile::Simple, true},
        steps);
    ASSERT_TRUE(test_support::eventually(
        [&] { return !test_support::logged_fields(sink, "startup summary", "outcome").empty(); }));
  }
  EXPECT_FALSE(restored);
  EXPECT_TRUE(test_support::logged_fields(sink, "restoring linked-control after plugin initialization", "linked_control").empty());
  EXPECT_EQ(test_support::logged_fields(sink, "startup summary", "outcome"), std::vector<std::string>{"complete"});
  EXPECT_EQ(test_support::logged_fields(sink, "startup summary", "runtime_profile"), std::vector<std::string>{"simple"});
}

TEST(StartupTask, PluginStepWithoutSourcesStillReadsEnabledMaps) {
  test_support::TempDir dir;
  test_support::write_file(dir.path() / "plugins.json", "{ broken");
  logging::CaptureSink sink(logging::Level::Warn);
  // The simple profile with no bundled root next to the test binary has no scan source.
  auto result = runtime::initialize_plugins(dir.path() / "shared", dir.path(), true);
  // A plugins.json that does not parse is not an error for the step. It produces exactly one
  // warning, and no plugins directory is created under the profile.
  EXPECT_TRUE(result) << result.error();
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "plugins"));
  EXPECT_EQ(test_support::logged_fields(sink, "failed to load controller plugin enabled map", "err").size(), 1u);
}

}  // namespace
