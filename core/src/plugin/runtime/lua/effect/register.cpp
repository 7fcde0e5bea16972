/*
 * Pairs the Lua runtime tag with a factory that moves a catalog entry's common fields into a
 * LuaEffectSource and builds the effect with a default host environment.
 */
#include "plugin/runtime/lua/effect/register.h"

#include "plugin/runtime/lua/effect/lua_effect.h"

namespace lua_effect {

plugin::runtime::EffectRuntimeMetadata effect_runtime() {
  return {plugin::catalog::PluginRuntime::Lua, [](plugin::catalog::EffectPluginMetadata metadata) {
            auto& common = metadata.common;
            return create_lua_effect({std::move(common.id), std::move(common.name), std::move(common.permissions),
                                      std::move(common.dir), std::move(common.entry)});
          }};
}

std::expected<void, std::string> register_effect_runtime() {
  return plugin::runtime::register_effect_runtime(effect_runtime());
}

}  // namespace lua_effect
