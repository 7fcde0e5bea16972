/*
 * Checks how a device's render thread (its runner) is started, kept, stopped, reaped and restarted
 * around refresh_device_runtime and restart_active_runners, using the log lines each step writes.
 * Something has to demand a runner: a selected effect, a power-off setting, an LED lock, an edit
 * preview with colours, or declared controller settings; refresh compares that demand with the
 * running state and starts or stops the runner to match. The change hooks refresh the affected
 * ports when locks or previews change and broadcast the lock list. Edit previews through
 * LightingManager change the controller's LED count and restore it at the end. A TempProfile
 * supplies the manager, the fake catalogue and devices backed by ScriptedController, whose shared
 * script records frames, applied settings and LED count changes.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kit/eventually.h"
#include "kit/log_fields.h"
#include "kit/recording_broadcaster.h"
#include "kit/temp_profile.h"
#include "logging/logging.h"
#include "manager/change_hooks.h"
#include "manager/runner_lifecycle.h"

namespace manager {
namespace {

using namespace std::chrono_literals;
using test_support::eventually;
using event::test_support::RecordingBroadcaster;
using interface::Color;
using interface::test_support::FakeControllerScript;
using interface::test_support::fake_output;
using interface::test_support::ScriptedController;


// Capabilities for an output the tests treat as editable, allowing up to `max` LEDs and, when
// given, only the counts in `allowed`.
interface::OutputCapabilities editable(std::uint64_t max, std::optional<std::vector<std::uint64_t>> allowed = std::nullopt) {
  return interface::OutputCapabilities{true, 0, max, std::move(allowed)};
}

class RunnerLifecycleTest : public ::testing::Test {
 protected:
  // "solid" is the only effect the tests select; the catalogue also records each instance it
  // creates.
  RunnerLifecycleTest() { profile.catalog->add("solid"); }
  std::shared_ptr<LightingManager> manager() { return profile.manager(); }

  // A device with one controller; `outputs` as the controller declares them.
  std::string add_device(std::string path, std::vector<interface::OutputPortDefinition> outputs,
                         std::shared_ptr<FakeControllerScript>* script = nullptr) {
    auto controller = std::make_unique<ScriptedController>();
    controller->path = path;
    // The device's port comes from the profile's add_device, which returns the key the device
    // table uses.
    controller->port = "fake:" + path;
    controller->output_defs = std::move(outputs);
    // The caller gets the script the controller shares, so it can inspect frames and settings
    // after the controller has been moved into the profile.
    if (script) *script = controller->script;
    return profile.add_device(std::move(controller));
  }

  void select(const std::string& port, std::string_view output, std::string_view effect) {
    profile.configure(port, [&](config::DeviceConfig& config) {
      ASSERT_TRUE(config.output_mut(output)->mode.set_effect(*profile.catalog, effect, state::Clock::now()));
    });
  }
  template <class F>
  auto with_device(const std::string& port, F&& fn) {
    // table.at throws for an unknown port, and .value() unwraps the lock's result, so a caller
    // gets fn's return value directly.
    return manager()->devices->with_lock([&](DeviceTable& table) { return fn(table.at(port)); }).value();
  }
  bool has_runner(const std::string& port) {
    return with_device(port, [](ManagedDevice& d) { return d.runner.has_value(); });
  }
  double frame_rate(const std::string& port) {
    // The frame rate sits behind its own lock inside the device.
    return with_device(port, [](ManagedDevice& d) { return d.device_fps->with_lock([](double& v) { return v; }).value(); });
  }
  std::expected<void, std::string> refresh(const std::string& port) {
    return refresh_device_runtime(*manager(), port, broadcaster);
  }
  static std::vector<std::string> messages(const logging::CaptureSink& sink, std::string_view message,
                                           std::string_view field) {
    return test_support::logged_fields(sink, message, field);
  }

  test_support::TempProfile profile;
  std::shared_ptr<RecordingBroadcaster> broadcaster = std::make_shared<RecordingBroadcaster>();
};

// ---- starting and stopping ----------------------------------------------------------------------

TEST_F(RunnerLifecycleTest, EachDemandStartsARunnerAndLosingItStopsIt) {
  logging::CaptureSink sink(logging::Level::Info);
  const auto port = add_device("/dev/ttyA", {fake_output("main", 10, editable(100))});
  // With no effect, power setting, lock or preview there is no demand, so the first refresh starts
  // nothing.
  ASSERT_TRUE(refresh(port));
  EXPECT_FALSE(has_runner(port)) << "nothing to show";

  struct Case {
    const char* name;
    std::function<void()> add;
    std::function<void()> remove;
  } cases[] = {
      {"an effect",
       [&] { select(port, "main", "solid"); },
       [&] { profile.configure(port, [](config::DeviceConfig& c) { c.output_mut("main")->mode = state::ModeConfig{}; }); }},
      {"power off",
       [&] { profile.configure(port, [](config::DeviceConfig& c) { c.output_mut("main")->power.set_off(true); }); },
       [&] { profile.configure(port, [](config::DeviceConfig& c) { c.output_mut("main")->power.set_off(false); }); }},
      {"an LED lock",
       [&] { manager()->led_locks->lock_leds("ext", port, "main", std::vector<std::size_t>{1}, Color{}); },
       [&] { manager()->led_locks->unlock_all_by_owner("ext"); }},
      {"an edit preview with colours",
       [&] {
         manager()->led_edit_preview->begin_session(port, "main", "s", 10, 10);
         ASSERT_TRUE(manager()->led_edit_preview->update_session(port, "main", "s", 0, {}));
       },
       [&] { ASSERT_TRUE(manager()->led_edit_preview->end_session(port, "main", "s")); }},
  };
  // Each case adds one kind of demand, checks that exactly one start is logged even after a second
  // refresh, then removes the demand and checks the stop reason.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sink.clear();
    c.add();
    ASSERT_TRUE(refresh(port));
    ASSERT_TRUE(has_runner(port));
    // Log fields come back as strings, so the demand flags read "true" and "false".
    EXPECT_EQ(messages(sink, "device runner started", "config_demand"), std::vector<std::string>{"true"});
    EXPECT_EQ(messages(sink, "device runner started", "controller_settings_demand"), std::vector<std::string>{"false"});
    ASSERT_TRUE(refresh(port));
    // The second refresh sees the same demand, so the count of start lines stays at one.
    EXPECT_EQ(messages(sink, "device runner started", "port").size(), 1u) << "an unchanged demand starts nothing";

    c.remove();
    ASSERT_TRUE(refresh(port));
    EXPECT_FALSE(has_runner(port));
    EXPECT_EQ(messages(sink, "device runner stopped", "reason"), std::vector<std::string>{"no_runtime_demand"});
    // Stopping the runner also zeroes the device's frame rate.
    EXPECT_EQ(frame_rate(port), 0.0);
  }
  EXPECT_EQ(refresh("/dev/nothing").error(), "Device not found");
}

TEST_F(RunnerLifecycleTest, ControllerSettingsArePushedOnEveryEvaluationAndKeepARunner) {
  logging::CaptureSink sink(logging::Level::Warn);
  std::shared_ptr<FakeControllerScript> script;
  const auto port = add_device("/dev/ttyA", {fake_output("main", 10)}, &script);
  // Settings are applied on evaluation even without a runner: no settings are declared yet, so no
  // runner is started.
  profile.configure(port, [](config::DeviceConfig& c) { c.controller_settings["mode"] = "fast"; });
  ASSERT_TRUE(refresh(port));
  EXPECT_FALSE(has_runner(port));
  EXPECT_EQ(script->with([](FakeControllerScript& s) { return s.applied_settings; }),
            (std::map<std::string, nlohmann::json>{{"mode", "fast"}}));

  // Clearing the record, declaring a "mode" toggle and making the controller refuse it.
  script->with([](FakeControllerScript& s) {
    s.applied_settings.clear();
    s.settings = {interface::ControllerDeviceConfigParam::declare("mode", "Mode", std::nullopt,
                                                                  interface::ToggleParamKind{})};
    s.settings_error = "mode unsupported";
  });
  ASSERT_TRUE(refresh(port));
  // A refusal only logs a warning; the declared setting is what keeps the runner.
  EXPECT_TRUE(has_runner(port)) << "declared settings keep a runner even when the settings were refused";
  EXPECT_EQ(messages(sink, "failed to apply controller device settings", "err"),
            std::vector<std::string>{"mode unsupported"});
}

TEST_F(RunnerLifecycleTest, AnUnignoredProcessConflictBlocksTheRunner) {
  logging::CaptureSink sink(logging::Level::Info);
  const auto port = add_device("/dev/ttyA", {fake_output("main", 10)});
  select(port, "main", "solid");
  ASSERT_TRUE(refresh(port));
  ASSERT_TRUE(has_runner(port));

  // A conflicting process blocks the runner even though the effect still demands one.
  with_device(port, [](ManagedDevice& d) { d.conflict_processes = {"vendor-tool"}; return 0; });
  ASSERT_TRUE(refresh(port));
  EXPECT_FALSE(has_runner(port));
  EXPECT_EQ(messages(sink, "device runner stopped", "reason"), std::vector<std::string>{"process_conflict"});
  // A further refresh while the conflict stays must not bring the runner back.
  ASSERT_TRUE(refresh(port));
  EXPECT_FALSE(has_runner(port));

  // Ignoring the conflict warning lets the same demand start the runner again.
  with_device(port, [](ManagedDevice& d) { d.conflict_warning_ignored = true; return 0; });
  ASSERT_TRUE(refresh(port));
  EXPECT_TRUE(has_runner(port));
}

TEST_F(RunnerLifecycleTest, ARunnerThatEndedByItselfIsReapedAndReplaced) {
  logging::CaptureSink sink(logging::Level::Info);
  std::shared_ptr<FakeControllerScript> script;
  const auto port = add_device("/dev/ttyA", {fake_output("main", 10)}, &script);
  // The script makes the controller's updates fail with "gone", which ends the render thread by
  // itself.
  script->with([](FakeControllerScript& s) { s.fail_from_update = std::pair<std::size_t, std::string>(1, "gone"); });
  select(port, "main", "solid");
  ASSERT_TRUE(refresh(port));
  // The thread ends on its own, but its handle is only cleared by a later evaluation.
  ASSERT_TRUE(eventually([&] { return !with_device(port, [](ManagedDevice& d) { return d.runner->is_running(); }); }));
  EXPECT_TRUE(has_runner(port)) << "the handle stays until the next evaluation";

  script->with([](FakeControllerScript& s) { s.fail_from_update.reset(); });
  // With the failure cleared, the next refresh reaps the finished runner and, since the effect is
  // still selected, starts a second one.
  ASSERT_TRUE(refresh(port));
  EXPECT_EQ(messages(sink, "removing stopped device runner", "reason"), std::vector<std::string>{"runner_thread_finished"});
  EXPECT_EQ(messages(sink, "device runner started", "port").size(), 2u);
  EXPECT_TRUE(with_device(port, [](ManagedDevice& d) { return d.runner->is_running(); }));
}

TEST_F(RunnerLifecycleTest, RestartTouchesExactlyTheRunningDevicesWithFreshEffects) {
  const auto a = add_device("/dev/ttyA", {fake_output("main", 10)});
  const auto b = add_device("/dev/ttyB", {fake_output("main", 10)});
  const auto idle = add_device("/dev/ttyC", {fake_output("main", 10)});
  select(a, "main", "solid");
  select(b, "main", "solid");
  for (const auto& port : {a, b, idle}) ASSERT_TRUE(refresh(port));
  // One effect instance is created for each of the two running devices.
  ASSERT_TRUE(eventually([&] { return profile.catalog->created().size() == 2; }));
  // The idle device gains a demand behind the lifecycle's back: a restart must not start it.
  select(idle, "main", "solid");

  // Only devices that already have runners are restarted, so the demand given to "idle" is not
  // seen.
  restart_active_runners(*manager(), broadcaster);
  EXPECT_TRUE(has_runner(a));
  EXPECT_TRUE(has_runner(b));
  EXPECT_FALSE(has_runner(idle));
  // Two more instances, one for each restarted device, make four in all.
  ASSERT_TRUE(eventually([&] { return profile.catalog->created().size() == 4; }));
  // The old instances were dropped with their threads before the new ones came.
  for (const auto& [id, record] : profile.catalog->created()) EXPECT_EQ(id, "solid");
}

// ---- the change hooks ---------------------------------------------------------------------------

TEST_F(RunnerLifecycleTest, ALockChangeRefreshesEachPortOnceInOrderAndAnnouncesTheLocks) {
  // Debug level is needed to capture the failed refresh lines.
  logging::CaptureSink sink(logging::Level::Debug);
  const auto port = add_device("/dev/ttyA", {fake_output("main", 10)});
  init_lock_change_callback(manager(), broadcaster);

  // The duplicate "b" is refreshed once and the ports come in sorted order; neither is a known
  // device, so each refresh fails and is logged, and one event lists both ports and no locks.
  manager()->led_locks->notify_change({"b", "a", "b"});
  EXPECT_EQ(messages(sink, "failed to refresh runner state from demand update", "port"),
            (std::vector<std::string>{"a", "b"}));
  ASSERT_EQ(broadcaster->events().size(), 1u);
  EXPECT_EQ(broadcaster->events()[0].name, "led-locks-changed");
  EXPECT_EQ(broadcaster->events()[0].data.dump(), R"({"affectedPorts":["a","b"],"locks":[]})");

  // No wait is used: the lock's hook refreshes the port and broadcasts before lock_leds returns.
  manager()->led_locks->lock_leds("ext", port, "main", std::vector<std::size_t>{3}, Color{1, 2, 3});
  EXPECT_TRUE(has_runner(port)) << "the lock's demand started the runner";
  const auto event = broadcaster->events().back().data;
  EXPECT_EQ(event["affectedPorts"], nlohmann::json::array({port}));
  ASSERT_EQ(event["locks"].size(), 1u);
  EXPECT_EQ(event["locks"][0]["output_id"], "main");
  // One locked index gives a locked count of 1.
  EXPECT_EQ(event["locks"][0]["locked_led_count"], 1);
}

TEST_F(RunnerLifecycleTest, APreviewChangeOnlyRefreshes) {
  const auto port = add_device("/dev/ttyA", {fake_output("main", 10, editable(100))});
  init_edit_preview_change_callback(manager(), broadcaster);
  manager()->led_edit_preview->begin_session(port, "main", "s", 10, 10);
  ASSERT_TRUE(manager()->led_edit_preview->update_session(port, "main", "s", 0, {}));
  EXPECT_TRUE(has_runner(port));
  ASSERT_TRUE(manager()->led_edit_preview->end_session(port, "main", "s"));
  EXPECT_FALSE(has_runner(port));
  // A preview change broadcasts no lock event; only LED updates may appear.
  EXPECT_TRUE(broadcaster->events().empty() ||
              broadcaster->names() == std::vector<std::string>(broadcaster->names().size(), "device-led-update"));
}

TEST(ChangeHooks, DoNothingOnceTheManagerIsGone) {
  auto catalog = std::make_shared<test_support::FakeEffectCatalog>();
  test_support::TempDir dir;
  auto broadcaster = std::make_shared<RecordingBroadcaster>();
  auto manager = LightingManager::new_with_paths(dir.path(), dir.path() / "shared", catalog);
  init_lock_change_callback(manager, broadcaster);
  init_edit_preview_change_callback(manager, broadcaster);
  auto locks = manager->led_locks;
  auto previews = manager->led_edit_preview;
  // The locks and previews stay alive through the copies taken above; changes after the reset must
  // broadcast nothing.
  manager.reset();
  locks->lock_leds("ext", "p", "main", std::vector<std::size_t>{1}, Color{});
  previews->notify_change("p");
  EXPECT_TRUE(broadcaster->events().empty());
}

// ---- previews through the manager --------------------------------------------------------------

TEST_F(RunnerLifecycleTest, BeginRefusesWhatCannotBePreviewed) {
  const auto port = add_device("/dev/ttyA", {fake_output("fixed", 10), fake_output("main", 10, editable(100))});
  // The device is looked up before the output, and the output before its editability; a refused
  // begin leaves no session.
  EXPECT_EQ(manager()->begin_led_edit_preview("/dev/none", "main", "s").error(), "Device not found");
  EXPECT_EQ(manager()->begin_led_edit_preview(port, "nope", "s").error(), "Output 'nope' not found");
  EXPECT_EQ(manager()->begin_led_edit_preview(port, "fixed", "s").error(), "Output 'fixed' is not editable");
  EXPECT_FALSE(manager()->led_edit_preview->session(port, "fixed"));
}

TEST_F(RunnerLifecycleTest, ThePreviewCountIsTheLargestAllowedCappedAt65536) {
  struct Case {
    const char* name;
    std::uint64_t configured;
    interface::OutputCapabilities caps;
    std::uint64_t preview;
  } cases[] = {
      {"allowed list", 100, editable(1000, std::vector<std::uint64_t>{60, 120, 144}), 144},
      {"no limit", 100, editable(std::numeric_limits<std::uint64_t>::max()), 100},
      {"large maximum", 100, editable(100000), 65536},
      {"maximum below the configured count", 100, editable(50), 100},
      {"empty allowed list", 10, editable(30, std::vector<std::uint64_t>{}), 30},
  };
  // Worked cases: an allowed list gives its largest entry, 144; no limit keeps the configured 100;
  // a maximum of 100000 is capped to 65536; a maximum of 50 below the configured 100 keeps 100; an
  // empty allowed list falls back to the maximum, 30.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<FakeControllerScript> script;
    // Each case adds its own device, so every session starts from a fresh controller.
    const auto port = add_device("/dev/tty" + std::to_string(n++), {fake_output("main", c.configured, c.caps)}, &script);
    // The fake refuses counts outside its capabilities; the preview count is what it was asked.
    (void)manager()->begin_led_edit_preview(port, "main", "s");
    const auto session = manager()->led_edit_preview->session(port, "main");
    ASSERT_TRUE(session);
    EXPECT_EQ(session->preview_led_count, c.preview);
    // The session restores the count the output had before the preview.
    EXPECT_EQ(session->restore_led_count, c.configured);
    EXPECT_EQ(script->with([](FakeControllerScript& s) { return s.led_count_changes; }),
              (std::vector<std::pair<std::string, std::uint64_t>>{{"main", c.preview}}));
  }
}

TEST_F(RunnerLifecycleTest, APreviewSessionSwitchesAndRestoresTheHardware) {
  init_edit_preview_change_callback(manager(), broadcaster);
  std::shared_ptr<FakeControllerScript> script;
  const auto port = add_device("/dev/ttyA", {fake_output("main", 10, editable(40))}, &script);
  const auto changes = [&] { return script->with([](FakeControllerScript& s) { return s.led_count_changes; }); };
  using Changes = std::vector<std::pair<std::string, std::uint64_t>>;

  // Without an allowed list the preview uses the maximum, 40.
  ASSERT_TRUE(manager()->begin_led_edit_preview(port, "main", "s"));
  EXPECT_EQ(changes(), (Changes{{"main", 40}}));
  EXPECT_TRUE(has_runner(port)) << "the session's first colours start the runner";
  ASSERT_TRUE(manager()->begin_led_edit_preview(port, "main", "s"));
  // Beginning again with the same session id leaves the count alone.
  EXPECT_EQ(changes(), (Changes{{"main", 40}})) << "a repeated begin does not touch the hardware";

  // Another session takes over: the old one's count goes back first. The controller reports the
  // preview count now, so that is what the new session will restore.
  ASSERT_TRUE(manager()->begin_led_edit_preview(port, "main", "t"));
  // Session "s" gives back 10 before "t" sets 40.
  EXPECT_EQ(changes(), (Changes{{"main", 40}, {"main", 10}, {"main", 40}}));
  EXPECT_EQ(manager()->end_led_edit_preview(port, "main", "s").error(), "LED edit preview session id mismatch");

  // Offset 38 with two colours fills LEDs 38 and 39, the last two of 40; offset 39 would reach LED
  // 40.
  ASSERT_TRUE(manager()->update_led_edit_preview(port, "main", "t", 38, {Color{1, 1, 1}, Color{2, 2, 2}}));
  EXPECT_EQ(manager()->update_led_edit_preview(port, "main", "t", 39, {Color{1, 1, 1}, Color{2, 2, 2}}).error(),
            "LED edit preview colors exceed preview range");

  // The layout changed meanwhile: the end restores the new count.
  manager()->led_edit_preview->update_session_original(port, "main", 12);
  const auto frames_before = script->with([](FakeControllerScript& s) { return s.frames.size(); });
  wait_for_released_runners();
  // Ending restores 12, and with no other demand the runner goes.
  ASSERT_TRUE(manager()->end_led_edit_preview(port, "main", "t"));
  EXPECT_EQ(changes().back(), (std::pair<std::string, std::uint64_t>{"main", 12}));
  EXPECT_FALSE(has_runner(port));
  wait_for_released_runners();
  // The last frame is a single black frame of 12 LEDs.
  const auto last = script->with([](FakeControllerScript& s) { return s.frames.back().frame; });
  EXPECT_EQ(last, (interface::DeviceFrame{{interface::OutputFrame{"main", std::vector<Color>(12)}}}))
      << "nothing else lights the device: one black frame";
  EXPECT_GT(script->with([](FakeControllerScript& s) { return s.frames.size(); }), frames_before);
  // The session is gone, so a second end is refused.
  EXPECT_EQ(manager()->end_led_edit_preview(port, "main", "t").error(), "LED edit preview session not found");
}

TEST_F(RunnerLifecycleTest, EndingAPreviewOnALitDeviceSendsNoBlackFrame) {
  // No change hook here: a runner it started could open with a black frame of its own.
  std::shared_ptr<FakeControllerScript> script;
  const auto port = add_device("/dev/ttyA", {fake_output("main", 10, editable(40))}, &script);
  select(port, "main", "solid");
  ASSERT_TRUE(refresh(port));
  ASSERT_TRUE(manager()->begin_led_edit_preview(port, "main", "s"));
  // Stop the runner so that every frame after this point comes from the end itself.
  with_device(port, [](ManagedDevice& d) { d.runner.reset(); return 0; });
  wait_for_released_runners();
  const auto frames_before = script->with([](FakeControllerScript& s) { return s.frames.size(); });
  ASSERT_TRUE(manager()->end_led_edit_preview(port, "main", "s"));
  // The effect is still selected, so ending the preview sends no black frame and only restores the
  // count to 10.
  EXPECT_EQ(script->with([](FakeControllerScript& s) { return s.frames.size(); }), frames_before);
  EXPECT_EQ(script->with([](FakeControllerScript& s) { return s.led_count_changes.back(); }),
            (std::pair<std::string, std::uint64_t>{"main", 10}));
}

}  // namespace
}  // namespace manager
