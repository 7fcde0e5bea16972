#pragma once

// The lighting manager: the one object through which the rest of the service reads and changes
// devices. It is shared by reference count and has no lock of its own; each mutable part sits
// behind its own. Callbacks and workers hold it only weakly, so it ends with its last owner.
//
// Lock order, for every operation of the manager: the scan lock, then the device table, then the
// device-file index. Under the device table, one device's configuration; inside that only brief
// holds of a controller, the linked root, the preview table or the frame-rate slot. A controller
// taken under the device table is released before the configuration is taken, unless the
// operation says otherwise. No operation takes the device table while it holds a configuration,
// a controller or the linked root, and render threads never take the device table.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "api/dto/startup_status.h"
#include "manager/inventory/hardware_candidates.h"
#include "manager/store/device_store.h"
#include "manager/scope/effect_catalog_probe.h"
#include "manager/device/controller_messages.h"
#include "manager/device/managed_device.h"
#include "manager/edit_preview/edit_preview.h"
#include "event/event_broadcaster.h"
#include "manager/lock/led_lock_manager.h"
#include "manager/linked/root/linked_root.h"
#include "manager/lock/runner_demand.h"
#include "manager/store/persisted.h"
#include "util/channel.h"
#include "util/synchronized.h"

namespace manager {

// Every logical device under its port.
using DeviceTable = std::unordered_map<std::string, ManagedDevice>;

class LightingManager {
  struct Token {
    explicit Token() = default;
  };

 public:
  // A manager for the profile directory `config_dir`, with every stored device file preloaded; a
  // "devices" directory that cannot be read leaves the index empty (with a warning). The manager
  // asks the effect catalogue over the plug-in registries which effects exist and creates their
  // instances through it.
  static std::shared_ptr<LightingManager> new_with_paths(std::filesystem::path config_dir,
                                                         std::filesystem::path shared_config_dir);
  // The same with another catalogue (tests give one whose effects vary per test).
  static std::shared_ptr<LightingManager> new_with_paths(std::filesystem::path config_dir,
                                                         std::filesystem::path shared_config_dir,
                                                         std::shared_ptr<const state::EffectCatalogProbe> catalog);

  LightingManager(Token, std::filesystem::path config_dir, std::filesystem::path shared_config_dir,
                  std::shared_ptr<const state::EffectCatalogProbe> catalog);
  LightingManager(const LightingManager&) = delete;
  LightingManager& operator=(const LightingManager&) = delete;

  // The device id of the device at the port with the file image of its live configuration, or
  // "Device not found".
  std::expected<std::pair<std::string, persisted::PersistedDeviceConfig>, std::string> export_persisted_device_config(
      std::string_view port) const;

  // A live export as a device-file write takes it: the device id, the file image and the stamp
  // that orders it among all exports (taken under the device-table lock, so a larger stamp is a
  // newer live state).
  struct StampedExport {
    std::string device_id;
    persisted::PersistedDeviceConfig config;
    std::uint64_t stamp = 0;
  };
  // The same as export_persisted_device_config, stamped.
  std::expected<StampedExport, std::string> export_stamped_device_config(std::string_view port) const;
  // Stamps an export made under the device-table lock, which the caller holds.
  std::uint64_t next_export_stamp_locked() const { return export_stamps.fetch_add(1) + 1; }

  // The buses that scans read. Replaced (tests script one) and read only under the scan lock.
  std::shared_ptr<inventory::HardwareEnumerator> hardware_enumerator() const { return hardware_enumerator_; }
  void set_hardware_enumerator(std::shared_ptr<inventory::HardwareEnumerator> enumerator);

  bool is_linked_control() const { return linked_control.load(); }
  void set_pause_mode_enabled(bool enabled) { pause_mode_enabled.store(enabled); }

