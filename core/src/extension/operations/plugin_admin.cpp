/*
 * Implements the plug-in administration that extensions run. Free functions cover the listing,
 * package import sessions and directories. ExtensionPluginAdmin forwards each operation to the
 * administration access, with its stored caller as the acting extension. Every fallible step
 * reports failure as a string in std::expected. Exceptions thrown while building the listing or
 * the import reply become their what() text.
 */
#include "extension/operations/plugin_admin.h"

#include <system_error>

#include <fmt/format.h>

#include "catalog/dirs.h"
#include "plugin/import_package.h"
#include "plugin/plugin.h"
#include "record/record.h"
#include "util/base64.h"

namespace extension_ops {

std::expected<nlohmann::json, std::string> plugins_json(const std::filesystem::path& core_config_dir) {
  try {
    // Any std::exception thrown while building the plug-in response or converting it to JSON
    // becomes the error string.
    return record::to_value(plugin::plugin_response(core_config_dir));
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::expected<void, std::string> ensure_import_allowed(bool simple_mode) {
  if (simple_mode) return std::unexpected(std::string("Plugin package import is disabled in simple mode."));
  return {};
}

std::expected<nlohmann::json, std::string> import_plugin_package(std::string_view file_name,
                                                                 std::string_view data_base64) {
  auto bytes = base64::decode(data_base64);
  // A decode fault X becomes "invalid base64 data: X", and no session is started.
  if (!bytes) return std::unexpected(fmt::format("invalid base64 data: {}", bytes.error()));
  // The file name only names the session; the package never touches the disk under it.
  auto session = plugin::import_package::start_package_import_session(file_name, *bytes);
  // The session's own error text passes through unchanged.
  if (!session) return std::unexpected(std::move(session.error()));
  try {
    nlohmann::json plugins = nlohmann::json::array();
    // Plug-ins are appended in the session's order. If one to_json call throws, the whole reply
    // becomes that exception's message.
    for (const auto& scanned : session->plugins) plugins.push_back(scanned.to_json());
    return nlohmann::json{
        {"plugins", std::move(plugins)}, {"sessionId", session->session_id}, {"sourceName", session->source_name}};
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

void cancel_plugin_import(std::string_view session_id) { plugin::import_package::cancel_session(session_id); }

std::filesystem::path plugins_dir(const std::filesystem::path& core_config_dir) {
  // Only the plugins member of the resolved directory set is returned.
  return plugin::catalog::PluginDirs::resolve(core_config_dir).plugins;
}

std::expected<void, std::string> create_directory(const std::filesystem::path& dir) {
  std::error_code error;
  // The error_code overload does not throw. A directory that already exists is not an error, and
  // any other failure's message becomes the result.
  std::filesystem::create_directories(dir, error);
  if (error) return std::unexpected(error.message());
  return {};
}

std::filesystem::path ExtensionPluginAdmin::core_config_dir() const {
  // Without a lighting manager this gives an empty path; access() refuses that same case.
  return caller_.lighting ? caller_.lighting->config_dir : std::filesystem::path();
}

std::expected<const plugin::extension::PluginAdminAccess*, std::string> ExtensionPluginAdmin::access() const {
  // Both the access object and the caller's lighting manager must be present. If either is
  // missing, the result is PLUGIN_ADMIN_UNAVAILABLE and no call is made.
  if (!access_ || !caller_.lighting) return std::unexpected(std::string(plugin::extension::PLUGIN_ADMIN_UNAVAILABLE));
  // The raw pointer stays valid for as long as this object holds access_.
  return access_.get();
}

std::expected<void, std::string> ExtensionPluginAdmin::set_plugins_enabled(AdminPluginKind kind,
                                                                           const std::vector<std::string>& ids,
                                                                           bool enabled) const {
  // Each method below follows one pattern. It checks access(), passes that error through, and
  // otherwise forwards with caller_ as the acting extension, returning the access result
  // unchanged.
  auto admin = access();
  if (!admin) return std::unexpected(std::move(admin.error()));
  return (*admin)->set_plugins_enabled(caller_, kind, ids, enabled);
}

std::expected<nlohmann::json, std::string> ExtensionPluginAdmin::install_plugins(
    std::string_view session_id, const std::vector<std::string>& ids) const {
  auto admin = access();
  if (!admin) return std::unexpected(std::move(admin.error()));
  return (*admin)->install_plugins(caller_, session_id, ids);
}

std::expected<void, std::string> ExtensionPluginAdmin::delete_plugin(std::string_view id, bool delete_data) const {
  auto admin = access();
  if (!admin) return std::unexpected(std::move(admin.error()));
  return (*admin)->delete_plugin(caller_, id, delete_data);
}

std::expected<void, std::string> ExtensionPluginAdmin::reset_plugin(std::string_view id, bool reset_data) const {
  auto admin = access();
  if (!admin) return std::unexpected(std::move(admin.error()));
  return (*admin)->reset_plugin(caller_, id, reset_data);
}

std::expected<void, std::string> ExtensionPluginAdmin::refresh_plugins() const {
  auto admin = access();
  if (!admin) return std::unexpected(std::move(admin.error()));
  return (*admin)->refresh_plugins(caller_);
}

std::expected<std::filesystem::path, std::string> ExtensionPluginAdmin::plugin_dir(
    const std::optional<std::string>& id) const {
  auto admin = access();
  if (!admin) return std::unexpected(std::move(admin.error()));
  // The optional id is forwarded as given; how an absent id resolves is left to the access.
  return (*admin)->plugin_dir(caller_, id);
}

std::expected<std::filesystem::path, std::string> ExtensionPluginAdmin::plugin_data_dir(std::string_view id) const {
  auto admin = access();
  if (!admin) return std::unexpected(std::move(admin.error()));
  return (*admin)->plugin_data_dir(caller_, id);
}

}  // namespace extension_ops
