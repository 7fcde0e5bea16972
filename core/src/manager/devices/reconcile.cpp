/*
 * Keeps the device table in step with the hardware: it scans the serial and HID buses, builds
 * controllers for candidates not yet bound, removes bound inventory candidates whose hardware has
 * vanished, and adds the new controllers before rebinding their devices. Each step takes the
 * device-table lock separately through with_lock. Render threads stopped under the lock are
 * collected and joined only after it is released. A removed candidate's controller is disconnected
 * only after its thread is joined. `scan_lock` keeps the two inventory scans from interleaving,
 * and within a reconcile removals run before additions.
 */
#include "manager/devices/reconcile.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <unordered_map>
#include <utility>

#include "logging/logging.h"
#include "manager/devices/binding.h"
#include "manager/diagnostics/diagnostics.h"

namespace manager {

namespace {

constexpr std::string_view LOG_TARGET = "corvane::manager::devices";

// Joins the stopped threads; the table must be unlocked.
void join(StoppedRunners& stopped) {
  // stop_inner joins each thread; clearing lets the same list collect threads stopped by a later
  // rebind.
  for (auto& runner : stopped) runner.stop_inner();
  stopped.clear();
}

// Takes the device's render thread out and asks it to stop.
void take_runner(ManagedDevice& device, StoppedRunners& stopped) {
  if (!device.runner) return;
  DeviceRunner runner = std::move(*std::exchange(device.runner, std::nullopt));
  runner.request_stop();
  stopped.push_back(std::move(runner));
}

// Whether a bound candidate's presence key belongs to the HID bus (serial otherwise).
bool is_hid_presence_key(std::string_view key) {
  // A key counts as HID when it parses as a HID path identity or has a HID prefix; every other
  // key, for example "COM3", is treated as serial.
  return interface::parse_hid_path_identity(key).has_value() || key.starts_with("hid:") ||
         key.starts_with("/dev/hidraw");
}

// The presence keys of the bound candidates (inventory and network; extension candidates never).
inventory::PresenceSet bound_presence_set(LightingManager& manager) {
  // Extension candidates are left out. When the lock cannot be taken, the warning is logged and an
  // empty set is returned.
  auto bound = manager.devices->with_lock([](const DeviceTable& devices) {
    inventory::PresenceSet keys;
    for (const auto& [port, device] : devices) {
      for (const auto& [controller_port, candidate] : device.candidates) {
        if (candidate.origin != CandidateOrigin::Extension) keys.insert(candidate.presence_key);
      }
    }
    return keys;
  });
  if (!bound) {
    logging::warn(LOG_TARGET, "failed to read bound devices", {{"err", bound.error()}});
    return {};
  }
  return std::move(*bound);
}

// A bus that could not be read says nothing about its devices: their bound inventory candidates
// count as present.
void keep_failed_bus_present(LightingManager& manager, const inventory::InventoryEnumeration& found,
                             inventory::PresenceSet& present) {
  // Both buses were read, so the scan alone decides presence.
  if (found.serial_ok && found.hid_ok) return;
  (void)manager.devices->with_lock([&](const DeviceTable& devices) {
    for (const auto& [port, device] : devices) {
      for (const auto& [controller_port, candidate] : device.candidates) {
        if (candidate.origin != CandidateOrigin::Inventory) continue;
        const bool hid = is_hid_presence_key(candidate.presence_key);
        // Example: with hid_ok false and serial_ok true, every bound inventory HID key is added,
        // while a serial candidate stays present only if the scan found it.
        if ((hid && !found.hid_ok) || (!hid && !found.serial_ok)) present.insert(candidate.presence_key);
      }
    }
  });
}

// What a scan reads of the hardware: the candidates and their presence set, in which a bus that
// could not be read keeps its bound devices.
struct ScannedHardware {
  inventory::InventoryEnumeration found;
  inventory::PresenceSet present;
  // Counted before keep_failed_bus_present adds the bound keys of unread buses.
  std::size_t present_count = 0;  // the candidates' own keys, as logged
};

ScannedHardware scan_hardware(LightingManager& manager, const event::SharedEventBroadcaster& events) {
  ScannedHardware scanned;
  scanned.found = inventory::enumerate_inventory_candidates(*manager.hardware_enumerator());
  // The CH340 diagnostic is refreshed after every enumeration, before presence is derived.
  refresh_ch340_diagnostic(manager, events);
  scanned.present = inventory::candidates_to_presence_set(scanned.found.candidates);
  scanned.present_count = scanned.present.size();
  keep_failed_bus_present(manager, scanned.found, scanned.present);
  return scanned;
}

}  // namespace

std::optional<std::string> find_device_port_by_controller_port_locked(const DeviceTable& devices,
                                                                      std::string_view controller_port) {
  // Linear search over every device's candidates; the port of the first device holding the
  // controller port is returned.
  for (const auto& [port, device] : devices) {
    if (device.candidates.contains(std::string(controller_port))) return port;
  }
  return std::nullopt;
}

std::vector<std::string> collect_inventory_ports_to_release(const DeviceTable& devices,
                                                            const inventory::PresenceSet& keys) {
  // The set removes duplicates and sorts the ports.
  std::set<std::string> ports;
  for (const auto& [port, device] : devices) {
    for (const auto& [controller_port, candidate] : device.candidates) {
      if (candidate.origin == CandidateOrigin::Inventory && keys.contains(candidate.presence_key)) {
        ports.insert(controller_port);
      }
    }
  }
  return {ports.begin(), ports.end()};
}

inventory::PresenceSet native_presence_keys_for_reopen(std::span<const interface::HardwareCandidate> candidates,
                                                       bool reopen_serial, bool reopen_hid) {
  inventory::PresenceSet keys;
  for (const auto& candidate : candidates) {
    // Every non-serial candidate kind is treated as HID.
    const bool serial = std::holds_alternative<interface::SerialPortCandidate>(candidate.kind);
    if ((serial && reopen_serial) || (!serial && reopen_hid)) keys.insert(candidate.presence_key());
  }
  return keys;
}

// Both a failure to lock and the disconnect result are ignored.
void disconnect_candidate(const ControllerCandidate& candidate) {
  (void)candidate.controller->with_lock(
      [](std::unique_ptr<interface::Controller>& controller) { (void)controller->disconnect(); });
}

std::optional<AddedDevice> add_controller(LightingManager& manager, std::unique_ptr<interface::Controller> controller,
                                          CandidateOrigin origin) {
  // The sequence number is taken before the controller is read, so a failed read still uses one
  // up.
  const std::uint64_t order = manager.candidate_sequence.fetch_add(1);
  auto made = ControllerCandidate::from_controller(std::move(controller), origin, order);
  if (!made) {
    logging::warn(LOG_TARGET, "failed to read new controller", {{"err", made.error()}});
    return std::nullopt;
  }
  auto& [candidate, outputs] = *made;
  auto added = manager.devices->with_lock([&](DeviceTable& devices) -> std::optional<AddedDevice> {
    // Refused: the controller goes with `made`, after the table is unlocked, without disconnect.
    if (find_device_port_by_controller_port_locked(devices, candidate.controller_port)) return std::nullopt;
    for (auto& [port, device] : devices) {
      // A matching path key joins the existing device. `outputs` is only used for a new device,
      // and adding a candidate leaves the active controller port unchanged.
      if (device.device_path_key != candidate.device_path_key) continue;
      std::string controller_port = candidate.controller_port;
      device.candidates.emplace(std::move(controller_port), std::move(candidate));
      return AddedDevice{port, device.device_id};
    }
    // A device already under this path (its key has changed since) takes the controller too rather
    // than being replaced, which would drop its controllers without disconnect.
    std::string port = candidate.device_path;
    if (const auto existing = devices.find(port); existing != devices.end()) {
      std::string controller_port = candidate.controller_port;
      existing->second.candidates.emplace(std::move(controller_port), std::move(candidate));
      return AddedDevice{port, existing->second.device_id};
    }
    auto device = ManagedDevice::create(port, std::move(candidate), std::move(outputs), *manager.catalog);
    AddedDevice result{port, device.device_id};
    devices.emplace(std::move(port), std::move(device));
    return result;
  });
  // Only a lock failure reaches this branch. A refusal comes back as an empty optional inside
  // `added` and is returned without a warning.
  if (!added) {
    logging::warn(LOG_TARGET, "failed to add controller", {{"err", added.error()}});
    return std::nullopt;
  }
  return *added;
}

std::optional<RemovedDevice> remove_controller_candidate(LightingManager& manager, std::string_view controller_port,
                                                         const event::SharedEventBroadcaster& events) {
  // Carries the extracted candidate out of the lock, so it can be disconnected after the threads
  // are joined.
  struct Removal {
    RemovedDevice removed;
    ControllerCandidate candidate;
    bool rebind = false;
  };
  StoppedRunners stopped;
  auto taken = manager.devices->with_lock([&](DeviceTable& devices) -> std::optional<Removal> {
    const auto port = find_device_port_by_controller_port_locked(devices, controller_port);
    if (!port) return std::nullopt;
    ManagedDevice& device = devices.at(*port);
    // Checked before the extract, which would remove the port from the candidates.
    const bool was_active = device.active_controller_port == controller_port;
    auto node = device.candidates.extract(std::string(controller_port));
    Removal removal{{device.port, device.device_id}, std::move(node.mapped()), false};
    // Last candidate: the device leaves the table, and no rebind follows.
    if (device.candidates.empty()) {
      take_runner(device, stopped);
      devices.erase(*port);
    } else if (was_active) {
      take_runner(device, stopped);
      // Until the rebind below, the best remaining candidate stands in, so that the device never
      // sits in the table without an active candidate.
      device.active_controller_port = resolve_candidate_port(device.candidates, device.preferred_controller_id);
      removal.rebind = true;
    }
    return removal;
  });
  if (!taken) {
    logging::warn(LOG_TARGET, "failed to remove controller candidate",
                  {{"controller_port", controller_port}, {"err", taken.error()}});
    return std::nullopt;
  }
  // No device holds this controller port, so nothing was done.
  if (!*taken) return std::nullopt;
  Removal& removal = **taken;

  // The thread lets go of the controller before it is disconnected.
  join(stopped);
  // Runs outside the table lock, after the removed candidate's thread has let go of the
  // controller.
  disconnect_candidate(removal.candidate);

  // The rebind takes a fresh lock. A device that left the table in between counts as done without
  // error.
  if (removal.rebind) {
    const std::string& port = removal.removed.port;
    auto rebound = manager.devices->with_lock([&](DeviceTable& devices) -> std::expected<void, std::string> {
      const auto found = devices.find(port);
      if (found == devices.end()) return {};
      return rebind_device_config_locked(manager, found->second, events, &stopped);
    });
    // Joins the threads stopped by the rebind, again after unlocking.
    join(stopped);
    if (!rebound) {
      logging::warn(LOG_TARGET, "failed to refresh logical device after candidate removal",
                    {{"port", port}, {"err", rebound.error()}});
    }
  }
  return std::move(removal.removed);
}

DeviceChange reconcile_controllers(LightingManager& manager,
                                   std::vector<std::unique_ptr<interface::Controller>> controllers,
                                   const inventory::PresenceSet* present, const event::SharedEventBroadcaster& events) {
  logging::Span span(logging::Level::Debug, LOG_TARGET, "devices.reconcile");
  // Probes keyed by controller port. `probe_order` keeps the input order for adding, and
  // `probe_keys` holds the presence keys of the probed ports.
  std::unordered_map<std::string, std::unique_ptr<interface::Controller>> probes;
  std::vector<std::string> probe_order;
  inventory::PresenceSet probe_keys;
  for (auto& controller : controllers) {
    std::string port = controller->controller_port();
    if (probes.contains(port)) {
      logging::warn(LOG_TARGET, "duplicate controller port from probes, keeping first", {{"controller_port", port}});
      continue;  // released with `controllers`
    }
    probe_keys.insert(interface::controller_presence_key(port));
    probe_order.push_back(port);
    probes.emplace(std::move(port), std::move(controller));
  }

  // A null or empty presence set turns the presence check off, so a bound inventory candidate then
  // survives only when it is probed again.
  const bool check_present = present != nullptr && !present->empty();
  auto gone = manager.devices->with_lock([&](const DeviceTable& devices) {
    std::vector<std::string> ports;
    for (const auto& [port, device] : devices) {
      for (const auto& [controller_port, candidate] : device.candidates) {
        if (candidate.origin != CandidateOrigin::Inventory) continue;
        // A candidate is kept when it is probed again, by port or by presence key, or when the
        // scan reports it present.
        if (probes.contains(controller_port) || probe_keys.contains(candidate.presence_key)) continue;
        if (check_present && present->contains(candidate.presence_key)) continue;
        ports.push_back(controller_port);
      }
    }
    return ports;
  });
  // If the table could not be read, nothing is removed, but the probes are still added.
  if (!gone) logging::warn(LOG_TARGET, "failed to read bound devices", {{"err", gone.error()}});

  DeviceChange change;
  for (const auto& controller_port : gone.value_or(std::vector<std::string>{})) {
    if (auto removed = remove_controller_candidate(manager, controller_port, events)) {
      change.removed.push_back(std::move(*removed));
    }
  }
  for (const auto& port : probe_order) {
    // Each accepted controller's device is rebound through restore_device_config, even when it
    // joined an existing device; a refused controller is released by add_controller.
    if (auto added = add_controller(manager, std::move(probes.at(port)), CandidateOrigin::Inventory)) {
      restore_device_config(manager, added->port, events);
      change.added.push_back(std::move(*added));
    }
  }
  // After all removals and additions, every device's outputs are synced once more.
  sync_all_output_defs(manager);
  return change;
}

DeviceChange reconcile_inventory(LightingManager& manager, const event::SharedEventBroadcaster& events) {
  // Held through the scan and the whole reconcile.
  std::lock_guard scan(manager.scan_lock);
  logging::Span span(logging::Level::Debug, LOG_TARGET, "devices.inventory_scan");
  const ScannedHardware scanned = scan_hardware(manager, events);
  const auto bound = bound_presence_set(manager);
  auto controllers = inventory::try_create_inventory_controllers(scanned.found.candidates, bound);
  logging::debug(LOG_TARGET, "native inventory probe finished",
                 {{"candidate_count", scanned.found.candidates.size()},
                  {"present_count", scanned.present_count},
                  {"skipped_count", bound.size()},
                  {"found_count", controllers.size()}});
  return reconcile_controllers(manager, std::move(controllers), &scanned.present, events);
}

DeviceChange reconcile_inventory_manual(LightingManager& manager, bool reopen_serial, bool reopen_hid,
                                        const event::SharedEventBroadcaster& events) {
  std::lock_guard scan(manager.scan_lock);
  logging::Span span(logging::Level::Debug, LOG_TARGET, "devices.inventory_scan",
                     {{"reopen_serial", reopen_serial}, {"reopen_hid", reopen_hid}});
  const ScannedHardware scanned = scan_hardware(manager, events);

  // Only hardware the enumeration shows is released: a bus that could not be read has no
  // candidates here, so its bound devices stay.
  std::vector<RemovedDevice> pre_removed;
  // Presence keys of the scanned candidates on the buses chosen for reopening.
  const auto reopen = native_presence_keys_for_reopen(scanned.found.candidates, reopen_serial, reopen_hid);
  if (!reopen.empty()) {
    auto ports = manager.devices->with_lock(
        [&](const DeviceTable& devices) { return collect_inventory_ports_to_release(devices, reopen); });
    if (!ports) logging::warn(LOG_TARGET, "failed to read bound devices", {{"err", ports.error()}});
    // The released candidates leave the table, so their keys are missing from the bound set read
    // below.
    for (const auto& controller_port : ports.value_or(std::vector<std::string>{})) {
      if (auto removed = remove_controller_candidate(manager, controller_port, events)) {
        pre_removed.push_back(std::move(*removed));
      }
    }
  }

  const auto bound = bound_presence_set(manager);
  auto controllers = inventory::try_create_inventory_controllers(scanned.found.candidates, bound);
  logging::debug(LOG_TARGET, "manual inventory probe finished",
                 {{"candidate_count", scanned.found.candidates.size()},
                  {"present_count", scanned.present_count},
                  {"skipped_count", bound.size()},
                  {"pre_removed_count", pre_removed.size()},
                  {"found_count", controllers.size()}});
  DeviceChange change = reconcile_controllers(manager, std::move(controllers), &scanned.present, events);
  // A pre-removed device is added to the result unless the reconcile already reported a removal
  // for the same port.
  for (auto& removed : pre_removed) {
    const bool listed = std::any_of(change.removed.begin(), change.removed.end(),
                                    [&](const RemovedDevice& r) { return r.port == removed.port; });
    if (!listed) change.removed.push_back(std::move(removed));
  }
  return change;
}

std::expected<void, std::string> set_device_controller(LightingManager& manager, std::string_view port,
                                                       std::optional<std::string> controller_id,
                                                       const event::SharedEventBroadcaster& events) {
  StoppedRunners stopped;
  auto result = manager.devices->with_lock([&](DeviceTable& devices) -> std::expected<void, std::string> {
    const auto found = devices.find(std::string(port));
    if (found == devices.end()) return std::unexpected(std::string("Device not found"));
    // An empty `controller_id` clears the preference. The rebind is told the user chose it, so the
    // stored file's preference does not fill it back in.
    found->second.preferred_controller_id = std::move(controller_id);
    return rebind_device_config_locked(manager, found->second, events, &stopped, /*preference_chosen_by_user=*/true);
  });
  join(stopped);
  // The process snapshot is applied only after a successful rebind.
  if (result) manager.apply_process_snapshot_step(events);
  return result;
}

void sync_all_output_defs(LightingManager& manager) {
  auto synced = manager.devices->with_lock([&](DeviceTable& devices) {
    for (auto& [port, device] : devices) {
      // A failure on one device is logged, and the remaining devices are still synced.
      auto result = device.sync_config_with_active_outputs(*manager.catalog);
      if (!result) {
        logging::warn(LOG_TARGET, "failed to sync device outputs", {{"port", port}, {"err", result.error()}});
      }
    }
  });
  if (!synced) logging::warn(LOG_TARGET, "failed to sync device outputs", {{"err", synced.error()}});
}

}  // namespace manager
