/*
 * Implements switching effect, controller and extension plug-ins on and off, and the lookup
 * helpers that the file operations share. Each set operation first goes through begin_change,
 * which checks the start-up gate and takes the one process-wide administration mutex. It then
 * trims the ids, notes which states really flip, writes the new states into the in-memory map and
 * saves that map. Finally it reacts by kind: controller changes drop devices or trigger a rescan,
 * and extension changes stop or start extensions. Lookups search the effect, controller and
 * extension registry snapshots in that order, and find_plugin_kind falls back to the installed
 * manifest.
 */
#include "plugin_admin/admin.h"

#include <chrono>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "catalog/dirs.h"
#include "catalog/enabled.h"
#include "catalog/registry.h"
#include "interface/identity.h"
#include "logging/logging.h"
#include "manager/discovery/discovery.h"
#include "manager/operations/device_records.h"
#include "manager/removal/removal.h"
#include "manager/store/store.h"
#include "telemetry/events.h"
#include "telemetry/telemetry.h"
#include "util/atomic_file.h"

namespace plugin::admin {

namespace {

constexpr std::string_view target = "corvane::plugin::admin";

// A function-local static, so the single mutex exists from its first use whatever the
// initialisation order across files; every changing operation here and in the file operations
// locks it.
std::mutex& admin_mutex() {
  static std::mutex mutex;
  return mutex;
}

// The ids whose current value (absent: enabled) differs from `target_value`, in list order.
std::vector<std::string> changed_ids(const std::map<std::string, bool>& snapshot, const std::vector<std::string>& ids,
                                     bool target_value) {
  std::vector<std::string> out;
  for (const auto& id : ids) {
    auto it = snapshot.find(id);
    // Example: with snapshot {a: false}, ids [a, b] and target true, a is reported because it goes
    // from false to true, and b is not, because an absent id already counts as enabled.
    const bool current = it == snapshot.end() || it->second;
    if (current != target_value) out.push_back(id);
  }
  return out;
}

void emit_plugins_changed(const PluginAdminContext& context) {
  // The emit result is discarded, so a failed broadcast does not fail a change that is already
  // saved.
  if (context.broadcaster) (void)context.broadcaster->emit_event("plugins-changed", nullptr);
}

template <class Entry>
const Entry* find_in(const registry::Snapshot<Entry>& list, std::string_view id) {
  // Linear scan that returns the first entry with the id, or null when none matches.
  for (const auto& entry : *list) {
    if (entry.common.id == id) return &entry;
  }
  return nullptr;
}

}  // namespace

PluginEnabledState& enabled_map(PluginKind kind) {
  // Effect breaks out to the final return, so Effect and any unnamed enum value both get the
  // effect map and a reference is always returned.
  switch (kind) {
    case PluginKind::Controller:
      return controller::enabled();
    case PluginKind::Extension:
      return extension::enabled();
    case PluginKind::Effect:
      break;
  }
  return effect::enabled();
}

std::expected<void, std::string> ensure_plugin_startup_ready(const extension::SharedStartupStatus& startup) {
  using api::dto::StartupTaskStateInfo;
  // The plugins task state is read under the status lock; an error from with_lock is passed
  // straight on.
  auto state = startup->with_lock([](const api::dto::CoreStartupStatusInfo& status) { return status.plugins.state; });
  if (!state) return std::unexpected(state.error());
  // Failed passes the gate as well, so a failed plug-in start-up does not keep administration
  // closed.
  if (*state == StartupTaskStateInfo::Complete || *state == StartupTaskStateInfo::Failed) return {};
  return std::unexpected(std::string(STARTUP_GATE_TEXT));
}

std::expected<std::unique_lock<std::mutex>, std::string> begin_change(const PluginAdminContext& context) {
  if (auto ready = ensure_plugin_startup_ready(context.startup); !ready) return std::unexpected(ready.error());
  // The lock travels inside the returned expected and stays held until the caller's result object
  // is destroyed, which happens at the end of the whole operation.
  if (context.caller_extension_id) {
    std::unique_lock lock(admin_mutex(), std::try_to_lock);
    if (!lock.owns_lock()) return std::unexpected(std::string(ADMIN_BUSY_TEXT));
    return lock;
  }
  // User interface calls block here until the lock is free.
  return std::unique_lock(admin_mutex());
}

std::vector<std::string> prepare_plugin_ids(const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  for (const auto& id : ids) {
    // Example: " fx " becomes "fx", and "  " is dropped.
    const auto trimmed = interface::trim_white_space(id);
    if (!trimmed.empty()) out.emplace_back(trimmed);
  }
  return out;
}

std::expected<void, std::string> persist_plugin_enabled_states(const manager::LightingManager& lighting,
                                                               const std::vector<DesiredPluginState>& states) {
  // An empty list saves nothing and rewrites no file.
  if (states.empty()) return {};
  struct KindSave {
    PluginKind kind;
    ::store::Status (*save)(const std::filesystem::path&, const ::store::PluginEnabledMap&);
    const char* label;
  };
  // Saves run in this fixed kind order, whatever order the states arrive in.
  const KindSave order[] = {
      {PluginKind::Controller, ::store::save_controller_plugin_enabled_map, "controller"},
      {PluginKind::Effect, ::store::save_effect_plugin_enabled_map, "effect"},
      {PluginKind::Extension, ::store::save_extension_plugin_enabled_map, "extension"},
  };
  std::map<PluginKind, std::map<std::string, bool>> snapshots;
  for (const auto& state : states) {
    // Each kind's current map is copied once, at its first state, and later states of that kind
    // edit the copy; a repeated id keeps its last value.
    auto [it, fresh] = snapshots.try_emplace(state.kind);
    if (fresh) it->second = enabled_map(state.kind).snapshot();
    it->second[state.id] = state.enabled;
  }
  for (const auto& kind : order) {
    auto it = snapshots.find(kind.kind);
    if (it == snapshots.end()) continue;
    auto& map = enabled_map(kind.kind);
    // The in-memory map is replaced first, and the saved content is then read back from it; a
    // failed save returns at once and leaves the kinds later in the order untouched.
    map.set_map(std::move(it->second));
    if (auto saved = kind.save(lighting.config_dir, map.snapshot()); !saved) {
      return std::unexpected(fmt::format("Failed to save {} plugin enabled state: {}", kind.label, saved.error()));
    }
  }
  return {};
}

std::expected<void, std::string> persist_enabled_state(const manager::LightingManager& lighting, PluginKind kind,
                                                       const std::vector<std::string>& ids, bool enabled) {
  std::vector<DesiredPluginState> states;
  for (const auto& id : ids) states.push_back({id, enabled, kind});
  return persist_plugin_enabled_states(lighting, states);
}

std::shared_ptr<extension::ExtensionManager> live_extension_manager(const PluginAdminContext& context) {
  // The weak pointer is only locked here; a manager that has been destroyed yields null, and
  // callers then skip the runtime work.
  return context.extension_manager ? context.extension_manager->lock() : nullptr;
}

void schedule_extension_start(std::shared_ptr<extension::ExtensionManager> manager, std::string id) {
  try {
    // The thread owns its own copy of the shared pointer, so the manager stays alive until the
    // start attempt is over.
    std::thread([manager = std::move(manager), id]() mutable {
      logging::set_thread_name("extension-deferred-start-" + id);
      // The start runs after a 300 ms pause on a separate thread, so the enabling call made by the
      // extension itself returns without waiting for its own start.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      if (auto started = manager->start_extension(id); !started) {
        logging::warn(target, "deferred extension start failed", {{"id", id}, {"err", started.error()}});
      }
      manager.reset();
    }).detach();
  } catch (const std::system_error& e) {
    logging::warn(target, "failed to schedule deferred extension start", {{"err", e.what()}});
  }
}

