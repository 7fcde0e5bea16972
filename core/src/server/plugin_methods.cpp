// The plug-in group of the method table: listing, directories, enabling, reset, delete, package
// import and install, rescans, and messages to an extension's page. The administration does the
// work; these handlers read parameters and pass results through.

#include "server/method_areas.h"

#include <string>
#include <vector>

#include <fmt/format.h>

#include "catalog/dirs.h"
#include "extension/extension_manager.h"
#include "plugin/import_package.h"
#include "plugin/plugin.h"
#include "plugin_admin/admin.h"
#include "plugin_admin/file_operations.h"
#include "record/record.h"
#include "server/os_open.h"
#include "server/params.h"
#include "server/state.h"
#include "util/base64.h"
#include "util/utf8.h"

namespace server {
namespace {

using nlohmann::json;

// Built fresh for each call from the shared state; the extension manager is held only weakly and
// left empty when the state has none, and simple_mode copies plugin_mode.
plugin::admin::PluginAdminContext plugin_admin_context(const ServerState& state) {
  plugin::admin::PluginAdminContext context;
  context.lighting = state.manager;
  context.broadcaster = state.broadcaster;
  context.startup = state.startup_status;
  if (state.extension_manager) context.extension_manager = std::weak_ptr(state.extension_manager);
  context.simple_mode = state.plugin_mode;
  return context;
}

// "pluginIds": absent gives no ids; anything but an array of texts fails.
std::expected<std::vector<std::string>, std::string> plugin_ids_param(const json& params) {
  // A present null is not treated as absent: like any other value it goes to the converter, whose
  // error text follows "Invalid pluginIds: ".
  const auto* value = present_param(params, "pluginIds");
  if (value == nullptr) return std::vector<std::string>{};
  auto ids = record::from_value<std::vector<std::string>>(*value);
  if (!ids) return std::unexpected(fmt::format("Invalid pluginIds: {}", ids.error()));
  return std::move(*ids);
}

// The enable methods' "enabled": true unless it is JSON false.
bool enabled_param(const json& params) {
  const auto* value = present_param(params, "enabled");
  // Absent, null, "false" and 0 all read as true, unlike flag_param, which defaults to false.
  return value == nullptr || !value->is_boolean() || value->get<bool>();
}

// Turns a void success into the JSON null reply and passes an error text on unchanged.
MethodResult done(std::expected<void, std::string> result) {
  if (!result) return std::unexpected(std::move(result.error()));
  return nullptr;
}

MethodResult get_plugins(const ServerState& state, const json&) {
  return record::to_value(plugin::plugin_response(state.manager->config_dir));
}

MethodResult get_plugin_dir(const ServerState& state, const json&) {
  // The native path goes through utf8_lossy to become the reply's JSON string.
  return util::utf8_lossy(plugin::catalog::PluginDirs::resolve(state.manager->config_dir).plugins.native());
}

MethodResult open_plugin_dir(const ServerState& state, const json& params) {
  // pluginId is optional here: when it is absent or not text, none is passed and the
  // administration picks the directory.
  auto dir = plugin::admin::plugin_dir(plugin_admin_context(state), optional_str_param(params, "pluginId"));
  return done(os_open::create_and_open_directory(dir, "Failed to create plugin dir: "));
}

MethodResult open_plugin_data_dir(const ServerState& state, const json& params) {
  // Unlike open_plugin_dir, the data directory needs a plugin id, so a bad one fails before
  // anything is created.
  auto id = str_param(params, "pluginId");
  if (!id) return std::unexpected(id.error());
  auto dir = plugin::admin::plugin_data_dir(plugin_admin_context(state), *id);
  return done(os_open::create_and_open_directory(dir, "Failed to create data dir: "));
}

MethodResult refresh_plugins(const ServerState& state, const json&) {
  return done(plugin::admin::refresh_plugins(plugin_admin_context(state)));
}

using SetEnabled = std::expected<void, std::string> (*)(const plugin::admin::PluginAdminContext&,
                                                         const std::vector<std::string>&, bool);

// MethodHandler is a plain function pointer and cannot capture, so each setter is bound as a
// template argument, giving one handler function per table entry.
template <SetEnabled set_enabled>
MethodResult set_plugins_enabled(const ServerState& state, const json& params) {
  auto ids = plugin_ids_param(params);
  if (!ids) return std::unexpected(ids.error());
  // The ids are checked first; without pluginIds an empty list is still passed to the setter.
  return done(set_enabled(plugin_admin_context(state), *ids, enabled_param(params)));
}

MethodResult reset_plugin(const ServerState& state, const json& params) {
  auto id = str_param(params, "pluginId");
  if (!id) return std::unexpected(id.error());
  // Data is kept unless resetData is JSON true; delete_plugin below treats deleteData the same
  // way.
  return done(plugin::admin::reset_plugin(plugin_admin_context(state), *id, flag_param(params, "resetData")));
}

MethodResult delete_plugin(const ServerState& state, const json& params) {
  auto id = str_param(params, "pluginId");
  if (!id) return std::unexpected(id.error());
  return done(plugin::admin::delete_plugin(plugin_admin_context(state), *id, flag_param(params, "deleteData")));
}

MethodResult import_plugin_package(const ServerState& state, const json& params) {
  // Refused before any parameter is read or any data decoded.
  if (state.plugin_mode) {
    return std::unexpected(std::string("Plugin package import is disabled in simple mode."));
  }
  auto file_name = str_param(params, "fileName");
  if (!file_name) return std::unexpected(file_name.error());
  auto data = str_param(params, "data");
  if (!data) return std::unexpected(data.error());
  auto bytes = base64::decode(*data);
  // A bad payload fails here, before a session is started, with the decoder's text after "Invalid
  // base64 data: ".
  if (!bytes) return std::unexpected(fmt::format("Invalid base64 data: {}", bytes.error()));

  // The file name only names the package for display; it never becomes a path.
  auto session = plugin::import_package::start_package_import_session(*file_name, *bytes);
  if (!session) return std::unexpected(session.error());
  json plugins = json::array();
  for (const auto& scanned : session->plugins) plugins.push_back(scanned.to_json());
  // The reply lists the scanned plugins together with the session id that install_plugins and
  // cancel_plugin_import take back.
  return json{{"plugins", std::move(plugins)}, {"sessionId", session->session_id}, {"sourceName", session->source_name}};
}

MethodResult cancel_plugin_import(const ServerState&, const json& params) {
  auto id = str_param(params, "sessionId");
  if (!id) return std::unexpected(id.error());
  plugin::import_package::cancel_session(*id);
  // The reply is null without checking whether the id named a session.
  return nullptr;
}

MethodResult install_plugins(const ServerState& state, const json& params) {
  auto session = str_param(params, "sessionId");
  if (!session) return std::unexpected(session.error());
  auto ids = plugin_ids_param(params);
  if (!ids) return std::unexpected(ids.error());
  // The administration's result becomes the reply as it stands, with no done() mapping.
  return plugin::admin::install_plugins(plugin_admin_context(state), *session, *ids);
}

MethodResult ext_page_send(const ServerState& state, const json& params) {
  auto id = str_param(params, "extId");
  if (!id) return std::unexpected(id.error());
  const auto* data = present_param(params, "data");
  // With no extension manager the message is dropped and the reply is still null; an absent data
  // member is sent as JSON null.
  if (state.extension_manager) state.extension_manager->send_page_message(*id, data != nullptr ? *data : json());
  return nullptr;
}

// Names must not clash with other areas, because the service table keeps only the first entry it
// meets for a name.
constexpr MethodEntry PLUGIN_METHODS[] = {
    {"get_plugins", get_plugins},
    {"get_plugin_dir", get_plugin_dir},
    {"open_plugin_dir", open_plugin_dir},
    {"open_plugin_data_dir", open_plugin_data_dir},
    {"refresh_plugins", refresh_plugins},
    {"set_controller_plugins_enabled", set_plugins_enabled<plugin::admin::set_controller_plugins_enabled>},
    {"set_effect_plugins_enabled", set_plugins_enabled<plugin::admin::set_effect_plugins_enabled>},
    {"set_extension_plugins_enabled", set_plugins_enabled<plugin::admin::set_extension_plugins_enabled>},
    {"reset_plugin", reset_plugin},
    {"delete_plugin", delete_plugin},
    {"import_plugin_package", import_plugin_package},
    {"cancel_plugin_import", cancel_plugin_import},
    {"install_plugins", install_plugins},
    {"ext_page_send", ext_page_send},
};

}  // namespace

// The span views a static array, so it stays valid for the whole program.
std::span<const MethodEntry> dispatch_plugin_methods() { return PLUGIN_METHODS; }

}  // namespace server
