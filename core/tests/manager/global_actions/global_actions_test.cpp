/*
 * Tests the manager's global shortcut actions, toggling all lights and stepping every device's
 * brightness, against a temporary profile of fake controllers. The fixture adds devices through
 * TempProfile and reshapes each stored configuration with a callback. It measures effects by
 * counting "devices-changed" events on a recording broadcaster and regular files under the
 * profile's devices directory. Each test can then check the new values and also whether a change
 * was announced and saved.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "kit/fake_controller.h"
#include "kit/recording_broadcaster.h"
#include "kit/temp_profile.h"
#include "manager/global_actions/global_actions.h"

namespace {

using api::dto::ShortcutAction;
using interface::test_support::FakeController;
using interface::test_support::fake_output;

class GlobalActionsTest : public ::testing::Test {
 protected:
  // Registers the two effects that select() and the brightness test refer to by name.
  GlobalActionsTest() { profile.catalog->add("Rainbow").add("Plasma"); }
  // A device with the given outputs; its configuration is then shaped by `shape`.
  std::string add(const std::string& path, std::vector<interface::OutputPortDefinition> outputs,
                  const std::function<void(config::DeviceConfig&)>& shape = {}) {
    // Controller port, path and serial all derive from `path`, so calls with different paths add
    // distinct devices.
    auto c = std::make_unique<FakeController>();
    c->port = path + "#c";
    c->path = path;
    c->serial_text = path;
    c->output_defs = std::move(outputs);
    const std::string port = profile.add_device(std::move(c));
    // An empty `shape` leaves the default configuration as added.
    if (shape) profile.configure(port, shape);
    return port;
  }

  void select(state::ModeConfig& mode, const std::string& effect) {
    // Asserts so that a name the catalog does not know fails the test during setup.
    ASSERT_TRUE(mode.set_effect(*profile.catalog, effect, state::Clock::now()));
  }

  std::size_t devices_changed() {
    // The count is cumulative over the fixture's life, so tests compare differences.
    const auto names = events->names();
    return static_cast<std::size_t>(std::count(names.begin(), names.end(), "devices-changed"));
  }
  std::size_t saved_files() {
    const auto dir = profile.profile() / "devices";
    // No devices directory yet means nothing has been saved.
    if (!std::filesystem::exists(dir)) return 0;
    std::size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) files += entry.is_regular_file() ? 1 : 0;
    return files;
  }

  test_support::TempProfile profile;
  std::shared_ptr<event::test_support::RecordingBroadcaster> events =
      std::make_shared<event::test_support::RecordingBroadcaster>();
};

// Editable with 1 to 100 LEDs; the toggle cases show segments count only on such outputs.
const interface::OutputCapabilities editable{true, 1, 100, std::nullopt};

config::SegmentConfig segment(std::string id, std::uint64_t leds, bool off) {
  config::SegmentConfig s;
  s.id = std::move(id);
  s.leds_count = leds;
  s.power.off = off;
  return s;
}

// Switches off the device, every output and every segment, leaving nothing lit at any level.
void power_off_all(config::DeviceConfig& c) {
  c.power.off = true;
  for (auto& o : c.outputs) {
    o.power.off = true;
    for (auto& s : o.segments) s.power.off = true;
  }
}

// A device without outputs is judged by its own flag. With outputs, the device flag is ignored. An
// editable output whose segments cover all its LEDs (4+6 of 10) is judged by its segments. A
// partly divided output (4 of 10) or a non-editable one is judged by its own flag.
TEST_F(GlobalActionsTest, ToggleSwitchesOffWhenAnythingIsLit) {
  struct Case {
    std::string name;
    std::vector<interface::OutputPortDefinition> outputs;
    std::function<void(config::DeviceConfig&)> shape;
    bool turns_off;
  };
  const std::vector<Case> cases = {
      {"a device without outputs that is on", {}, [](config::DeviceConfig& c) { c.power.off = false; }, true},
      {"a device without outputs that is off", {}, [](config::DeviceConfig& c) { c.power.off = true; }, false},
      {"every output off, the device's own flag on", {fake_output("a", 10), fake_output("b", 10)},
       [](config::DeviceConfig& c) {
         power_off_all(c);
         c.power.off = false;
       },
       false},
      {"one output on", {fake_output("a", 10), fake_output("b", 10)},
       [](config::DeviceConfig& c) {
         power_off_all(c);
         c.outputs[1].power.off = false;
       },
       true},
      {"a fully divided output: one segment on, the output off", {fake_output("a", 10, editable)},
       [](config::DeviceConfig& c) {
         c.outputs[0].segments = {segment("s1", 4, true), segment("s2", 6, false)};
         c.outputs[0].power.off = true;
       },
       true},
      {"a fully divided output: every segment off, the output on", {fake_output("a", 10, editable)},
       [](config::DeviceConfig& c) {
         c.outputs[0].segments = {segment("s1", 4, true), segment("s2", 6, true)};
         c.outputs[0].power.off = false;
       },
       false},
      {"a partly divided output counts its own flag", {fake_output("a", 10, editable)},
       [](config::DeviceConfig& c) {
         c.outputs[0].segments = {segment("s1", 4, false)};
         c.outputs[0].power.off = true;
       },
       false},
      {"segments of an output that is not editable count for nothing", {fake_output("a", 10)},
       [](config::DeviceConfig& c) {
         c.outputs[0].segments = {segment("s1", 10, false)};
         c.outputs[0].power.off = true;
       },
       false},
  };
  EXPECT_TRUE(manager::toggle_all_lights_turns_off(*profile.manager())) << "no devices: off";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)profile.manager()->devices->with_lock([](manager::DeviceTable& table) { table.clear(); });
    // A dark second device never changes the decision.
    add("/dev/dark", {fake_output("x", 5)}, power_off_all);
    // The table was cleared first, so each case sees only the dark device and this one.
    add("/dev/case", c.outputs, c.shape);
    EXPECT_EQ(manager::toggle_all_lights_turns_off(*profile.manager()), c.turns_off);
  }
}

TEST_F(GlobalActionsTest, ToggleWithEverythingOffSwitchesEverythingOn) {
  const auto a = add("/dev/a", {fake_output("x", 5)}, power_off_all);
  const auto b = add("/dev/b", {fake_output("y", 5)}, power_off_all);
  // With everything off the toggle switches both devices on, sending a single devices-changed for
  // the whole action.
  ASSERT_TRUE(manager::execute_shortcut_action(*profile.manager(), ShortcutAction::ToggleAllLights, events));
  for (const auto& port : {a, b}) {
    // configure returns the callback's result, used here to read the output's flag.
    EXPECT_FALSE(profile.configure(port, [](config::DeviceConfig& c) { return c.outputs[0].power.off; })) << port;
  }
  EXPECT_EQ(devices_changed(), 1u);

  // Now something is lit, so the same action switches everything off.
  ASSERT_TRUE(manager::execute_shortcut_action(*profile.manager(), ShortcutAction::ToggleAllLights, events));
  for (const auto& port : {a, b}) {
    EXPECT_TRUE(profile.configure(port, [](config::DeviceConfig& c) { return c.outputs[0].power.off; })) << port;
  }
}

TEST_F(GlobalActionsTest, BrightnessStepsExplicitKnownScopesAndSavesOnlyOnChange) {
  // Output "own" selects a known effect; "follows" does not; "gone" selects an effect whose
  // plug-in is then disabled. Segment s1 of "follows" selects a known effect of its own.
  const auto port = add("/dev/a", {fake_output("own", 10), fake_output("follows", 10, editable), fake_output("gone", 10)},
                        [&](config::DeviceConfig& c) {
                          c.brightness = 97;
                          for (auto& o : c.outputs) o.brightness = 50;
                          select(c.output_mut("own")->mode, "Rainbow");
                          c.output_mut("follows")->mode = {};
                          c.output_mut("follows")->segments = {segment("s1", 4, false), segment("s2", 6, false)};
                          c.output_mut("follows")->segments[0].brightness = 3;
                          c.output_mut("follows")->segments[1].brightness = 40;
                          select(c.output_mut("follows")->segments[0].mode, "Plasma");
                          select(c.output_mut("gone")->mode, "Plasma");
                          c.output_mut("own")->segments = {};
                        });
  // Disabled after configuration, so at step time Plasma is selected but unknown.
  profile.catalog->disable("Plasma");
  // Plasma is gone now: the segment and "gone" follow their parents for the step.
  struct Step {
    ShortcutAction action;
    std::vector<int> expected;  // device, own, follows, gone, s1, s2
    bool changed;
  };
  auto values = [&] {
    return profile.configure(port, [](config::DeviceConfig& c) {
      return std::vector<int>{c.brightness, c.output("own")->brightness, c.output("follows")->brightness,
                              c.output("gone")->brightness, c.output("follows")->segments[0].brightness,
                              c.output("follows")->segments[1].brightness};
    });
  };
  // Each step clamps the device from 97 to 100 and raises "own" by 5. The other outputs and
  // segments are left unchanged. The second step still changes "own" from 55 to 60, so it still
  // announces.
  const std::vector<Step> steps = {
      {ShortcutAction::IncreaseAllBrightness, {100, 55, 50, 50, 3, 40}, true},
      {ShortcutAction::IncreaseAllBrightness, {100, 60, 50, 50, 3, 40}, true},
  };
  for (const auto& step : steps) {
    const auto before = devices_changed();
    ASSERT_TRUE(manager::execute_shortcut_action(*profile.manager(), step.action, events));
    EXPECT_EQ(values(), step.expected);
    EXPECT_EQ(devices_changed() - before, step.changed ? 1u : 0u);
  }
  // Both steps touched the same device, so one device file exists.
  EXPECT_EQ(saved_files(), 1u);
}

TEST_F(GlobalActionsTest, BrightnessClampsAndANoOpStepSavesAndSendsNothing) {
  struct Case {
    int start;
    int step;
    int expected;
    bool changed;
  };
  // Results are clamped to 0..100: 98+5 gives 100, and 3-5 gives 0. Starting at a bound and
  // stepping outward changes nothing.
  const std::vector<Case> cases = {
      {97, 5, 100, true}, {100, 5, 100, false}, {98, 5, 100, true}, {3, -5, 0, true}, {0, -5, 0, false}, {50, -5, 45, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.start << " by " << c.step);
    (void)profile.manager()->devices->with_lock([](manager::DeviceTable& table) { table.clear(); });
    // Removing saved files makes saved_files count only this case's save.
    std::filesystem::remove_all(profile.profile() / "devices");
    const auto port = add("/dev/b", {}, [&](config::DeviceConfig& cfg) { cfg.brightness = static_cast<std::uint8_t>(c.start); });
    const auto before = devices_changed();
    // Returns the ports whose brightness changed; empty when the clamp left the value as it was.
    const auto changed = manager::adjust_all_devices_brightness_and_persist(*profile.manager(), c.step, events);
    EXPECT_EQ(profile.configure(port, [](config::DeviceConfig& cfg) { return int{cfg.brightness}; }), c.expected);
    EXPECT_EQ(changed, c.changed ? std::vector<std::string>{port} : std::vector<std::string>{});
    EXPECT_EQ(devices_changed() - before, c.changed ? 1u : 0u);
    EXPECT_EQ(saved_files(), c.changed ? 1u : 0u);
  }
}

}  // namespace
