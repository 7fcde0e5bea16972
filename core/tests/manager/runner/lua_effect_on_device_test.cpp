// A Lua effect plug-in on disk, selected for a device's output, reaches the device's controller
// through the real pieces: the plug-in scan, the Lua effect runtime, the effect catalogue and the
// device's render thread.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kit/eventually.h"
#include "kit/fake_controller.h"
#include "kit/files.h"
#include "kit/plugin_tree.h"
#include "kit/recording_broadcaster.h"
#include "manager/device/device_runner.h"
#include "manager/lighting_manager.h"
#include "manager/runner_lifecycle.h"
#include "plugin/plugin.h"
#include "plugin/runtime/lists.h"
#include "plugin/runtime/lua/effect/register.h"

namespace manager {
namespace {

using interface::Color;
using interface::test_support::FakeControllerScript;
using interface::test_support::ScriptedController;

TEST(LuaEffectOnDevice, ItsColoursReachTheController) {
  test_support::CleanPluginState clean;
  // The Lua runtime is registered before plugin::init below, so that the scan already has a
  // runtime for the manifest's "lua" kind when it reads "amber".
  plugin::runtime::ScopedRuntimes runtimes;
  const auto lua = lua_effect::effect_runtime();
  runtimes.effect(lua.runtime, lua.factory);

  test_support::TempDir profile;
  const auto dir = test_support::write_plugin(profile / "plugins" / "amber",
                                              test_support::plugin_manifest("amber", "effect", "lua"));
  // Lua indices start at 1, so on a three-LED buffer LED i gets (200, 10 * i, 30): (200, 10, 30),
  // (200, 20, 30), (200, 30, 30), which is the expected vector further down.
  test_support::write_file(dir / "main.lua", R"(
    return { on_tick = function(t, buf) for i = 1, buf:len() do buf:set(i, 200, 10 * i, 30) end end }
  )");
  ASSERT_TRUE(plugin::init(plugin::resolve_scan_sources(profile.path(), false, std::nullopt)));
  auto lighting = LightingManager::new_with_paths(profile.path(), profile / "shared");

  auto controller = std::make_unique<ScriptedController>();
  // Three LEDs on the one output give buf:len() of 3 inside the script.
  controller->output_defs = {interface::test_support::fake_output("main", 3)};
  // The script handle is copied out before the controller is moved away, so the test can still
  // read the frames the controller records.
  const auto script = controller->script;
  auto [candidate, outputs] =
      ControllerCandidate::from_controller(std::move(controller), CandidateOrigin::Inventory, 0).value();
  const std::string port = candidate.device_path;
  auto device = ManagedDevice::create(port, std::move(candidate), std::move(outputs), *lighting->catalog);
  ASSERT_TRUE(device.config->with_lock([&](config::DeviceConfig& config) {
    EXPECT_TRUE(config.output_mut("main")->mode.set_effect(*lighting->catalog, "amber", state::Clock::now()));
  }));
  ASSERT_TRUE(lighting->devices->with_lock([&](DeviceTable& table) { table.insert_or_assign(port, std::move(device)); }));

  auto broadcaster = std::make_shared<event::test_support::RecordingBroadcaster>();
  ASSERT_TRUE(refresh_device_runtime(*lighting, port, broadcaster));
  const std::vector<Color> expected{{200, 10, 30}, {200, 20, 30}, {200, 30, 30}};
  // The render thread runs on its own, so the check is polled; only the newest frame counts, and
  // it must carry exactly one output.
  EXPECT_TRUE(test_support::eventually([&] {
    return script->with([&](FakeControllerScript& s) {
      return !s.frames.empty() && s.frames.back().frame.outputs.size() == 1 &&
             s.frames.back().frame.outputs[0].colors == expected;
    });
  })) << "the controller never showed the effect's colours";

  (void)lighting->devices->with_lock([](DeviceTable& table) { table.clear(); });
  // Clearing the table lets go of the device and its runner; the wait keeps the render thread from
  // outliving the scoped plug-in state and runtimes declared above.
  wait_for_released_runners();
}

}  // namespace
}  // namespace manager
