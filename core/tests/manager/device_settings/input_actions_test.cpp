/*
 * Tests how controller inputs become setting actions. The fixture adds one scripted device whose
 * render thread drains its inputs. Raising an input runs the action chosen by that setting; the
 * power toggle then saves the device file and broadcasts one "devices-changed" event. Direct
 * dispatch calls report each failure as an error text.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "kit/eventually.h"
#include "kit/fake_controller.h"
#include "kit/log_fields.h"
#include "kit/recording_broadcaster.h"
#include "kit/temp_profile.h"
#include "logging/logging.h"
#include "manager/device_settings/actions/input_actions.h"
#include "manager/device_settings/device_settings.h"
#include "manager/runner_lifecycle.h"

namespace manager {
namespace {

using interface::ControllerDeviceConfigParam;
using interface::test_support::FakeControllerScript;
using interface::test_support::ScriptedController;
using interface::test_support::fake_output;

// A device whose button runs the setting "button" (the power toggle) and which declares a number
// "level" too; the device declares settings, so it has a render thread that drains its inputs.
class InputActionsTest : public ::testing::Test {
 protected:
  // Rainbow is added and selected so the device has an effect to render. The script is shared with
  // the controller, so the test can raise inputs and wait for frames after the manager owns it.
  InputActionsTest() {
    profile.catalog->add("Rainbow");
    auto controller = std::make_unique<ScriptedController>();
    controller->path = "/dev/ttyACM0";
    controller->output_defs = {fake_output("main", 4), fake_output("aux", 2)};
    controller->script = script;
    script->settings = {
        ControllerDeviceConfigParam::declare(
            "button", "Button", std::nullopt,
            interface::SelectParamKind{interface::SoftwareActionSet{"device_power"}, nullptr}),
        ControllerDeviceConfigParam::declare("level", "Level", std::nullopt, interface::SliderParamKind{0, 10, 1, 3}),
    };
    port = profile.add_device(std::move(controller));
    profile.configure(port, [&](config::DeviceConfig& c) { ASSERT_TRUE(c.mode.set_effect(*profile.catalog, "Rainbow", state::Clock::now())); });
  }
  LightingManager& m() { return *profile.manager(); }

  // The device table lock is taken first and then the device's config lock; value() unwraps the
  // locked call's result.
  bool power_is_off() {
    return m().devices->with_lock([&](DeviceTable& table) {
      return table.at(port).config->with_lock(
          [](const config::DeviceConfig& c) { return device_settings::device_power_is_off(c); });
    }).value();
  }
  // Each handled toggle adds exactly one such event, so this count tracks completed toggles.
  long devices_changed() const {
    const auto names = events->names();
    return std::count(names.begin(), names.end(), "devices-changed");
  }
  // A save shows up as a non-empty devices directory in the profile.
  bool device_file_saved() const {
    return std::filesystem::exists(profile.profile() / "devices") &&
           !std::filesystem::is_empty(profile.profile() / "devices");
  }

  test_support::TempProfile profile;
  std::shared_ptr<FakeControllerScript> script = std::make_shared<FakeControllerScript>();
  std::string port;
  std::shared_ptr<event::test_support::RecordingBroadcaster> events =
      std::make_shared<event::test_support::RecordingBroadcaster>();
};

TEST_F(InputActionsTest, TheWorkerTogglesTheWholeDeviceSavesAndAnnouncesOnceAndSurvivesAFailingInput) {
  logging::CaptureSink sink(logging::Level::Debug);
  init_controller_input_callback(profile.manager(), events);
  // The first call takes the receiver, so this second call finds none and starts nothing, and the
  // manager then hands out none.
  init_controller_input_callback(profile.manager(), events);  // the receiver is gone: nothing more starts
  EXPECT_FALSE(m().take_controller_input_receiver());
  // The runner starts and renders a frame before any input is raised. No file exists yet, so the
  // later save can only come from the toggle.
  ASSERT_TRUE(refresh_device_runtime(m(), port, events));
  ASSERT_TRUE(script->wait_for_frame(1));
  ASSERT_FALSE(device_file_saved());

  script->raise_input("button");
  // Inputs are handled on a worker, so the event count is polled rather than checked at once.
  ASSERT_TRUE(test_support::eventually([&] { return devices_changed() == 1; }));
  EXPECT_TRUE(power_is_off());
  EXPECT_TRUE(device_file_saved());

  // A number selects no action: logged, and the next input is still handled.
  script->raise_input("level");
  // Raised right after the failing "level" input. Reaching two events proves the worker went on
  // after the failure.
  script->raise_input("button");
  ASSERT_TRUE(test_support::eventually([&] { return devices_changed() == 2; }));
  EXPECT_FALSE(power_is_off());
  EXPECT_EQ(test_support::logged_fields(sink, "failed to dispatch controller input action", "err"),
            (std::vector<std::string>{"Device setting 'level' does not select an action"}));
  // The failed dispatch logged its error but broadcast nothing.
  EXPECT_EQ(devices_changed(), 2);
}

// Errors come from device lookup, then the declared key, then whether the key selects an action.
// Only the toggle case succeeds, which explains the single event.
TEST_F(InputActionsTest, DispatchOutcomes) {
  struct Case {
    std::string name;
    std::string port;
    std::string key;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {"gone device", "/dev/ttyACM9", "button", "Device not found"},
      {"undeclared key", port, "knob", "Unknown device setting 'knob'"},
      {"number setting", port, "level", "Device setting 'level' does not select an action"},
      {"toggle", port, "button", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = dispatch_controller_input(m(), ControllerInputDispatch{c.port, {c.key}}, events);
    if (c.error) {
      EXPECT_EQ(result, std::unexpected(*c.error));
    } else {
      EXPECT_TRUE(result) << result.error();
    }
  }
  EXPECT_EQ(devices_changed(), 1);
  EXPECT_EQ(dispatch_controller_setting_action(m(), port, "device.reboot", events),
            std::unexpected(std::string("Unknown controller software action 'device.reboot'")));
  EXPECT_EQ(dispatch_controller_setting_action(m(), "/dev/ttyACM9", "device.power.toggle", events),
            std::unexpected(std::string("Device not found")));
}

// One output still on makes the press switch everything off; all off, it switches everything on.
TEST_F(InputActionsTest, TheToggleFollowsWhetherTheDeviceCountsAsOff) {
  // With only "main" off, "aux" is still on, so the device is not off and the first press switches
  // everything off.
  profile.configure(port, [](config::DeviceConfig& c) { c.output_mut("main")->power.set_off(true); });
  ASSERT_TRUE(dispatch_controller_setting_action(m(), port, "device.power.toggle", events));
  EXPECT_TRUE(power_is_off());
  ASSERT_TRUE(dispatch_controller_setting_action(m(), port, "device.power.toggle", events));
  EXPECT_FALSE(power_is_off());
  profile.configure(port, [](config::DeviceConfig& c) {
    EXPECT_FALSE(c.output("main")->power.off);
    EXPECT_FALSE(c.output("aux")->power.off);
  });
}

}  // namespace
}  // namespace manager
