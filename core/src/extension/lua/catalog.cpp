// The group "catalog": the effects, the parameters of one effect, the displays and the audio input
// devices, as the user interface lists them; then the three plug-in enable functions.

#include <utility>

#include "extension/lua/groups.h"
#include "extension/lua/plugin_admin.h"
#include "extension/lua/readers.h"
#include "extension/operations/catalog.h"

namespace lua_extension {

namespace {

lua::Outcome get_effects(lua_State*) noexcept { return json_response(extension_ops::list_effects()); }

lua::Outcome get_effect_params(lua_State*, lua::Text effect_id) noexcept {
  return json_response(extension_ops::effect_params(effect_id.value));
}

lua::Outcome get_displays(lua_State*) noexcept {
  auto displays = extension_ops::list_displays();
  if (!displays) return std::unexpected(std::move(displays.error()));
  return json_response(std::move(*displays));
}

lua::Outcome get_audio_devices(lua_State*) noexcept { return json_response(extension_ops::list_audio_devices()); }

}  // namespace

std::expected<void, std::string> register_catalog(const Installer& ext) {
  auto installed = ext.functions({
      {"get_effects", lua::function<&get_effects>()},
      {"get_effect_params", lua::function<&get_effect_params>()},
      {"get_displays", lua::function<&get_displays>()},
      {"get_audio_devices", lua::function<&get_audio_devices>()},
  });
  if (!installed) return installed;
  return register_plugins_enabled(ext);
}

}  // namespace lua_extension