void sync_extension_runtime_for_states(const PluginAdminContext& context, const std::vector<DesiredPluginState>& states) {
  auto manager = live_extension_manager(context);
  if (!manager) return;
  for (const auto& state : states) {
    if (state.kind != PluginKind::Extension) continue;
    // Disabled extensions are stopped without checking any result.
    if (!state.enabled) {
      manager->stop_extension(state.id);
    } else if (context.caller_extension_id == state.id) {
      schedule_extension_start(manager, state.id);
    } else if (auto started = manager->start_extension(state.id); !started) {
      logging::warn(target, "failed to start extension", {{"id", state.id}, {"err", started.error()}});
    }
  }
}

std::expected<void, std::string> set_effect_plugins_enabled(const PluginAdminContext& context,
                                                            const std::vector<std::string>& ids, bool enabled) {
  auto lock = begin_change(context);
  if (!lock) return std::unexpected(lock.error());
  // Effects need no runtime step: the state is saved, and listeners are told even when no id
  // actually changed.
  if (auto saved = persist_enabled_state(*context.lighting, PluginKind::Effect, prepare_plugin_ids(ids), enabled);
      !saved) {
    return saved;
  }
  emit_plugins_changed(context);
  return {};
}

std::expected<void, std::string> set_controller_plugins_enabled(const PluginAdminContext& context,
                                                                const std::vector<std::string>& ids, bool enabled) {
  auto lock = begin_change(context);
  if (!lock) return std::unexpected(lock.error());
  const auto prepared = prepare_plugin_ids(ids);
  // The changed ids are taken from the map before saving, so the device step below only touches
  // plug-ins whose state really flips.
  const auto changed = changed_ids(controller::enabled().snapshot(), prepared, enabled);
  if (auto saved = persist_enabled_state(*context.lighting, PluginKind::Controller, prepared, enabled); !saved) {
    return saved;
  }
  if (!enabled && !changed.empty()) {
    // Disabling removes the devices of those controller plug-ins and tracks a disconnect for each
    // one; the device list is sent only when something was removed.
    const auto removed = manager::remove_devices_by_controller_plugins(*context.lighting, changed, context.broadcaster);
    for (const auto& device : removed) {
      telemetry::track("device_disconnected", telemetry::events::device_disconnected_props(device.device_id));
    }
    if (!removed.empty() && context.broadcaster) manager::emit_device_list(*context.lighting, *context.broadcaster);
  } else if (enabled && !changed.empty()) {
    // Enabling runs a hot-plug scan so that devices of the newly enabled controllers can be found.
    manager::discovery::hotplug_scan(context.lighting, context.broadcaster);
  }
  return {};
}

