#pragma once

// Plug-in administration: the user, or an extension, switches plug-ins on and off and changes
// plug-in files while the service runs. Every operation that changes something passes the
// start-up gate and then holds the administration lock for its whole run, which serialises the
// set operations and the file operations and makes each read-change-replace of an enabled map
// whole. A call from the user interface waits for the lock; a call from an extension thread tries
// once and fails with "Plugin administration is busy. Please try again.", so no extension thread
// ever waits for it and stopping extensions while holding it cannot deadlock.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/enabled.h"
#include "catalog/metadata.h"
#include "event/event_broadcaster.h"
#include "extension/extension_manager.h"
#include "manager/lighting_manager.h"

namespace plugin::admin {

enum class PluginKind : std::uint8_t { Effect = 0, Controller = 1, Extension = 2 };

struct DesiredPluginState {
  std::string id;
  bool enabled = true;
  PluginKind kind = PluginKind::Effect;
  bool operator==(const DesiredPluginState&) const = default;
};

struct PluginReleaseTarget {
  std::string id;
  PluginKind kind = PluginKind::Effect;
};

// What every administration operation is given.
struct PluginAdminContext {
  std::optional<std::string> caller_extension_id;  // absent for calls from a user interface
  std::shared_ptr<manager::LightingManager> lighting;  // its config_dir is the profile directory
  event::SharedEventBroadcaster broadcaster;
  extension::SharedStartupStatus startup;
  std::optional<std::weak_ptr<extension::ExtensionManager>> extension_manager;
  bool simple_mode = false;
};

inline constexpr std::string_view STARTUP_GATE_TEXT =
    "Plugin initialization is still in progress. Please wait a moment and try again.";
inline constexpr std::string_view ADMIN_BUSY_TEXT = "Plugin administration is busy. Please try again.";

// Passes once the start-up task marked its "plugins" task complete or failed.
std::expected<void, std::string> ensure_plugin_startup_ready(const extension::SharedStartupStatus& startup);

// The gate, then the administration lock as the caller may take it.
std::expected<std::unique_lock<std::mutex>, std::string> begin_change(const PluginAdminContext& context);

// Trimmed, empty ones dropped; order and duplicates stay.
std::vector<std::string> prepare_plugin_ids(const std::vector<std::string>& ids);

std::expected<void, std::string> set_effect_plugins_enabled(const PluginAdminContext& context,
                                                            const std::vector<std::string>& ids, bool enabled);
std::expected<void, std::string> set_controller_plugins_enabled(const PluginAdminContext& context,
                                                                const std::vector<std::string>& ids, bool enabled);
std::expected<void, std::string> set_extension_plugins_enabled(const PluginAdminContext& context,
                                                               const std::vector<std::string>& ids, bool enabled);

// Applies the states to the in-memory maps and saves each touched kind's map to "plugins.json"
// (controller, effect, extension order); the first failed save ends it. The caller holds the
// administration lock.
std::expected<void, std::string> persist_plugin_enabled_states(const manager::LightingManager& lighting,
                                                               const std::vector<DesiredPluginState>& states);
std::expected<void, std::string> persist_enabled_state(const manager::LightingManager& lighting, PluginKind kind,
                                                       const std::vector<std::string>& ids, bool enabled);

// Starts the enabled extensions (the calling extension itself through the deferred start) and
// stops the disabled ones; other kinds are left alone.
void sync_extension_runtime_for_states(const PluginAdminContext& context, const std::vector<DesiredPluginState>& states);

// Starts the extension 300 ms from now on a thread "extension-deferred-start-<id>" nobody waits for.
void schedule_extension_start(std::shared_ptr<extension::ExtensionManager> manager, std::string id);

// The manager when the context has one that is still alive.
std::shared_ptr<extension::ExtensionManager> live_extension_manager(const PluginAdminContext& context);

// The enabled-state map of plug-ins of the kind.
PluginEnabledState& enabled_map(PluginKind kind);

std::optional<PluginKind> find_plugin_kind(std::string_view id, const std::filesystem::path& profile_dir);
std::optional<catalog::PluginCommonMetadata> find_plugin_common(std::string_view id);
std::optional<std::filesystem::path> find_plugin_dir(std::string_view id);
std::filesystem::path plugin_dir(const PluginAdminContext& context, const std::optional<std::string>& id);
std::filesystem::path plugin_data_dir(const PluginAdminContext& context, std::string_view id);

}  // namespace plugin::admin
