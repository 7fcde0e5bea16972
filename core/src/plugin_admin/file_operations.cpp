/*
 * Implements the administration operations that change plug-in files (reset, delete, install and
 * refresh) and the release and restore steps they share. A file change runs under the lock from
 * begin_change and starts by releasing the affected plug-ins. Releasing records each plug-in's
 * enabled state, saves it as disabled, removes its devices, stops its extensions and restarts the
 * effect runners. After the files change, the registry is reloaded. A failure puts the recorded
 * states back; on success, reset restores them and install sets each selected plug-in's state.
 * Every path that ends in success finishes with a hot-plug scan, a runner restart and a
 * plugins-changed event.
 */
#include "plugin_admin/file_operations.h"

#include <set>

#include <fmt/format.h>

#include "catalog/dirs.h"
#include "catalog/enabled.h"
#include "catalog/filesystem.h"
#include "catalog/import.h"
#include "catalog/registry.h"
#include "logging/logging.h"
#include "manager/discovery/discovery.h"
#include "manager/operations/device_records.h"
#include "manager/removal/removal.h"
#include "manager/runner_lifecycle.h"
#include "plugin/import_package.h"
#include "plugin/plugin.h"
#include "telemetry/events.h"
#include "telemetry/telemetry.h"

namespace plugin::admin {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view target = "corvane::plugin::admin";

// At most one target: the id with its kind from the registry or the installed manifest; an unknown
// id releases nothing.
std::vector<PluginReleaseTarget> targets_for(std::string_view id, const fs::path& profile_dir) {
  if (auto kind = find_plugin_kind(id, profile_dir)) return {{std::string(id), *kind}};
  return {};
}

// After a failed change: what was released gets its states back and the runtime is refreshed.
std::unexpected<std::string> undo_release(const PluginAdminContext& context,
                                          const std::vector<DesiredPluginState>& previous, std::string_view action,
                                          std::string error) {
  // An empty record means nothing was released, so there is nothing to restore or refresh.
  if (!previous.empty()) {
    restore_released_plugin_states(context, previous, action);
    refresh_plugin_runtime(context);
  }
  return std::unexpected(std::move(error));
}

// Whether the directory is one plug-in's own folder in the plugins directory, so deleting it can
// never take the plugins directory, the dev directory or anything outside with it.
bool deletable_install_dir(const fs::path& dir, const catalog::PluginDirs& dirs) {
  // Example: "<plugins>/fx/." normalises to "<plugins>/fx/", whose filename is empty, so it is
  // refused; "<plugins>/../x" normalises to a path with a different parent and is refused too.
  const auto normal = dir.lexically_normal();
  const auto plugins = dirs.plugins.lexically_normal();
  const auto name = normal.filename();
  // The dev check catches a dev directory that itself sits directly inside the plugins directory.
  return normal.parent_path() == plugins && !name.empty() && name != "." && name != ".." &&
         normal != dirs.dev.lexically_normal();
}

}  // namespace

std::expected<void, std::string> reload_plugins(const fs::path& profile_dir, bool simple_mode, std::string_view action) {
  // The scan sources depend on the profile and on simple mode; a failure is logged with the action
  // and returned with a prefix.
  if (auto reloaded = plugin::reload(plugin::resolve_scan_sources(profile_dir, simple_mode)); !reloaded) {
    logging::warn(target, "plugin reload failed", {{"action", action}, {"err", reloaded.error()}});
    return std::unexpected(fmt::format("Plugin reload failed: {}", reloaded.error()));
  }
  return {};
}

void refresh_plugin_runtime(const PluginAdminContext& context) {
  // Hardware is scanned first, then the active effect runners restart, and only then are listeners
  // told.
  manager::discovery::hotplug_scan(context.lighting, context.broadcaster);
  manager::restart_active_runners(*context.lighting, context.broadcaster);
  if (context.broadcaster) (void)context.broadcaster->emit_event("plugins-changed", nullptr);
}