std::expected<void, std::string> set_extension_plugins_enabled(const PluginAdminContext& context,
                                                               const std::vector<std::string>& ids, bool enabled) {
  auto lock = begin_change(context);
  if (!lock) return std::unexpected(lock.error());
  const auto prepared = prepare_plugin_ids(ids);
  const auto changed = changed_ids(extension::enabled().snapshot(), prepared, enabled);
  if (auto saved = persist_enabled_state(*context.lighting, PluginKind::Extension, prepared, enabled); !saved) {
    return saved;
  }
  std::vector<DesiredPluginState> sync;
  // Only changed ids reach the runtime, so a running extension is not started again and a stopped
  // one is not stopped again.
  for (const auto& id : changed) sync.push_back({id, enabled, PluginKind::Extension});
  sync_extension_runtime_for_states(context, sync);
  emit_plugins_changed(context);
  // After a disable that changed something, the device list is sent again, which needs a
  // broadcaster.
  if (!enabled && !changed.empty() && context.broadcaster) {
    manager::emit_device_list(*context.lighting, *context.broadcaster);
  }
  return {};
}

std::optional<PluginKind> find_plugin_kind(std::string_view id, const std::filesystem::path& profile_dir) {
  // Registry lookup order is effect, controller, extension; an id found in more than one list gets
  // the first kind that matches.
  if (find_in(registry::list_effect_plugins(), id)) return PluginKind::Effect;
  if (find_in(registry::list_controller_plugins(), id)) return PluginKind::Controller;
  if (find_in(registry::list_extension_plugins(), id)) return PluginKind::Extension;
  const auto dirs = catalog::PluginDirs::resolve(profile_dir);
  // An id that is in no registry may still be installed in the plugins directory; in that case its
  // manifest's "type" decides the kind.
  auto text = util::read_file_bytes(catalog::resolve_plugin_install_dir(dirs.plugins, id) / "manifest.json");
  if (!text) return std::nullopt;
  // Parsing with exceptions off gives a discarded value for bad JSON, which fails the is_object
  // check and yields none.
  const auto manifest = nlohmann::json::parse(*text, nullptr, false);
  if (!manifest.is_object() || !manifest.contains("type") || !manifest["type"].is_string()) return std::nullopt;
  const auto type = manifest["type"].get<std::string>();
  if (type == "effect") return PluginKind::Effect;
  if (type == "controller") return PluginKind::Controller;
  if (type == "extension") return PluginKind::Extension;
  return std::nullopt;
}

std::optional<catalog::PluginCommonMetadata> find_plugin_common(std::string_view id) {
  if (const auto* entry = find_in(registry::list_effect_plugins(), id)) return entry->common;
  if (const auto* entry = find_in(registry::list_controller_plugins(), id)) return entry->common;
  if (const auto* entry = find_in(registry::list_extension_plugins(), id)) return entry->common;
  return std::nullopt;
}

std::optional<std::filesystem::path> find_plugin_dir(std::string_view id) {
  if (auto common = find_plugin_common(id)) return common->dir;
  return std::nullopt;
}

// No id gives the plugins directory itself, a registered id gives its registry directory, and an
// unknown id gives the install directory resolved from the id.
std::filesystem::path plugin_dir(const PluginAdminContext& context, const std::optional<std::string>& id) {
  const auto dirs = catalog::PluginDirs::resolve(context.lighting->config_dir);
  if (!id) return dirs.plugins;
  if (auto dir = find_plugin_dir(*id)) return *dir;
  return catalog::resolve_plugin_install_dir(dirs.plugins, *id);
}

std::filesystem::path plugin_data_dir(const PluginAdminContext& context, std::string_view id) {
  if (auto common = find_plugin_common(id)) {
    // Dev plug-ins keep their data in a "data" folder inside their own directory; all other
    // sources use hashing::resolve_plugin_data_dir with the profile directory and the id.
    if (common->source == catalog::PluginSourceKind::Dev) return common->dir / "data";
    return hashing::resolve_plugin_data_dir(context.lighting->config_dir, common->id);
  }
  // An unknown id still gets the resolver's path rather than none.
  return hashing::resolve_plugin_data_dir(context.lighting->config_dir, id);
}

}  // namespace plugin::admin
