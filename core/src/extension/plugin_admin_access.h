#pragma once

// The plug-in administration as extensions reach it. The administration itself sits above the
// extension host (it starts and stops extension threads), so the host cannot call it directly: the
// program hands the manager an implementation of this interface at start-up, the manager gives it
// to every extension thread, and the extension operations call it with the acting extension.
// Without one (tests that need no administration), the administration operations fail with
// PLUGIN_ADMIN_UNAVAILABLE.

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "extension/extension_manager.h"

namespace plugin::extension {

inline constexpr std::string_view PLUGIN_ADMIN_UNAVAILABLE = "plugin administration is unavailable";

enum class AdminPluginKind { Controller, Effect, Extension };

// Who acts and with which services: an extension's administration context.
struct PluginAdminCaller {
  std::string extension_id;
  std::shared_ptr<manager::LightingManager> lighting;
  event::SharedEventBroadcaster broadcaster;
  SharedStartupStatus startup;
  std::weak_ptr<ExtensionManager> manager;
  bool simple_mode = false;
};

// The administration operations an extension may run. Error texts reach the extension unchanged.
class PluginAdminAccess {
 public:
  virtual ~PluginAdminAccess() = default;

  virtual std::expected<void, std::string> set_plugins_enabled(const PluginAdminCaller& caller, AdminPluginKind kind,
                                                               const std::vector<std::string>& ids,
                                                               bool enabled) const = 0;
  // The JSON array of the installed ids.
  virtual std::expected<nlohmann::json, std::string> install_plugins(const PluginAdminCaller& caller,
                                                                     std::string_view session_id,
                                                                     const std::vector<std::string>& ids) const = 0;
  virtual std::expected<void, std::string> delete_plugin(const PluginAdminCaller& caller, std::string_view id,
                                                         bool delete_data) const = 0;
  virtual std::expected<void, std::string> reset_plugin(const PluginAdminCaller& caller, std::string_view id,
                                                        bool reset_data) const = 0;
  virtual std::expected<void, std::string> refresh_plugins(const PluginAdminCaller& caller) const = 0;
  // The registered plug-in's directory, the would-be install directory of another id, or the
  // plugins directory without an id; nothing is created.
  virtual std::filesystem::path plugin_dir(const PluginAdminCaller& caller,
                                           const std::optional<std::string>& id) const = 0;
  // The plug-in's data directory; nothing is created.
  virtual std::filesystem::path plugin_data_dir(const PluginAdminCaller& caller, std::string_view id) const = 0;
};

}  // namespace plugin::extension