std::expected<std::vector<DesiredPluginState>, std::string> release_plugins_for_filesystem_change(
    const PluginAdminContext& context, const std::vector<PluginReleaseTarget>& targets) {
  std::vector<DesiredPluginState> previous;
  // Without targets the record is empty, and nothing is saved or stopped.
  if (targets.empty()) return previous;
  std::vector<DesiredPluginState> disabled;
  std::vector<std::string> extensions;
  std::vector<std::string> controllers;
  bool effect_seen = false;
  std::set<std::string, std::less<>> seen;
  for (const auto& release : targets) {
    // A duplicate id is released only once, and the first target's kind wins.
    if (!seen.insert(release.id).second) continue;
    disabled.push_back({release.id, false, release.kind});
    // The state is read before the disable is saved, so the record holds the state to return to.
    previous.push_back({release.id, enabled_map(release.kind).is_enabled(release.id), release.kind});
    if (release.kind == PluginKind::Extension) extensions.push_back(release.id);
    if (release.kind == PluginKind::Controller) controllers.push_back(release.id);
    if (release.kind == PluginKind::Effect) effect_seen = true;
  }
  // All disables are saved in one pass before any runtime step; a failed save returns before
  // devices or extensions are touched.
  if (auto saved = persist_plugin_enabled_states(*context.lighting, disabled); !saved) {
    return std::unexpected(saved.error());
  }
  if (!controllers.empty()) {
    // The devices of released controllers are removed and reported the same way as for a
    // controller disable.
    const auto removed = manager::remove_devices_by_controller_plugins(*context.lighting, controllers, context.broadcaster);
    for (const auto& device : removed) {
      telemetry::track("device_disconnected", telemetry::events::device_disconnected_props(device.device_id));
    }
    if (!removed.empty() && context.broadcaster) manager::emit_device_list(*context.lighting, *context.broadcaster);
  }
  if (auto manager = live_extension_manager(context)) {
    // Extensions are stopped directly, including the calling extension when it is among them.
    for (const auto& id : extensions) manager->stop_extension(id);
  }
  // Released effects are handled only by restarting the active runners.
  if (effect_seen) manager::restart_active_runners(*context.lighting, context.broadcaster);
  return previous;
}

void restore_released_plugin_states(const PluginAdminContext& context, const std::vector<DesiredPluginState>& previous,
                                    std::string_view action) {
  // Save failures are only logged, because this runs after an operation that has already failed or
  // finished.
  if (previous.empty()) return;
  if (auto saved = persist_plugin_enabled_states(*context.lighting, previous); !saved) {
    logging::warn(target, "failed to restore plugin enabled state after filesystem change",
                  {{"action", action}, {"err", saved.error()}});
  }
  // Extensions recorded as enabled are started again, and those recorded as disabled are stopped.
  sync_extension_runtime_for_states(context, previous);
}

std::expected<void, std::string> reset_plugin(const PluginAdminContext& context, std::string_view id, bool reset_data) {
  auto lock = begin_change(context);
  if (!lock) return std::unexpected(lock.error());
  const fs::path& profile = context.lighting->config_dir;
  // The release comes before any file is removed, and its record drives every later undo.
  auto previous = release_plugins_for_filesystem_change(context, targets_for(id, profile));
  if (!previous) return std::unexpected(previous.error());

  const auto dirs = catalog::PluginDirs::resolve(profile);
  // The install directory is resolved from the id rather than from a registry entry, so the same
  // path is used whether or not the id is registered.
  if (auto removed = filesystem::remove_dir_all_with_context(catalog::resolve_plugin_install_dir(dirs.plugins, id),
                                                             "remove plugin override");
      !removed) {
    return undo_release(context, *previous, "reset", removed.error());
  }
  if (reset_data) {
    // The data path comes from plugin_data_dir, which still yields a path for an unregistered id.
    if (auto removed = filesystem::remove_dir_all_with_context(plugin_data_dir(context, id), "remove plugin data directory");
        !removed) {
      return undo_release(context, *previous, "reset", removed.error());
    }
  }
  if (auto reloaded = reload_plugins(profile, context.simple_mode, "reset"); !reloaded) {
    return undo_release(context, *previous, "reset", reloaded.error());
  }
  // On success the recorded states come back, so a reset plug-in keeps its enabled or disabled
  // setting.
  restore_released_plugin_states(context, *previous, "reset");
  refresh_plugin_runtime(context);
  return {};
}

std::expected<void, std::string> delete_plugin(const PluginAdminContext& context, std::string_view id, bool delete_data) {
  auto lock = begin_change(context);
  if (!lock) return std::unexpected(lock.error());
  const fs::path& profile = context.lighting->config_dir;
  const auto dirs = catalog::PluginDirs::resolve(profile);
  const auto common = find_plugin_common(id);
  // Only a registered plug-in of the User source whose directory passes deletable_install_dir can
  // be deleted; any other id is refused before anything is released.
  if (!common || common->source != catalog::PluginSourceKind::User || !deletable_install_dir(common->dir, dirs)) {
    return std::unexpected(fmt::format(
        "Cannot delete non-installed plugin '{}'. Use reset_plugin to clear its data or override.", id));
  }
  auto previous = release_plugins_for_filesystem_change(context, targets_for(id, profile));
  if (!previous) return std::unexpected(previous.error());

  // The directory removed is the registry's directory, not a path built from the id.
  if (auto removed = filesystem::remove_dir_all_with_context(common->dir, "delete plugin directory"); !removed) {
    return undo_release(context, *previous, "delete", removed.error());
  }
  if (delete_data) {
    // The data directory is resolved from the recorded id, directory and source, not through
    // plugin_data_dir.
    const auto data_dir = catalog::resolve_plugin_runtime_data_dir(profile, common->id, common->dir, common->source);
    if (auto removed = filesystem::remove_dir_all_with_context(data_dir, "delete plugin data directory"); !removed) {
      return undo_release(context, *previous, "delete", removed.error());
    }
  }
  if (auto reloaded = reload_plugins(profile, context.simple_mode, "delete"); !reloaded) {
    return undo_release(context, *previous, "delete", reloaded.error());
  }
  // Nothing is restored on success, so the deleted plug-in's saved state stays disabled.
  refresh_plugin_runtime(context);
  return {};
}

