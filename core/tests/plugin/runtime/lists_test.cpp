/*
 * Tests the runtime lists that map a plugin runtime kind to its effect, controller and extension
 * records. ScopedRuntimes adds records for the length of a scope and takes out only its own when
 * the scope ends, so nested scopes stack and unwind cleanly. The free register functions add
 * records with no scope to undo them, refuse a second record of the same kind, and refuse
 * everything once register_plugin_runtimes has sealed the lists. The first test asserts that the
 * lists start empty, which no longer holds after the second test has registered and sealed, so the
 * two depend on running in this order.
 */
#include "plugin/runtime/lists.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "extension/runtimes/runtimes.h"

namespace {

using plugin::catalog::PluginRuntime;
using plugin::runtime::ScopedRuntimes;

// Effect factory that only returns an error; it fills a record whose factory these tests never
// call.
auto no_effect = [](plugin::catalog::EffectPluginMetadata) -> std::expected<std::unique_ptr<interface::Effect>, std::string> {
  return std::unexpected(std::string("none"));
};

// Sorts a copy so that comparisons do not depend on the order in which the lists report their
// kinds.
std::vector<PluginRuntime> sorted(std::vector<PluginRuntime> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST(RuntimeLists, ScopedRuntimesAddAndRemoveExactlyTheirOwn) {
  ASSERT_TRUE(plugin::effect::supported_runtimes().empty());
  {
    ScopedRuntimes outer;
    // Each call returns the ScopedRuntimes itself so calls can chain; both effect records belong
    // to outer and end with it.
    outer.effect(PluginRuntime::Lua, no_effect).effect(PluginRuntime::NativeC, no_effect);
    EXPECT_EQ(sorted(plugin::effect::supported_runtimes()), (std::vector{PluginRuntime::Lua, PluginRuntime::NativeC}));
    // Only Lua and native-c were added, so a Process lookup finds nothing in any of the three
    // lists.
    EXPECT_EQ(plugin::runtime::find_effect_runtime(PluginRuntime::Process), nullptr);
    EXPECT_EQ(plugin::runtime::find_controller_runtime(PluginRuntime::Process), nullptr);
    EXPECT_EQ(plugin::runtime::find_extension_runtime(PluginRuntime::Process), nullptr);
    {
      // inner adds a controller record while outer's effect records stay in place.
      ScopedRuntimes inner;
      inner.controller(PluginRuntime::Lua, [](const auto&, const auto&) {
        return plugin::runtime::ControllerOutcome{plugin::runtime::ControllerDeclined{}};
      });
      EXPECT_EQ(plugin::runtime::controller_supported_runtimes(), (std::vector{PluginRuntime::Lua}));
    }
    // Leaving inner's scope removes its controller record and leaves outer's two effect records.
    EXPECT_TRUE(plugin::runtime::controller_supported_runtimes().empty());
    EXPECT_EQ(plugin::runtime::effect_runtimes().size(), 2u);
  }
  // Once outer ends, the effect list is back to its starting emptiness.
  EXPECT_TRUE(plugin::runtime::effect_runtimes().empty());
}

TEST(RuntimeLists, RegistrationRefusesADuplicateAndEverythingAfterTheSeal) {
  // Direct registration has no scope, so this record stays for the rest of the process.
  ASSERT_TRUE(plugin::runtime::register_effect_runtime({PluginRuntime::Lua, no_effect}));
  auto twice = plugin::runtime::register_effect_runtime({PluginRuntime::Lua, no_effect});
  // A second record for the same kind is refused, and the error names the kind by its lowercase
  // text.
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error(), "effect runtime 'lua' is already registered");

  // After this call the lists are sealed, and any later registration of any kind fails.
  plugin::register_plugin_runtimes();
  EXPECT_TRUE(plugin::runtime::runtime_lists_sealed());
  auto late = plugin::runtime::register_controller_runtime(
      {PluginRuntime::NativeC, [](const auto&, const auto&) {
         return plugin::runtime::ControllerOutcome{plugin::runtime::ControllerDeclined{}};
       }});
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), "controller runtime 'native-c' registered after start-up");
  // Program entry added the native-c and Lua records next to the one registered above.
  auto effects = plugin::runtime::effect_supported_runtimes();
  std::sort(effects.begin(), effects.end());
  EXPECT_EQ(effects, (std::vector{PluginRuntime::Lua, PluginRuntime::NativeC}));
  auto controllers = plugin::runtime::controller_supported_runtimes();
  std::sort(controllers.begin(), controllers.end());
  EXPECT_EQ(controllers, (std::vector{PluginRuntime::Lua, PluginRuntime::NativeC}));
}

}  // namespace
