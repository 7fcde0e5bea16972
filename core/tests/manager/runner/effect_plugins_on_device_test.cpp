// Effect plug-ins on disk, selected for a device's output, reach the device's controller through the
// real pieces: the plug-in scan, the Lua and native effect runtimes, the effect catalogue, the scope
// operations and the device's render thread. A plug-in whose effect cannot be made is reported in
// the log.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "kit/eventually.h"
#include "kit/build_paths.h"
#include "kit/fake_controller.h"
#include "kit/files.h"
#include "kit/log_fields.h"
#include "kit/plugin_tree.h"
#include "kit/recording_broadcaster.h"
#include "kit/scoped_env.h"
#include "logging/logging.h"
#include "manager/device/device_runner.h"
#include "manager/lighting_manager.h"
#include "manager/operations/effect_power.h"
#include "manager/runner_lifecycle.h"
#include "plugin/plugin.h"
#include "plugin/runtime/lists.h"
#include "plugin/runtime/lua/effect/register.h"
#include "plugin/runtime/native_c/register.h"

namespace manager {
namespace {

using interface::Color;
using interface::test_support::FakeControllerScript;
using interface::test_support::ScriptedController;

constexpr std::string_view CREATE_FAILED = "failed to create segment runtime";

// A profile with the Lua and native effect runtimes; plug-ins are written first, then one device
// with a three-LED output "main" is added, its render thread driven by the scope operations.
class EffectPluginsOnDevice : public ::testing::Test {
 protected:
  EffectPluginsOnDevice() {
    const auto lua = lua_effect::effect_runtime();
    const auto native = native_c::effect_runtime();
    runtimes.effect(lua.runtime, lua.factory).effect(native.runtime, native.factory);
    // The native loader keeps its library copies in a private runtime directory.
    const auto run = profile / "run";
    std::filesystem::create_directories(run);
    std::filesystem::permissions(run, std::filesystem::perms::owner_all);
    env.set("XDG_RUNTIME_DIR", run.string());
  }
  ~EffectPluginsOnDevice() override {
    if (lighting) (void)lighting->devices->with_lock([](DeviceTable& table) { table.clear(); });
    wait_for_released_runners();
  }

  void lua_plugin(const std::string& id, const std::string& script) {
    const auto dir = test_support::write_plugin(profile / "plugins" / id, test_support::plugin_manifest(id, "effect"));
    test_support::write_file(dir / "main.lua", script);
  }
  void native_plugin(const std::string& id, const std::filesystem::path& library) {
    const auto dir = test_support::write_plugin(
        profile / "plugins" / id,
        test_support::plugin_manifest(id, "effect", "native-c", {{"abi", "corvane-effect-c-v3"}, {"entry", "effect.so"}}));
    std::filesystem::copy_file(library, dir / "effect.so", std::filesystem::copy_options::overwrite_existing);
  }

  // Scans the plug-ins and adds the device.
  void start() {
    ASSERT_TRUE(plugin::init(plugin::resolve_scan_sources(profile.path(), false, std::nullopt)));
    lighting = LightingManager::new_with_paths(profile.path(), profile / "shared");
    auto controller = std::make_unique<ScriptedController>();
    controller->output_defs = {interface::test_support::fake_output("main", 3)};
    script = controller->script;
    auto [candidate, outputs] =
        ControllerCandidate::from_controller(std::move(controller), CandidateOrigin::Inventory, 0).value();
    port = candidate.device_path;
    auto device = ManagedDevice::create(port, std::move(candidate), std::move(outputs), *lighting->catalog);
    ASSERT_TRUE(
        lighting->devices->with_lock([&](DeviceTable& table) { table.insert_or_assign(port, std::move(device)); }));
  }

  std::expected<void, std::string> select(const std::string& effect_id) {
    return set_scope_effect_with_options(*lighting, port, "main", std::nullopt, effect_id, broadcaster);
  }

  std::size_t frame_count() { return script->with([](FakeControllerScript& s) { return s.frames.size(); }); }
  // The colours of "main" in the frame `later` frames from now.
  std::vector<Color> colours_after(std::size_t later) {
    const auto frame = script->wait_for_frame(frame_count() + later);
    if (!frame || frame->frame.outputs.size() != 1) return {};
    return frame->frame.outputs[0].colors;
  }
  bool shows(const std::vector<Color>& colours) {
    return test_support::eventually([&] { return colours_after(1) == colours; });
  }