std::expected<nlohmann::json, std::string> install_plugins(const PluginAdminContext& context,
                                                           std::string_view session_id,
                                                           const std::vector<std::string>& selected_ids) {
  auto lock = begin_change(context);
  if (!lock) return std::unexpected(lock.error());
  // Simple mode is checked only after the gate and the lock, so those errors come first.
  if (context.simple_mode) return std::unexpected(std::string("Plugin installation is disabled in simple mode."));
  const fs::path& profile = context.lighting->config_dir;
  const auto ids = prepare_plugin_ids(selected_ids);
  auto selected = import_package::selected_plugins_from_session(session_id, ids);
  if (!selected) return std::unexpected(selected.error());

  std::vector<PluginReleaseTarget> targets;
  std::vector<PluginKind> kinds;
  for (const auto& plugin : *selected) {
    PluginKind kind;
    // The manifest's type text picks the kind; any other type stops the install before anything is
    // released.
    if (plugin.plugin_type == "effect") {
      kind = PluginKind::Effect;
    } else if (plugin.plugin_type == "controller") {
      kind = PluginKind::Controller;
    } else if (plugin.plugin_type == "extension") {
      kind = PluginKind::Extension;
    } else {
      return std::unexpected(fmt::format("Unsupported plugin type '{}' for '{}'", plugin.plugin_type, plugin.id));
    }
    kinds.push_back(kind);
    // Only ids that are already known are released; new plug-ins have no state to save and no
    // runtime to stop.
    if (find_plugin_kind(plugin.id, profile)) targets.push_back({plugin.id, kind});
  }
  auto previous = release_plugins_for_filesystem_change(context, targets);
  if (!previous) return std::unexpected(previous.error());

  auto installed = install_from_session(session_id, ids, profile);
  // A failed install puts the released states back.
  if (!installed) return undo_release(context, *previous, "install", installed.error());
  // The reload always uses full mode here, which is consistent because simple mode was already
  // refused above.
  if (auto reloaded = reload_plugins(profile, false, "install"); !reloaded) return std::unexpected(reloaded.error());

  std::vector<DesiredPluginState> states;
  // Each selected plug-in keeps the state recorded at release, and new ones start enabled.
  // Example: selecting known a, which was disabled, and new b gives a disabled and b enabled.
  for (std::size_t i = 0; i < selected->size(); ++i) {
    const auto& id = (*selected)[i].id;
    bool enabled = true;
    for (const auto& state : *previous) {
      if (state.id == id) {
        enabled = state.enabled;
        break;
      }
    }
    // kinds[i] matches (*selected)[i] because the loop above pushed exactly one kind per selected
    // plug-in, in the same order.
    states.push_back({id, enabled, kinds[i]});
  }
  // A failed save is only logged, since the files are already installed.
  if (auto saved = persist_plugin_enabled_states(*context.lighting, states); !saved) {
    logging::warn(target, "failed to persist plugin enabled state after install", {{"err", saved.error()}});
  }
  // Starts the enabled extensions among the installed ones, with the caller going through the
  // deferred start.
  sync_extension_runtime_for_states(context, states);
  refresh_plugin_runtime(context);
  try {
    // Converting the install result to JSON can throw; in that case the error text is returned
    // instead.
    return nlohmann::json(*installed);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::expected<void, std::string> refresh_plugins(const PluginAdminContext& context) {
  auto lock = begin_change(context);
  if (!lock) return std::unexpected(lock.error());
  const fs::path& profile = context.lighting->config_dir;
  // Outside simple mode the plug-in directories are ensured before the reload.
  if (!context.simple_mode) catalog::import::ensure_plugin_directories(catalog::PluginDirs::resolve(profile));
  auto manager = live_extension_manager(context);
  // Every extension, the caller included, is stopped before the reload, and only enabled ones are
  // started afterwards.
  if (manager) manager->stop_all();
  if (auto reloaded = reload_plugins(profile, context.simple_mode, "refresh"); !reloaded) return reloaded;
  if (manager) {
    // Walks the freshly reloaded extension list, so a newly found enabled extension is started and
    // one that disappeared is not.
    for (const auto& entry : *registry::list_extension_plugins()) {
      if (!extension::enabled().is_enabled(entry.common.id)) continue;
      if (context.caller_extension_id == entry.common.id) {
        schedule_extension_start(manager, entry.common.id);
      } else if (auto started = manager->start_extension(entry.common.id); !started) {
        logging::warn(target, "failed to start extension", {{"id", entry.common.id}, {"err", started.error()}});
      }
    }
  }
  refresh_plugin_runtime(context);
  return {};
}

}  // namespace plugin::admin
