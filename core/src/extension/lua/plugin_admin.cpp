// The Lua forms of the plug-in administration: arguments read here, the work done by the
// binding-neutral operations with the extension as the acting one.

#include "extension/lua/plugin_admin.h"

#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "extension/lua/host_api.h"
#include "extension/lua/readers.h"
#include "extension/operations/basics.h"
#include "extension/operations/plugin_admin.h"
#include "interface/identity.h"

namespace lua_extension {

namespace {

using extension_ops::AdminPluginKind;

// Builds a fresh admin object for each call from the context. The caller is the extension's plugin
// id together with the context's lighting, broadcaster, startup, manager and simple_mode; nothing
// is kept between calls.
extension_ops::ExtensionPluginAdmin admin_of(const ExtensionApiContext& context) {
  return extension_ops::ExtensionPluginAdmin(
      context.plugin_admin, plugin::extension::PluginAdminCaller{context.plugin_id, context.lighting,
                                                                 context.broadcaster, context.startup,
                                                                 context.manager, context.simple_mode});
}

// The sequence part of the id table (up to the first nil), each element a string or a number as its
// text, trimmed, empty ones skipped; order and duplicates stay. Another element type is the
// argument's conversion error. Raw reads: nothing here runs script code.
std::expected<std::vector<std::string>, std::string> plugin_id_list(lua_State* state, lua::Table table,
                                                                    int position) {
  std::vector<std::string> ids;
  // One slot is enough, because each element is popped before the next is read.
  if (!lua_checkstack(state, 1)) return std::unexpected(std::string("stack overflow"));
  for (lua_Integer i = 1;; ++i) {
    // The list stops at the first nil, so {"a", nil, "b"} yields only "a".
    if (lua_rawgeti(state, table.index, i) == LUA_TNIL) {
      lua_pop(state, 1);
      break;
    }
    auto text = lua::text_value(state, -1);
    lua_pop(state, 1);
    // The error names both the argument and the element, for example "bad argument #2 (element 3):
    // ...".
    if (!text) return std::unexpected(fmt::format("bad argument #{} (element {}): {}", position, i, text.error()));
    const auto trimmed = interface::trim_white_space(*text);
    if (!trimmed.empty()) ids.emplace_back(trimmed);
  }
  return ids;
}

// Creates the directory and gives its path text; the system's error text on failure.
lua::Outcome created_dir(std::expected<std::filesystem::path, std::string> dir) {
  // An error resolving the path is passed through before any directory is created.
  if (!dir) return std::unexpected(std::move(dir.error()));
  if (auto made = extension_ops::create_directory(*dir); !made) return std::unexpected(std::move(made.error()));
  // Returns the normalized text of the directory that was just created.
  return lua::results(extension_ops::normalize_path(*dir));
}

// Only reports the path; unlike open_core_config_dir, it creates nothing.
lua::Outcome get_core_config_dir(lua_State* state) noexcept {
  return lua::results(extension_ops::normalize_path(admin_of(api_context(state)).core_config_dir()));
}

lua::Outcome get_plugin_dir(lua_State* state) noexcept {
  const auto admin = admin_of(api_context(state));
  // The plug-ins directory is derived from the core config directory and is not created.
  return lua::results(extension_ops::normalize_path(extension_ops::plugins_dir(admin.core_config_dir())));
}

lua::Outcome open_core_config_dir(lua_State* state) noexcept {
  return created_dir(admin_of(api_context(state)).core_config_dir());
}

// The id is passed unchanged: an empty text is an id, nil is none.
lua::Outcome open_plugin_dir(lua_State* state, std::optional<lua::Text> id) noexcept {
  std::optional<std::string> plugin_id;
  if (id) plugin_id = std::move(id->value);
  return created_dir(admin_of(api_context(state)).plugin_dir(plugin_id));
}

lua::Outcome open_plugin_data_dir(lua_State* state, lua::Text id) noexcept {
  return created_dir(admin_of(api_context(state)).plugin_data_dir(id.value));
}

lua::Outcome get_plugins(lua_State* state) noexcept {
  // The listing is built from the core config directory and returned as a Lua value converted from
  // JSON.
  auto listing = extension_ops::plugins_json(admin_of(api_context(state)).core_config_dir());
  if (!listing) return std::unexpected(std::move(listing.error()));
  return json_response(std::move(*listing));
}

lua::Outcome import_plugin_package(lua_State* state, lua::Text file_name, lua::Text data) noexcept {
  // Simple mode is checked before the package data is handed to the import.
  if (auto allowed = extension_ops::ensure_import_allowed(api_context(state).simple_mode); !allowed) {
    return std::unexpected(std::move(allowed.error()));
  }
  auto reply = extension_ops::import_plugin_package(file_name.value, data.value);
  if (!reply) return std::unexpected(std::move(reply.error()));
  return json_response(std::move(*reply));
}

// Returns no values and reports no error, whatever the session id.
lua::Outcome cancel_plugin_import(lua_State*, lua::Text session_id) noexcept {
  extension_ops::cancel_plugin_import(session_id.value);
  return lua::results();
}

// The ids come from argument 2. An empty or all-blank table still calls install with an empty
// list.
lua::Outcome install_plugins(lua_State* state, lua::Text session_id, lua::Table ids) noexcept {
  auto list = plugin_id_list(state, ids, 2);
  if (!list) return std::unexpected(std::move(list.error()));
  auto installed = admin_of(api_context(state)).install_plugins(session_id.value, *list);
  if (!installed) return std::unexpected(std::move(installed.error()));
  return json_response(std::move(*installed));
}

// delete_data follows Lua truthiness: nil and false mean false, anything else (0 included) means
// true.
lua::Outcome delete_plugin(lua_State* state, lua::Text id, lua::Any delete_data) noexcept {
  return done(admin_of(api_context(state)).delete_plugin(id.value, truthy(state, delete_data)));
}

// reset_data follows the same truthiness as delete_data.
lua::Outcome reset_plugin(lua_State* state, lua::Text id, lua::Any reset_data) noexcept {
  return done(admin_of(api_context(state)).reset_plugin(id.value, truthy(state, reset_data)));
}

lua::Outcome refresh_plugins(lua_State* state) noexcept {
  return done(admin_of(api_context(state)).refresh_plugins());
}

// The kind is fixed per registered name by the template argument. The ids come from argument 1,
// and enabled follows Lua truthiness.
template <AdminPluginKind kind>
lua::Outcome set_plugins_enabled(lua_State* state, lua::Table ids, lua::Any enabled) noexcept {
  auto list = plugin_id_list(state, ids, 1);
  if (!list) return std::unexpected(std::move(list.error()));
  return done(admin_of(api_context(state)).set_plugins_enabled(kind, *list, truthy(state, enabled)));
}

}  // namespace

std::expected<void, std::string> register_plugin_admin(const Installer& ext) {
  return ext.functions({
      {"get_core_config_dir", lua::function<&get_core_config_dir>()},
      {"get_plugin_dir", lua::function<&get_plugin_dir>()},
      {"open_core_config_dir", lua::function<&open_core_config_dir>()},
      {"open_plugin_dir", lua::function<&open_plugin_dir>()},
      {"open_plugin_data_dir", lua::function<&open_plugin_data_dir>()},
      {"get_plugins", lua::function<&get_plugins>()},
      {"import_plugin_package", lua::function<&import_plugin_package>()},
      {"cancel_plugin_import", lua::function<&cancel_plugin_import>()},
      {"install_plugins", lua::function<&install_plugins>()},
      {"delete_plugin", lua::function<&delete_plugin>()},
      {"reset_plugin", lua::function<&reset_plugin>()},
      {"refresh_plugins", lua::function<&refresh_plugins>()},
  });
}

std::expected<void, std::string> register_plugins_enabled(const Installer& ext) {
  return ext.functions({
      {"set_controller_plugins_enabled", lua::function<&set_plugins_enabled<AdminPluginKind::Controller>>()},
      {"set_effect_plugins_enabled", lua::function<&set_plugins_enabled<AdminPluginKind::Effect>>()},
      {"set_extension_plugins_enabled", lua::function<&set_plugins_enabled<AdminPluginKind::Extension>>()},
  });
}

}  // namespace lua_extension
