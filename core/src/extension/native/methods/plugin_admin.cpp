// The plug-in administration methods of native extensions: listing, package import sessions,
// installation, enabling, delete, reset, refresh and the directories. No permission gates them.
// Paths are replied as their text with invalid UTF-8 replaced; backslashes stay.

#include "extension/operations/plugin_admin.h"

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "extension/native/dispatch/args.h"
#include "extension/native/host.h"
#include "extension/native/methods/areas.h"
#include "interface/identity.h"
#include "util/utf8.h"

namespace plugin::extension::native::methods {

namespace {

using extension_ops::AdminPluginKind;
using nlohmann::json;

// A fresh administration context for each call, the extension acting.
extension_ops::ExtensionPluginAdmin admin_of(const NativeExtensionHost& host) {
  // Builds a new administration object on every call from the host's shared plugin_admin state and
  // a caller made of this extension's id with its lighting, broadcaster, startup, manager and
  // simple-mode state, so no administration state is kept between method calls here.
  return extension_ops::ExtensionPluginAdmin(
      host.plugin_admin,
      PluginAdminCaller{host.metadata.common.id, host.lighting, host.broadcaster, host.startup, host.manager,
                        host.simple_mode});
}

// Converts the platform-native string of the path, not a generic form, so separators stay as the
// platform writes them; the reply is a JSON string.
json path_text(const std::filesystem::path& path) { return util::utf8_lossy(path.native()); }

// Maps a void result to a method reply: the error text passes through unchanged and success
// becomes JSON null.
MethodResult nothing_or(std::expected<void, std::string> done) {
  if (!done) return std::unexpected(std::move(done).error());
  return nullptr;
}

// Creates the directory and replies its path text; "<prefix><system's text>" on failure.
MethodResult created_dir(std::expected<std::filesystem::path, std::string> dir, std::string_view prefix) {
  // A failure to resolve the directory is replied as is, without the prefix; only a failed
  // creation gets the prefix.
  if (!dir) return std::unexpected(std::move(dir).error());
  // The directory is created before its path is replied, so the reply names a directory that
  // create_directory reported as made.
  if (auto made = extension_ops::create_directory(*dir); !made) {
    return std::unexpected(fmt::format("{}{}", prefix, made.error()));
  }
  return path_text(*dir);
}

// "plugin_ids" when it is an array of strings only; otherwise "pluginIds", which must be one. Each
// id trimmed, empty ones dropped.
std::expected<std::vector<std::string>, std::string> plugin_ids_from_request(const json& args) {
  // An empty array counts as all strings and passes.
  const auto all_strings = [](const json& list) {
    for (const auto& item : list) {
      if (!item.is_string()) return false;
    }
    return true;
  };
  // A malformed "plugin_ids" is not an error by itself but falls through to "pluginIds":
  // {"plugin_ids":[1],"pluginIds":["a"]} yields ["a"], while {"plugin_ids":[1]} alone fails with
  // "missing array field 'pluginIds'".
  const json* list = args::member(args, "plugin_ids");
  if (list == nullptr || !list->is_array() || !all_strings(*list)) {
    list = args::member(args, "pluginIds");
    if (list == nullptr || !list->is_array()) return std::unexpected(std::string("missing array field 'pluginIds'"));
    if (!all_strings(*list)) return std::unexpected(std::string("field 'pluginIds' must contain only strings"));
  }
  std::vector<std::string> ids;
  // Example: [" a ", "", "  "] gives ["a"]; an array of only blanks gives an empty list, which is
  // not refused here, and duplicates are kept.
  for (const auto& item : *list) {
    const auto trimmed = interface::trim_white_space(item.get_ref<const std::string&>());
    if (!trimmed.empty()) ids.emplace_back(trimmed);
  }
  return ids;
}

// The snake_case key when present, else the camelCase one; only a JSON boolean counts.
bool flag_any(const json& args, std::string_view snake, std::string_view camel) {
  // A present but non-boolean value is not an error and reads as false, e.g. "delete_data":"yes"
  // gives false even if "deleteData" is true.
  const json* value = args::first_member(args, {snake, camel});
  return value != nullptr && value->is_boolean() && value->get<bool>();
}

// "enabled": its boolean, true when missing or not a boolean.
bool enabled_flag(const json& args) {
  const json* value = args::member(args, "enabled");
  // A request that sends only ids therefore enables them.
  return value == nullptr || !value->is_boolean() || value->get<bool>();
}

MethodResult get_plugins(NativeExtensionHost& host, const json&) {
  // The argument object is ignored; the listing is built from the core configuration directory.
  return extension_ops::plugins_json(admin_of(host).core_config_dir());
}

// The simple-profile refusal comes before any argument is read.
MethodResult import_plugin_package(NativeExtensionHost& host, const json& args) {
  // The refusal's error text from ensure_import_allowed is replied unchanged.
  if (auto allowed = extension_ops::ensure_import_allowed(host.simple_mode); !allowed) {
    return std::unexpected(std::move(allowed).error());
  }
  auto file_name = args::string_field_any(args, "file_name", "fileName");
  if (!file_name) return std::unexpected(std::move(file_name).error());
  // The data text is looked up as "data", then "data_base64", then "dataBase64"; when all three
  // are missing, the reply is the error of the last lookup.
  auto data = args::string_field(args, "data");
  if (!data) data = args::string_field(args, "data_base64");
  if (!data) data = args::string_field(args, "dataBase64");
  if (!data) return std::unexpected(std::move(data).error());
  // The file name and data text go to the operation as read, and its result, success or error, is
  // the reply.
  return extension_ops::import_plugin_package(*file_name, *data);
}

MethodResult cancel_plugin_import(NativeExtensionHost&, const json& args) {
  auto session_id = args::string_field_any(args, "session_id", "sessionId");
  if (!session_id) return std::unexpected(std::move(session_id).error());
  // The operation gives no result here, so the reply is null whenever a session id could be read.
  extension_ops::cancel_plugin_import(*session_id);
  return nullptr;
}

MethodResult install_plugins(NativeExtensionHost& host, const json& args) {
  // The session id is read before the ids, so a missing session id is reported even when the ids
  // are also malformed.
  auto session_id = args::string_field_any(args, "session_id", "sessionId");
  if (!session_id) return std::unexpected(std::move(session_id).error());
  auto ids = plugin_ids_from_request(args);
  if (!ids) return std::unexpected(std::move(ids).error());
  return admin_of(host).install_plugins(*session_id, *ids);
}

MethodResult delete_plugin(NativeExtensionHost& host, const json& args) {
  auto id = args::string_field_any(args, "plugin_id", "pluginId");
  if (!id) return std::unexpected(std::move(id).error());
  // With neither "delete_data" nor "deleteData" set to true, the plugin's data is not asked to be
  // deleted.
  return nothing_or(admin_of(host).delete_plugin(*id, flag_any(args, "delete_data", "deleteData")));
}

MethodResult reset_plugin(NativeExtensionHost& host, const json& args) {
  auto id = args::string_field_any(args, "plugin_id", "pluginId");
  if (!id) return std::unexpected(std::move(id).error());
  // Like delete_plugin: the data reset is requested only by a JSON true under "reset_data" or
  // "resetData".
  return nothing_or(admin_of(host).reset_plugin(*id, flag_any(args, "reset_data", "resetData")));
}

MethodResult refresh_plugins(NativeExtensionHost& host, const json&) {
  return nothing_or(admin_of(host).refresh_plugins());
}

// One template serves three method names; the kind is fixed at registration, so a request cannot
// choose which kind of plugin it toggles.
template <AdminPluginKind kind>
MethodResult set_plugins_enabled(NativeExtensionHost& host, const json& args) {
  auto ids = plugin_ids_from_request(args);
  if (!ids) return std::unexpected(std::move(ids).error());
  return nothing_or(admin_of(host).set_plugins_enabled(kind, *ids, enabled_flag(args)));
}

MethodResult get_core_config_dir(NativeExtensionHost& host, const json&) {
  // Only resolves and replies the path; unlike the open_ methods, nothing is created.
  return path_text(admin_of(host).core_config_dir());
}

MethodResult get_plugin_dir(NativeExtensionHost& host, const json&) {
  // The plugins directory is derived from the core configuration directory, not configured
  // separately.
  return path_text(extension_ops::plugins_dir(admin_of(host).core_config_dir()));
}

MethodResult open_core_config_dir(NativeExtensionHost& host, const json&) {
  return created_dir(admin_of(host).core_config_dir(), "failed to create config dir: ");
}

// A blank id counts as none: the plugins directory itself.
MethodResult open_plugin_dir(NativeExtensionHost& host, const json& args) {
  const auto id = args::optional_string_any(args, {"plugin_id", "pluginId"});
  // The id is optional here, unlike open_plugin_data_dir, which requires it.
  return created_dir(admin_of(host).plugin_dir(id), "failed to create plugin dir: ");
}

MethodResult open_plugin_data_dir(NativeExtensionHost& host, const json& args) {
  auto id = args::string_field_any(args, "plugin_id", "pluginId");
  if (!id) return std::unexpected(std::move(id).error());
  return created_dir(admin_of(host).plugin_data_dir(*id), "failed to create plugin data dir: ");
}

}  // namespace

// Method names are registered in snake_case only, while most argument keys above accept both
// spellings.
void add_plugin_admin_methods(MethodTable& table) {
  table.add("get_plugins", {nullptr, &get_plugins});
  table.add("import_plugin_package", {nullptr, &import_plugin_package});
  table.add("cancel_plugin_import", {nullptr, &cancel_plugin_import});
  table.add("install_plugins", {nullptr, &install_plugins});
  table.add("delete_plugin", {nullptr, &delete_plugin});
  table.add("reset_plugin", {nullptr, &reset_plugin});
  table.add("refresh_plugins", {nullptr, &refresh_plugins});
  // These three names differ only in the AdminPluginKind baked into the template.
  table.add("set_controller_plugins_enabled", {nullptr, &set_plugins_enabled<AdminPluginKind::Controller>});
  table.add("set_effect_plugins_enabled", {nullptr, &set_plugins_enabled<AdminPluginKind::Effect>});
  table.add("set_extension_plugins_enabled", {nullptr, &set_plugins_enabled<AdminPluginKind::Extension>});
  table.add("get_core_config_dir", {nullptr, &get_core_config_dir});
  table.add("get_plugin_dir", {nullptr, &get_plugin_dir});
  table.add("open_core_config_dir", {nullptr, &open_core_config_dir});
  table.add("open_plugin_dir", {nullptr, &open_plugin_dir});
  table.add("open_plugin_data_dir", {nullptr, &open_plugin_data_dir});
}

}  // namespace plugin::extension::native::methods
