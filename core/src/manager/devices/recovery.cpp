/*
 * Recovers one scanned serial controller while holding the scan lock. It reads the failed
 * candidate's discovery order and origin from the table, enumerates the inventory hardware and
 * keeps only the serial-port candidates with the port's presence key. It then removes the old
 * candidate, offers the kept hardware to the drivers, and adds and restores what they create. The
 * first check that fails decides the status, and Recovered needs at least one added controller.
 */
#include "manager/devices/recovery.h"

#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include "interface/identity.h"
#include "logging/logging.h"
#include "manager/devices/binding.h"
#include "manager/inventory/hardware_candidates.h"

namespace manager {

namespace {

constexpr std::string_view LOG_TARGET = "corvane::manager::devices";

// The two fields recovery compares. They are copied out so that the table's lock is released
// before anything is removed or probed.
struct FailedCandidate {
  std::uint64_t discovery_order = 0;
  CandidateOrigin origin = CandidateOrigin::Inventory;
};

// Searches every device's candidate map and returns the first match. A table that cannot be locked
// is logged and treated like a port no candidate holds, so recovery goes on to probe the port.
std::optional<FailedCandidate> find_candidate(LightingManager& manager, std::string_view controller_port) {
  auto found = manager.devices->with_lock([&](const DeviceTable& table) -> std::optional<FailedCandidate> {
    for (const auto& [port, device] : table) {
      const auto candidate = device.candidates.find(std::string(controller_port));
      if (candidate != device.candidates.end()) {
        return FailedCandidate{candidate->second.discovery_order, candidate->second.origin};
      }
    }
    return std::nullopt;
  });
  if (!found) {
    logging::warn(LOG_TARGET, "failed to read the device table for recovery", {{"err", found.error()}});
    return std::nullopt;
  }
  return *found;
}

}  // namespace

// Both switches name every enumerator; the trailing returns only serve values outside the
// enumeration.
std::string_view status_name(SerialRecoveryStatus status) {
  switch (status) {
    case SerialRecoveryStatus::Recovered: return "Recovered";
    case SerialRecoveryStatus::DeviceUnavailable: return "DeviceUnavailable";
    case SerialRecoveryStatus::ProbeFailed: return "ProbeFailed";
    case SerialRecoveryStatus::Superseded: return "Superseded";
    case SerialRecoveryStatus::Unsupported: return "Unsupported";
  }
  return "Unsupported";
}

std::string_view status_text(SerialRecoveryStatus status) {
  switch (status) {
    case SerialRecoveryStatus::Recovered: return "recovered";
    case SerialRecoveryStatus::DeviceUnavailable: return "device_unavailable";
    case SerialRecoveryStatus::ProbeFailed: return "probe_failed";
    case SerialRecoveryStatus::Superseded: return "superseded";
    case SerialRecoveryStatus::Unsupported: return "unsupported";
  }
  return "unsupported";
}

std::pair<DeviceChange, SerialRecoveryStatus> recover_inventory_serial_controller(
    LightingManager& manager, std::string_view controller_port, std::uint64_t discovery_order,
    const event::SharedEventBroadcaster& events) {
  // Held for the whole recovery, so no scan adds or removes candidates between the lookup, the
  // removal and the additions.
  std::lock_guard scan(manager.scan_lock);
  DeviceChange change;

  const auto failed = find_candidate(manager, controller_port);
  // A different order means the candidate was replaced after the failure was reported. For
  // example, a report for order 4 while the table holds order 7 leaves the newer controller
  // untouched and removes nothing.
  if (failed && failed->discovery_order != discovery_order) return {change, SerialRecoveryStatus::Superseded};
  if (failed && failed->origin != CandidateOrigin::Inventory) return {change, SerialRecoveryStatus::Unsupported};
  // A port no candidate holds any more is still probed.
  if (!inventory::is_probable_serial_port(controller_port)) return {change, SerialRecoveryStatus::Unsupported};

  // Matching on the presence key, and on serial-port kind alone, offers only this port to the
  // drivers instead of everything the enumeration found.
  const std::string target = interface::controller_presence_key(controller_port);
  std::vector<interface::HardwareCandidate> kept;
  for (auto& candidate : inventory::enumerate_inventory_candidates(*manager.hardware_enumerator()).candidates) {
    if (std::holds_alternative<interface::SerialPortCandidate>(candidate.kind) && candidate.presence_key() == target) {
      kept.push_back(std::move(candidate));
    }
  }

  // The removal comes before the presence check, so a DeviceUnavailable result still lists the
  // removed device and has stopped its render thread.
  if (failed) {
    if (auto removed = remove_controller_candidate(manager, controller_port, events)) {
      change.removed.push_back(std::move(*removed));
    }
  }
  if (kept.empty()) return {change, SerialRecoveryStatus::DeviceUnavailable};

  auto controllers = inventory::try_create_inventory_controllers(kept, {});
  // An empty result means the port is present but no driver created a controller for it.
  if (controllers.empty()) return {change, SerialRecoveryStatus::ProbeFailed};
  for (auto& controller : controllers) {
    // add_controller gives none when another candidate already holds the controller port. Only the
    // devices actually added are restored and reported.
    if (auto added = add_controller(manager, std::move(controller), CandidateOrigin::Inventory)) {
      restore_device_config(manager, added->port, events);
      change.added.push_back(std::move(*added));
    }
  }
  sync_all_output_defs(manager);
  // When controllers were created but none was added, another candidate took the port meanwhile,
  // and this counts as Superseded.
  const auto status = change.added.empty() ? SerialRecoveryStatus::Superseded : SerialRecoveryStatus::Recovered;
  return {std::move(change), status};
}

}  // namespace manager
