/*
 * Builds the lighting manager and implements its small accessors. Construction preloads the
 * device-file index and creates the lock and preview managers and the two worker channels. The
 * other methods hand out the channel receivers, export a device's live configuration with an
 * ordering stamp, and hold the replaceable enumerator and process-snapshot step. Every method
 * reaches shared state only through its own Synchronized wrapper or the scan lock.
 */
#include "manager/lighting_manager.h"

#include "logging/logging.h"
#include "manager/inventory/effect_catalog.h"
#include "manager/store/apply.h"

namespace manager {

namespace {

constexpr std::string_view LOG_TARGET = "corvane::manager";

store::DeviceConfigIndex preload_device_configs(const std::filesystem::path& config_dir) {
  auto configs = store::load_all_device_configs(config_dir);
  // A failed load is not fatal: the manager still starts, with nothing preloaded.
  if (!configs) {
    logging::warn(LOG_TARGET, "failed to preload device configs; starting with an empty in-memory index",
                  {{"config_dir", config_dir}, {"err", configs.error()}});
    return {};
  }
  return store::index_device_configs(std::move(*configs));
}

}  // namespace

std::shared_ptr<LightingManager> LightingManager::new_with_paths(std::filesystem::path config_dir,
                                                                 std::filesystem::path shared_config_dir) {
  // Defaults to the catalogue over the plug-in registries, then goes through the same factory that
  // tests use.
  return new_with_paths(std::move(config_dir), std::move(shared_config_dir),
                        std::make_shared<const inventory::EffectCatalog>());
}

std::shared_ptr<LightingManager> LightingManager::new_with_paths(
    std::filesystem::path config_dir, std::filesystem::path shared_config_dir,
    std::shared_ptr<const state::EffectCatalogProbe> catalog) {
  // Token is private, so this factory is the only way for outside code to construct the manager,
  // and every instance is owned by a shared_ptr.
  return std::make_shared<LightingManager>(Token{}, std::move(config_dir), std::move(shared_config_dir),
                                           std::move(catalog));
}

LightingManager::LightingManager(Token token, std::filesystem::path config_dir, std::filesystem::path shared_config_dir,
                                 std::shared_ptr<const state::EffectCatalogProbe> catalog)
    // The input channel is made before the recovery channel.
    : LightingManager(token, std::move(config_dir), std::move(shared_config_dir), std::move(catalog),
                      std::make_shared<LedLockManager>(), std::make_shared<edit_preview::LedEditPreviewManager>(),
                      util::channel::unbounded<ControllerInputDispatch>(),
                      util::channel::unbounded<ControllerRecoveryRequest>()) {}

// Members are initialised in declaration order. The later ones read this->config_dir,
// this->catalog, this->led_locks and this->led_edit_preview, not the parameters, because those
// parameters have already been moved from by then.
LightingManager::LightingManager(
    Token, std::filesystem::path config_dir, std::filesystem::path shared_config_dir,
    std::shared_ptr<const state::EffectCatalogProbe> catalog, std::shared_ptr<LedLockManager> led_locks,
    std::shared_ptr<edit_preview::LedEditPreviewManager> led_edit_preview,
    std::pair<util::channel::Sender<ControllerInputDispatch>, util::channel::Receiver<ControllerInputDispatch>> input,
    std::pair<util::channel::Sender<ControllerRecoveryRequest>, util::channel::Receiver<ControllerRecoveryRequest>>
        recovery)
    : config_dir(std::move(config_dir)),
      shared_config_dir(std::move(shared_config_dir)),
      catalog(std::move(catalog)),
      devices(std::make_shared<util::Synchronized<DeviceTable>>("Device table lock")),
      diagnostics("Device diagnostics lock"),
      device_config_index("Device config index lock", preload_device_configs(this->config_dir)),
      led_locks(std::move(led_locks)),
      led_edit_preview(std::move(led_edit_preview)),
      runner_demands{std::make_shared<ConfigDemand>(this->catalog), this->led_locks, this->led_edit_preview},
      controller_input_tx(std::move(input.first)),
      controller_input_rx("Controller input receiver lock", std::move(input.second)),
      controller_recovery_tx(std::move(recovery.first)),
      controller_recovery_rx("Controller recovery receiver lock", std::move(recovery.second)),
      linked_root(std::make_shared<util::Synchronized<LinkedControlRoot>>(std::string(linked_root_lock_name))) {}

namespace {

template <class T>
std::optional<util::channel::Receiver<T>> take_receiver(
    util::Synchronized<std::optional<util::channel::Receiver<T>>>& slot) {
  // Exchanging with nullopt under the lock hands out the receiver exactly once: a second call
  // finds nullopt and returns none.
  auto taken = slot.with_lock([](std::optional<util::channel::Receiver<T>>& receiver) {
    return std::exchange(receiver, std::nullopt);
  });
  // A lock that cannot be taken also gives none, the same as a receiver already taken.
  if (!taken) return std::nullopt;
  return std::move(*taken);
}

}  // namespace

std::optional<util::channel::Receiver<ControllerInputDispatch>> LightingManager::take_controller_input_receiver() {
  return take_receiver(controller_input_rx);
}

std::optional<util::channel::Receiver<ControllerRecoveryRequest>>
LightingManager::take_controller_recovery_receiver() {
  return take_receiver(controller_recovery_rx);
}

std::expected<LightingManager::StampedExport, std::string> LightingManager::export_stamped_device_config(
    std::string_view port) const {
  return devices->with_lock([&](const DeviceTable& table) -> std::expected<StampedExport, std::string> {
    const auto found = table.find(std::string(port));
    if (found == table.end()) return std::unexpected(std::string("Device not found"));
    const ManagedDevice& device = found->second;
    auto image = persisted::export_persisted_device_config_inner(*catalog, device);
    if (!image) return std::unexpected(std::move(image).error());
    // The stamp is drawn while the table lock is still held, so of two exports the one that took
    // the lock later carries the larger stamp; the first stamp issued is 1.
    return StampedExport{device.device_id, std::move(*image), next_export_stamp_locked()};
  });
}

std::expected<std::pair<std::string, persisted::PersistedDeviceConfig>, std::string>
LightingManager::export_persisted_device_config(std::string_view port) const {
  auto exported = export_stamped_device_config(port);
  if (!exported) return std::unexpected(std::move(exported).error());
  // Drops the stamp for callers that need only the id and the file image.
  return std::pair(std::move(exported->device_id), std::move(exported->config));
}

void LightingManager::set_hardware_enumerator(std::shared_ptr<inventory::HardwareEnumerator> enumerator) {
  // Taking the scan lock means a running scan keeps the enumerator it started with.
  std::lock_guard scan(scan_lock);
  hardware_enumerator_ = std::move(enumerator);
}

// A failure to lock the slot is discarded, and the previous step stays installed.
void LightingManager::set_process_snapshot_step(ProcessSnapshotStep step) {
  (void)process_snapshot_step_.with_lock([&](ProcessSnapshotStep& slot) { slot = std::move(step); });
}

void LightingManager::apply_process_snapshot_step(const event::SharedEventBroadcaster& events) {
  // Called outside the slot's lock: the step takes the device table.
  auto step = process_snapshot_step_.with_lock([](const ProcessSnapshotStep& slot) { return slot; });
  // step is empty when the slot could not be locked, and *step is empty until a step is installed;
  // in either case nothing runs.
  if (step && *step) (*step)(*this, events);
}

}  // namespace manager