  // LED edit previews (each returns nothing or an error text). Begin switches the output's
  // hardware to the largest LED count it allows and opens the session; end closes it and puts the
  // hardware count back, with one black frame when nothing else keeps the device lit.
  std::expected<void, std::string> begin_led_edit_preview(std::string_view port, std::string_view output_id,
                                                          std::string_view session_id);
  std::expected<void, std::string> update_led_edit_preview(std::string_view port, std::string_view output_id,
                                                           std::string_view session_id, std::uint64_t offset,
                                                           std::vector<interface::Color> colors);
  std::expected<void, std::string> end_led_edit_preview(std::string_view port, std::string_view output_id,
                                                        std::string_view session_id);

  // The receiving ends of the two worker channels; each comes out once, later calls get none.
  std::optional<util::channel::Receiver<ControllerInputDispatch>> take_controller_input_receiver();
  std::optional<util::channel::Receiver<ControllerRecoveryRequest>> take_controller_recovery_receiver();

  const std::filesystem::path config_dir;         // the profile directory; device files live under it
  const std::filesystem::path shared_config_dir;  // the application's shared configuration directory
  const std::shared_ptr<const state::EffectCatalogProbe> catalog;
  const std::shared_ptr<util::Synchronized<DeviceTable>> devices;
  // What keeps devices from working although the service runs; see manager/diagnostics.
  util::Synchronized<api::dto::DeviceDiagnosticsReport> diagnostics;
  util::Synchronized<store::DeviceConfigIndex> device_config_index;
  // Device key to the stamp of the newest live export written under it; read and changed only
  // while device_config_index is locked, so a write never replaces a newer one.
  std::unordered_map<std::string, std::uint64_t> written_export_stamps;
  const std::shared_ptr<LedLockManager> led_locks;
  const std::shared_ptr<edit_preview::LedEditPreviewManager> led_edit_preview;
  // A device runs while any of these answers yes: the configuration's demand, the LED locks, the
  // edit previews.
  const std::vector<std::shared_ptr<const RunnerDemand>> runner_demands;
  // Render threads send through clones of these; each receiving end is taken once by its worker.
  const util::channel::Sender<ControllerInputDispatch> controller_input_tx;
  util::Synchronized<std::optional<util::channel::Receiver<ControllerInputDispatch>>> controller_input_rx;
  const util::channel::Sender<ControllerRecoveryRequest> controller_recovery_tx;
  util::Synchronized<std::optional<util::channel::Receiver<ControllerRecoveryRequest>>> controller_recovery_rx;
  // The effect setup linked control copies into every device; see manager/linked.
  const SharedLinkedRoot linked_root;
  std::mutex scan_lock;                              // held for the whole of a device scan
  std::atomic<std::uint64_t> candidate_sequence{0};  // the next candidate's discovery order
  std::atomic<bool> linked_control{false};
  std::atomic<bool> pause_mode_enabled{true};        // scopes may be paused

  // Process conflicts (manager/conflict, which installs the step): a restore and a controller
  // choice apply the current process snapshot afterwards, so a device gets its conflict state at
  // once. Until the step is installed nothing is applied.
  using ProcessSnapshotStep = std::function<void(LightingManager&, const event::SharedEventBroadcaster&)>;
  void set_process_snapshot_step(ProcessSnapshotStep step);
  // Runs the installed step, if any; the caller holds no lock of the manager.
  void apply_process_snapshot_step(const event::SharedEventBroadcaster& events);

 private:
  mutable std::atomic<std::uint64_t> export_stamps{0};
  util::Synchronized<ProcessSnapshotStep> process_snapshot_step_{"process snapshot step"};
  std::shared_ptr<inventory::HardwareEnumerator> hardware_enumerator_ = inventory::system_hardware_enumerator();

  LightingManager(Token, std::filesystem::path config_dir, std::filesystem::path shared_config_dir,
                  std::shared_ptr<const state::EffectCatalogProbe> catalog,
                  std::shared_ptr<LedLockManager> led_locks,
                  std::shared_ptr<edit_preview::LedEditPreviewManager> led_edit_preview,
                  std::pair<util::channel::Sender<ControllerInputDispatch>,
                            util::channel::Receiver<ControllerInputDispatch>> input,
                  std::pair<util::channel::Sender<ControllerRecoveryRequest>,
                            util::channel::Receiver<ControllerRecoveryRequest>> recovery);
};

}  // namespace manager
