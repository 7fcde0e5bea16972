#include "manager/devices/binding.h"

#include <chrono>
#include <optional>
#include <utility>
#include <vector>

#include "logging/logging.h"
#include "manager/devices/output_remap.h"
#include "manager/store/apply.h"
#include "util/try.h"

namespace manager {

namespace {

constexpr std::string_view LOG_TARGET = "corvane::manager::devices";

// The key under which the store first looks for the device's file: the id of its smallest
// identity, or its current id when it has none.
std::string live_key(const ManagedDevice& device, const std::vector<interface::DeviceIdentity>& identities) {
  if (identities.empty()) return device.device_id;
  const auto& first = identities.front();
  return interface::build_device_identity(first.manufacturer, first.model, first.serial_id);
}

std::expected<std::vector<config::OutputConfig>, std::string> outputs_of(const ManagedDevice& device) {
  return device.config->with_lock([](const config::DeviceConfig& config) { return config.outputs; });
}

// A live export knows only the device's current identities and path; the file under the same key
// may hold more, gathered by earlier merges. Those are kept.
void keep_gathered_metadata(persisted::PersistedDeviceConfig& image, const persisted::PersistedDeviceConfig& stored,
                            std::string_view key) {
  auto& aliases = image.device.identity_aliases;
  for (const auto& alias : stored.device.identity_aliases) {
    if (std::find(aliases.begin(), aliases.end(), alias) == aliases.end()) aliases.push_back(alias);
  }
  // The live path comes first, so it stays the one kept for its physical device.
  for (const auto& path : stored.device.device_path_history) image.device.device_path_history.push_back(path);
  image.normalize_matching_metadata(key);
}

// Writes a stamped live export under its key, unless a newer one has been written there already.
store::Status write_live_export(LightingManager& manager, const std::string& key,
                                persisted::PersistedDeviceConfig image, std::uint64_t stamp) {
  return manager.device_config_index.with_lock([&](store::DeviceConfigIndex& index) -> store::Status {
    auto& written = manager.written_export_stamps[key];
    if (written > stamp) return {};
    if (const auto stored = index.find(key); stored != index.end()) {
      keep_gathered_metadata(image, stored->second.config, key);
    }
    TRY(store::save_device_config_indexed(manager.config_dir, index, key, image));
    written = stamp;
    return {};
  });
}

// The device scope's effect as the restore log names it.
std::string logged_effect(const state::EffectCatalogProbe& catalog, const config::DeviceConfig& config) {
  if (config.mode.retained_effect_id) return *config.mode.retained_effect_id;
  if (config.mode.selected_effect && catalog.knows_effect(config.mode.selected_effect->effect_id)) {
    return config.mode.selected_effect->effect_id;
  }
  return "none";
}

}  // namespace

// Failure notes: a store failure (step 5) changes nothing of the device. Later failures keep the
// new active candidate, device id and outputs; an apply failure also keeps the old render thread.
// A failed final write reports its error although the binding took effect.
std::expected<void, std::string> rebind_device_config_locked(LightingManager& manager, ManagedDevice& device,
                                                             const event::SharedEventBroadcaster& events,
                                                             StoppedRunners* stopped,
                                                             bool preference_chosen_by_user) {
  const state::EffectCatalogProbe& catalog = *manager.catalog;

  // Provisional choice, before the stored file is consulted.
  const std::string provisional_port = resolve_candidate_port(device.candidates, device.preferred_controller_id);
  std::string provisional_controller_id;
  if (const auto found = device.candidates.find(provisional_port); found != device.candidates.end()) {
    provisional_controller_id = found->second.controller_id;
  }
  const auto identities = device.identities();
  const std::string key = live_key(device, identities);
  auto exported = TRY(persisted::export_persisted_device_config_inner(catalog, device));

  const store::LiveDeviceBinding binding{
      .identities = identities,
      .device_path = device.device_path,
      .controller_id = provisional_controller_id,
      .preferred_controller_id = device.preferred_controller_id,
      .preference_chosen_by_user = preference_chosen_by_user,
  };
  auto resolved = TRY(manager.device_config_index.with_lock([&](store::DeviceConfigIndex& index) {
    return store::resolve_device_config(manager.config_dir, index, binding, key, exported);
  }));

  // Final choice, with the stored preference.
  const std::string active_port =
      resolve_candidate_port(device.candidates, resolved.config.device.preferred_controller_id);
  const auto started = std::chrono::steady_clock::now();
  const std::string previous_active = device.active_controller_port;
  const auto old_outputs = TRY(outputs_of(device));

  device.device_id = resolved.key;
  device.preferred_controller_id = resolved.config.device.preferred_controller_id;
  device.active_controller_port = active_port;
  const ControllerCandidate& active = device.active_candidate();
  device.device_path = active.device_path;
  device.device_path_key = active.device_path_key;

  TRY(device.sync_config_with_active_outputs(catalog));
  const auto new_outputs = TRY(outputs_of(device));
  const auto remapped = remap_persisted_output_ids(resolved.config, old_outputs, new_outputs, device.port);
  if (!remapped.empty()) {
    logging::info(LOG_TARGET, "remapped persisted output ids after device rebind",
                  {{"port", device.port}, {"remapped_outputs", remapped.size()}});
  }

  persisted::apply_persisted_device_config_inner(catalog, device, device.port, resolved.config);

  // The old thread was driving the previous controller.
  if (device.active_controller_port != previous_active && device.runner) {
    DeviceRunner runner = std::move(*std::exchange(device.runner, std::nullopt));
    runner.request_stop();
    if (stopped != nullptr) stopped->push_back(std::move(runner));
  }
  TRY(ensure_runner_state_for_device(manager, device, device.port, events, stopped));

  struct Summary {
    std::uint8_t brightness;
    bool power_off;
    std::string effect;
    std::size_t outputs;
  };
  const auto summary = TRY(device.config->with_lock([&](const config::DeviceConfig& config) {
    return Summary{config.brightness, config.power.off, logged_effect(catalog, config), config.outputs.size()};
  }));
  const auto duration = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  logging::info(LOG_TARGET, "device lighting state restore completed",
                {{"port", device.port},
                 {"config_source", resolved.persisted ? "persisted" : "fallback"},
                 {"brightness", summary.brightness},
                 {"power_off", summary.power_off},
                 {"selected_effect", summary.effect},
                 {"output_count", summary.outputs},
                 {"runner_active", device.runner.has_value()},
                 {"duration_ms", duration.count()}});

  auto image = TRY(persisted::export_persisted_device_config_inner(catalog, device));
  return write_live_export(manager, device.device_id, std::move(image), manager.next_export_stamp_locked());
}

void restore_device_config(LightingManager& manager, std::string_view port,
                           const event::SharedEventBroadcaster& events) {
  StoppedRunners stopped;
  auto restored = manager.devices->with_lock([&](DeviceTable& devices) {
    const auto found = devices.find(std::string(port));
    if (found == devices.end()) return false;
    auto bound = rebind_device_config_locked(manager, found->second, events, &stopped);
    if (!bound) {
      logging::warn(LOG_TARGET, "failed to restore logical device config", {{"port", port}, {"err", bound.error()}});
      (void)ensure_runner_state_for_device(manager, found->second, port, events, &stopped);
    }
    return true;
  });
  for (auto& runner : stopped) runner.stop_inner();
  if (!restored) {
    logging::warn(LOG_TARGET, "failed to restore logical device config", {{"port", port}, {"err", restored.error()}});
    return;
  }
  // A device that is gone gets no conflict state.
  if (*restored) manager.apply_process_snapshot_step(events);
}

void save_device_config(LightingManager& manager, std::string_view port) {
  auto exported = manager.export_stamped_device_config(port);
  if (!exported) {
    logging::warn(LOG_TARGET, "failed to export device config for saving", {{"port", port}, {"err", exported.error()}});
    return;
  }
  auto written = write_live_export(manager, exported->device_id, std::move(exported->config), exported->stamp);
  if (!written) logging::warn(LOG_TARGET, "failed to save device config", {{"port", port}, {"err", written.error()}});
}

}  // namespace manager