  test_support::CleanPluginState clean;
  plugin::runtime::ScopedRuntimes runtimes;
  kit::ScopedEnv env;
  test_support::TempDir profile;
  std::shared_ptr<LightingManager> lighting;
  std::shared_ptr<FakeControllerScript> script;
  std::string port;
  std::shared_ptr<event::test_support::RecordingBroadcaster> broadcaster =
      std::make_shared<event::test_support::RecordingBroadcaster>();
};

const std::string AMBER_SCRIPT = R"(
  return { on_tick = function(t, buf) for i = 1, buf:len() do buf:set(i, 200, 10 * i, 30) end end }
)";
const std::vector<Color> AMBER{{200, 10, 30}, {200, 20, 30}, {200, 30, 30}};

class LuaEffectOnDevice : public EffectPluginsOnDevice {};

TEST_F(LuaEffectOnDevice, ItsColoursReachTheController) {
  lua_plugin("amber", AMBER_SCRIPT);
  start();
  ASSERT_TRUE(select("amber"));
  EXPECT_TRUE(shows(AMBER)) << "the controller never showed the effect's colours";
}

// The selection is accepted and kept, and the target goes on showing what it showed: black for a
// first effect, the running effect for a switch. The maker's error is logged once per request,
// unchanged, and again when the request changes (a new selection of the same effect).
TEST_F(EffectPluginsOnDevice, AnEffectThatCannotBeMadeIsLoggedOncePerRequest) {
  struct Plugin {
    const char* id;
    const char* script;  // none: the native test plug-in whose create fails
    const char* error;   // part of the maker's error
  };
  const Plugin plugins[] = {
      {"init_error", "return { on_init = function() error('init boom') end }", "main.lua:1: init boom"},
      {"syntax_error", "return {", "main.lua:1:"},
      {"init_not_a_function", "return { on_init = 5 }", "error converting Lua integer to function"},
      {"returns_nothing", "local x = 1", "error converting Lua nil to table"},
      {"native_create_fails", nullptr, "native effect create failed with status -7"},
  };
  for (const bool switching : {false, true}) {
    for (const auto& p : plugins) {
      SCOPED_TRACE(testing::Message() << p.id << (switching ? " replacing a running effect" : " as the first effect"));
      // A fresh profile and device for every case.
      test_support::CleanPluginState::reset();
      std::filesystem::remove_all(profile / "plugins");
      lua_plugin("amber", AMBER_SCRIPT);
      if (p.script) {
        lua_plugin(p.id, p.script);
      } else {
        native_plugin(p.id, test_support::build_path("failing_native_effect"));
      }
      if (lighting) (void)lighting->devices->with_lock([](DeviceTable& table) { table.clear(); });
      wait_for_released_runners();
      start();
      const auto made = lighting->catalog->create_effect(p.id);
      ASSERT_FALSE(made);
      EXPECT_NE(made.error().find(p.error), std::string::npos) << made.error();

      logging::CaptureSink sink(logging::Level::Warn);
      if (switching) {
        ASSERT_TRUE(select("amber"));
        ASSERT_TRUE(shows(AMBER));
      }
      EXPECT_TRUE(select(p.id)) << "the selection is accepted";
      ASSERT_TRUE(test_support::eventually([&] { return !test_support::logged_fields(sink, CREATE_FAILED, "err").empty(); }));
      const auto shown = colours_after(12);
      EXPECT_EQ(shown, switching ? AMBER : std::vector<Color>(3, Color{}));
      EXPECT_EQ(test_support::logged_fields(sink, CREATE_FAILED, "err"), std::vector<std::string>{made.error()});
      for (const auto& [field, value] : {std::pair<std::string, std::string>{"port", port},
                                         {"output_id", "main"},
                                         {"segment_id", "<output>"},
                                         {"effect_id", p.id}}) {
        EXPECT_EQ(test_support::logged_fields(sink, CREATE_FAILED, field), std::vector<std::string>{value}) << field;
      }

      ASSERT_TRUE(select(p.id));
      ASSERT_TRUE(test_support::eventually(
          [&] { return test_support::logged_fields(sink, CREATE_FAILED, "err").size() >= 2; }));
      colours_after(12);
      EXPECT_EQ(test_support::logged_fields(sink, CREATE_FAILED, "effect_id"), (std::vector<std::string>{p.id, p.id}));
      EXPECT_EQ(colours_after(1), shown);
    }
  }
}

}  // namespace
}  // namespace manager
