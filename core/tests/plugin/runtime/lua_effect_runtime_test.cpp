/*
 * Builds a Lua effect end to end through the plug-in dispatch. It registers the Lua effect
 * runtime, writes main.lua and lib/palette.lua into a temporary plug-in directory, and creates the
 * effect from metadata with create_effect_from_plugin. require('palette') resolves to
 * lib/palette.lua. An entry path that does not exist fails with the system's missing-file text.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "kit/files.h"
#include "plugin/runtime/dispatch.h"
#include "plugin/runtime/lists.h"
#include "plugin/runtime/lua/effect/register.h"

namespace {

using plugin::catalog::PluginRuntime;

TEST(LuaEffectRuntime, ReachedThroughDispatch) {
  // The record that program entry registers, through the test seam.
  plugin::runtime::ScopedRuntimes runtimes;
  const auto record = lua_effect::effect_runtime();
  ASSERT_EQ(record.runtime, PluginRuntime::Lua);
  // Binds the runtime's factory to PluginRuntime::Lua, so dispatch can find it for metadata that
  // names that runtime.
  runtimes.effect(record.runtime, record.factory);

  test_support::TempDir dir;
  test_support::write_file(dir / "main.lua", R"(
    local palette = require('palette')
    return { on_tick = function(t, buf) for i = 1, buf:len() do buf:set(i, palette.red, i, 3 * i) end end }
  )");
  test_support::write_file(dir / "lib/palette.lua", "return { red = 200 }");
  plugin::catalog::EffectPluginMetadata metadata;
  metadata.common.id = "demo.lua_effect";
  metadata.common.name = "Demo";
  metadata.common.runtime = PluginRuntime::Lua;
  metadata.common.language = "lua";
  metadata.common.dir = dir.path();
  metadata.common.entry = dir / "main.lua";

  auto effect = plugin::effect::create_effect_from_plugin(metadata);
  ASSERT_TRUE(effect.has_value()) << effect.error();
  EXPECT_EQ((*effect)->id(), "demo.lua_effect");
  EXPECT_EQ((*effect)->name(), "Demo");
  std::vector<std::uint8_t> frame(6, 0);
  (*effect)->tick({0, 0}, frame);
  // The 6-byte frame holds two pixels. Pixel i gets (palette.red, i, 3i), so pixel 1 is 200, 1, 3
  // and pixel 2 is 200, 2, 6.
  EXPECT_EQ(frame, (std::vector<std::uint8_t>{200, 1, 3, 200, 2, 6}));

  metadata.common.entry = dir / "missing.lua";
  auto failed = plugin::effect::create_effect_from_plugin(metadata);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "No such file or directory");
}

}  // namespace
