#pragma once

// The Lua effect runtime's record in the effect runtime list.

#include <expected>
#include <string>

#include "plugin/runtime/lists.h"

namespace lua_effect {

// The Lua runtime with the Lua effect factory.
plugin::runtime::EffectRuntimeMetadata effect_runtime();

// Adds effect_runtime() to the list; called once at program entry.
std::expected<void, std::string> register_effect_runtime();

}  // namespace lua_effect
