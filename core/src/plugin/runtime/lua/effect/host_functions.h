#pragma once

// The functions a Lua effect script reaches through the globals `print`, `host`, and, by
// permission, `screen`, `audio` and `media`.

#include <lua.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "plugin/host/effect/effect_host.h"
#include "plugin/runtime/lua/effect/lua_effect.h"

namespace lua_effect {

// What the capture functions share with their effect.
struct CaptureStates {
  std::string plugin_id;
  host::effect::EffectHostEnv env;
  std::optional<ScreenRuntime> screen;
  std::shared_ptr<AudioState> audio;
  std::shared_ptr<AlbumArtPixels> album_art_pixels;
};

// Sets the globals `print` and `host`, and `screen`, `audio` and `media` for the states present.
std::expected<void, std::string> install_host_functions(lua_State* state, CaptureStates states) noexcept;

}  // namespace lua_effect
