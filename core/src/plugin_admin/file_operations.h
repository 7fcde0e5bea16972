#pragma once

// The administration operations that change plug-in files while the service runs. Each goes
// through: gate and administration lock; checks (nothing changed yet); release of the affected
// plug-ins (disabled and saved, extension threads stopped, their controllers' devices removed,
// runners restarted); the change on disk; the registry reload; the restore or carry-over of the
// enabled states; the runtime refresh, which emits "plugins-changed". Error texts reach the caller
// unchanged.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "plugin_admin/admin.h"

namespace plugin::admin {

std::expected<nlohmann::json, std::string> install_plugins(const PluginAdminContext& context,
                                                           std::string_view session_id,
                                                           const std::vector<std::string>& selected_ids);
// Only a plug-in directory exactly one level below the plugins directory (never it, nor "dev") is
// deleted; anything else is refused as not installed.
std::expected<void, std::string> delete_plugin(const PluginAdminContext& context, std::string_view id, bool delete_data);
std::expected<void, std::string> reset_plugin(const PluginAdminContext& context, std::string_view id, bool reset_data);
std::expected<void, std::string> refresh_plugins(const PluginAdminContext& context);

// The steps the four share; the caller holds the administration lock.
std::expected<std::vector<DesiredPluginState>, std::string> release_plugins_for_filesystem_change(
    const PluginAdminContext& context, const std::vector<PluginReleaseTarget>& targets);
void restore_released_plugin_states(const PluginAdminContext& context, const std::vector<DesiredPluginState>& previous,
                                    std::string_view action);
std::expected<void, std::string> reload_plugins(const std::filesystem::path& profile_dir, bool simple_mode,
                                                std::string_view action);
void refresh_plugin_runtime(const PluginAdminContext& context);

}  // namespace plugin::admin
