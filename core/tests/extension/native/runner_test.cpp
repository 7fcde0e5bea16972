// The native extension with a real device runner: the LEDs it locks show its colours over the
// effect's in the controller's frames, and the effect's again once it stopped.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "extension/native/harness.h"
#include "kit/fake_controller.h"
#include "manager/change_hooks.h"
#include "manager/runner_lifecycle.h"

namespace plugin::extension::native {
namespace {

using interface::Color;
using interface::test_support::FakeControllerScript;
using interface::test_support::ScriptedController;
using test_support::ExtensionThread;
using test_support::Services;
using test_support::wrote;

// The check reads the script's recorded frames through with and passes only when the newest
// frame's first output shows expected. No frame, or a frame without outputs, counts as not matched
// yet.
bool latest_frame_is(const std::shared_ptr<FakeControllerScript>& script, const std::vector<Color>& expected) {
  return ::test_support::eventually([&] {
    return script->with([&](FakeControllerScript& s) {
      if (s.frames.empty() || s.frames.back().frame.outputs.empty()) return false;
      return s.frames.back().frame.outputs[0].colors == expected;
    });
  });
}

TEST(NativeExtensionWithRunner, FramesCarryTheLockColoursOverTheEffectsUntilTheExtensionStops) {
  ::test_support::ExtensionFixtureRoot root;
  Services services;
  services.profile.catalog->add("solid");
  // This paint is the effect colour the frames must show on all five LEDs of "main".
  services.profile.catalog->behaviour("solid").paint = {10, 20, 30};
  auto controller = std::make_unique<ScriptedController>();
  controller->path = "/dev/ttyRUN";
  controller->port = "fake:/dev/ttyRUN";
  controller->output_defs = {interface::test_support::fake_output("main", 5)};
  const auto script = controller->script;
  const std::string port = services.profile.add_device(std::move(controller));
  services.profile.configure(port, [&](config::DeviceConfig& config) {
    ASSERT_TRUE(config.output_mut("main")->mode.set_effect(*services.profile.catalog, "solid", state::Clock::now()));
  });
  const auto lighting = services.profile.manager();
  // The lock change callback is installed before the runner is refreshed and is cleared again at
  // the end, before the devices are released.
  manager::init_lock_change_callback(lighting, services.broadcaster);
  ASSERT_TRUE(manager::refresh_device_runtime(*lighting, port, services.broadcaster));
  const Color effect{10, 20, 30};
  ASSERT_TRUE(latest_frame_is(script, {effect, effect, effect, effect, effect}));

  {
    // LED 7 is beyond the output: it stays locked but is never drawn.
    ExtensionThread thread(root.add("ext.runner", {"start lock " + port + " main 1,3,7",
                                                   "start set " + port + " main 1:255:0:0,3:0:0:255,7:1:1:1"}),
                           services);
    // The set call's reported success comes before the frame check. LEDs 1 and 3 then carry the
    // extension's red and blue over the effect colour.
    ASSERT_TRUE(wrote(root, "ext.runner", "set status=0"));
    EXPECT_TRUE(latest_frame_is(script, {effect, {255, 0, 0}, effect, {0, 0, 255}, effect}));
    // Stopping the thread ends the extension. The check after the block expects the effect colour
    // back on all five LEDs.
    thread.stop();
  }
  EXPECT_TRUE(latest_frame_is(script, {effect, effect, effect, effect, effect}));
  services.locks()->set_on_change(nullptr);
  services.profile.release_devices();
}

}  // namespace
}  // namespace plugin::extension::native
