#pragma once

// The binding-neutral part of the plug-in administration that extensions run: the listing, the
// package import sessions, the administration operations with the calling extension as the acting
// one, and the directories (worked out, and created on request). The Lua and the native bindings
// read their arguments, call these, and hand the answers back in their own form.

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "extension/plugin_admin_access.h"

namespace extension_ops {

using plugin::extension::AdminPluginKind;

// The listing of every registered plug-in with its enabled state, as the WebSocket API gives it.
std::expected<nlohmann::json, std::string> plugins_json(const std::filesystem::path& core_config_dir);

// The simple profile refuses package imports: "Plugin package import is disabled in simple mode.".
std::expected<void, std::string> ensure_import_allowed(bool simple_mode);

// Decodes the package (standard Base64; "invalid base64 data: <fault>"), opens an import session
// for it under the file name and gives {"sessionId", "sourceName", "plugins"}.
std::expected<nlohmann::json, std::string> import_plugin_package(std::string_view file_name,
                                                                 std::string_view data_base64);

// Ends the session and removes its files; an unknown id does nothing.
void cancel_plugin_import(std::string_view session_id);

// The plugins directory of a core configuration directory (nothing is created).
std::filesystem::path plugins_dir(const std::filesystem::path& core_config_dir);

// Creates the directory with its missing parents; the system's error text on failure.
std::expected<void, std::string> create_directory(const std::filesystem::path& dir);

// The administration operations of one extension: each runs with that extension as the acting
// one, through the administration the program gave the extension manager.
class ExtensionPluginAdmin {
 public:
  ExtensionPluginAdmin(std::shared_ptr<const plugin::extension::PluginAdminAccess> access,
                       plugin::extension::PluginAdminCaller caller)
      : access_(std::move(access)), caller_(std::move(caller)) {}

  // The directory that holds "core.json"; every plug-in directory derives from it.
  std::filesystem::path core_config_dir() const;

  std::expected<void, std::string> set_plugins_enabled(AdminPluginKind kind, const std::vector<std::string>& ids,
                                                       bool enabled) const;
  std::expected<nlohmann::json, std::string> install_plugins(std::string_view session_id,
                                                             const std::vector<std::string>& ids) const;
  std::expected<void, std::string> delete_plugin(std::string_view id, bool delete_data) const;
  std::expected<void, std::string> reset_plugin(std::string_view id, bool reset_data) const;
  std::expected<void, std::string> refresh_plugins() const;
  std::expected<std::filesystem::path, std::string> plugin_dir(const std::optional<std::string>& id) const;
  std::expected<std::filesystem::path, std::string> plugin_data_dir(std::string_view id) const;

 private:
  std::expected<const plugin::extension::PluginAdminAccess*, std::string> access() const;

  std::shared_ptr<const plugin::extension::PluginAdminAccess> access_;
  plugin::extension::PluginAdminCaller caller_;
};

}  // namespace extension_ops
