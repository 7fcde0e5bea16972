// The settings functions of the base group: start-up progress, global shortcuts, telemetry flag,
// language and the capture sampling limits, in their fixed order.

#include <utility>

#include "extension/lua/groups.h"
#include "extension/lua/readers.h"
#include "extension/operations/basics.h"
#include "extension/operations/persist.h"
#include "extension/operations/settings.h"
#include "logging/logging.h"
#include "plugin/runtime/lua/value.h"

namespace lua_extension {

namespace {

lua::Outcome get_startup_status(lua_State* state) noexcept {
  auto status = extension_ops::startup_status(api_context(state).startup);
  if (!status) return std::unexpected(std::move(status.error()));
  return to_lua_response(*status);
}

lua::Outcome get_shortcuts_config(lua_State* state) noexcept {
  return to_lua_response(extension_ops::shortcuts_snapshot(api_context(state).shortcuts));
}

// Puts the bindings in force, then rewrites only the bindings of "core.json"; a failed write is
// logged and not reported.
lua::Outcome set_shortcuts_config(lua_State* state, lua::Any config) noexcept {
  auto json = value::lua_value_to_json(state, config.index);
  if (!json) return std::unexpected(std::move(json.error()));
  auto read = extension_ops::read_shortcuts_config(*json);
  if (!read) return std::unexpected(std::move(read.error()));
  const auto& context = api_context(state);
  auto applied = extension_ops::apply_shortcuts_config(context.shortcuts, *read);
  if (!applied) return std::unexpected(std::move(applied.error()));
  if (context.lighting) {
    if (auto saved = extension_ops::save_shortcut_bindings(context.lighting->config_dir, *applied); !saved) {
      logging::warn(extension_ops::LOG_TARGET, "failed to save shortcuts config from Lua extension",
                    {{"err", saved.error()}});
    }
  }
  return to_lua_response(*applied);
}

lua::Outcome get_telemetry_enabled(lua_State*) noexcept { return lua::results(extension_ops::telemetry_enabled()); }

lua::Outcome set_locale(lua_State* state, lua::Text locale) noexcept {
  if (auto sent = extension_ops::set_locale(api_context(state).broadcaster, locale.value); !sent) {
    return std::unexpected(std::move(sent.error()));
  }
  return lua::results();
}

// The save of the Lua form after a capture setting: the file's shortcut bindings stay.
void save_core_settings(lua_State* state) {
  const auto& lighting = api_context(state).lighting;
  if (lighting) extension_ops::save_core_settings(*lighting, extension_ops::Binding::Lua);
}

lua::Outcome get_capture_config(lua_State*) noexcept { return json_response(extension_ops::capture_config_json()); }

lua::Outcome get_capture_max_pixels(lua_State*) noexcept {
  return lua::results(static_cast<lua_Integer>(extension_ops::capture_max_pixels()));
}

lua::Outcome set_capture_max_pixels(lua_State* state, lua::U32 pixels) noexcept {
  if (auto stored = extension_ops::store_capture_max_pixels(pixels.value); !stored) {
    return std::unexpected(std::move(stored.error()));
  }
  save_core_settings(state);
  return json_response(extension_ops::capture_config_json());
}

lua::Outcome get_capture_fps(lua_State*) noexcept {
  return lua::results(static_cast<lua_Integer>(extension_ops::capture_fps()));
}

lua::Outcome set_capture_fps(lua_State* state, lua::U8 fps) noexcept {
  if (auto stored = extension_ops::store_capture_fps(fps.value); !stored) return std::unexpected(std::move(stored.error()));
  save_core_settings(state);
  return json_response(extension_ops::capture_config_json());
}

lua::Outcome get_capture_method(lua_State*) noexcept {
  return lua::results(std::string(extension_ops::capture_method_name()));
}

// The platform has one method: a known name selects it, so nothing is stored, but the core
// settings are saved as after every capture setting, locked sampling or not.
lua::Outcome set_capture_method(lua_State* state, lua::Text method) noexcept {
  if (!extension_ops::is_known_capture_method(method.value)) return std::unexpected(std::string("unknown capture method"));
  save_core_settings(state);
  return json_response(extension_ops::capture_config_json());
}

}  // namespace

std::expected<void, std::string> register_settings(const Installer& ext) {
  return ext.functions({
      {"get_startup_status", lua::function<&get_startup_status>()},
      {"get_shortcuts_config", lua::function<&get_shortcuts_config>()},
      {"set_shortcuts_config", lua::function<&set_shortcuts_config>()},
      {"get_telemetry_enabled", lua::function<&get_telemetry_enabled>()},
      {"set_locale", lua::function<&set_locale>()},
      {"get_capture_config", lua::function<&get_capture_config>()},
      {"get_capture_max_pixels", lua::function<&get_capture_max_pixels>()},
      {"set_capture_max_pixels", lua::function<&set_capture_max_pixels>()},
      {"get_capture_fps", lua::function<&get_capture_fps>()},
      {"set_capture_fps", lua::function<&set_capture_fps>()},
      {"get_capture_method", lua::function<&get_capture_method>()},
      {"set_capture_method", lua::function<&set_capture_method>()},
  });
}

}  // namespace lua_extension
