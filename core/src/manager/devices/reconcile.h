#pragma once

// Keeps the device table in step with the hardware: controllers join logical devices as
// candidates, candidates whose hardware is gone leave, bound hardware is probed again on request,
// the user picks the controller of a device, and every device's configuration follows its active
// controller's outputs. Every change of a device's candidates ends in a rebind (binding.h).
//
// Locks: a scan holds the scan lock throughout and takes the device table several times inside;
// enumeration, plug-in probing, render-thread joins and Controller::disconnect run with the table
// unlocked. None of these functions may be called with the device table locked.
//
// A bus that could not be enumerated is not taken for a bus without devices: its bound inventory
// controllers count as present, so a transient failure neither disconnects them nor stops their
// render threads, and a manual reopen leaves them bound.

#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "event/event_broadcaster.h"
#include "interface/controller.h"
#include "manager/inventory/hardware_candidates.h"
#include "manager/lighting_manager.h"

namespace manager {

struct AddedDevice {
  std::string port;       // the logical device that received the controller
  std::string device_id;  // its device id after the addition
  bool operator==(const AddedDevice&) const = default;
};

struct RemovedDevice {
  std::string port;
  std::string device_id;  // at the moment of the removal
  bool operator==(const RemovedDevice&) const = default;
};

// What a scan changed.
struct DeviceChange {
  std::vector<AddedDevice> added;     // in the order of the additions
  std::vector<std::string> updated;   // ports; the scans here leave it empty
  std::vector<RemovedDevice> removed;
  bool operator==(const DeviceChange&) const = default;
};

// Adds the controller as a candidate: to the device whose match key it shares, else to the device
// already under its device path, else to a new device under that path. None when another candidate
// already has its controller port (the controller is then released without disconnect). Neither
// reads the stored configuration nor starts a render thread: the caller restores the device.
std::optional<AddedDevice> add_controller(LightingManager& manager, std::unique_ptr<interface::Controller> controller,
                                          CandidateOrigin origin);

// Removes the candidate with this controller port: the device goes with its last candidate; an
// active candidate's render thread stops and the device is rebound to the one that remains. The
// thread is joined and then the controller disconnected, both with the table unlocked. None when
// no device has the candidate.
std::optional<RemovedDevice> remove_controller_candidate(LightingManager& manager, std::string_view controller_port,
                                                         const event::SharedEventBroadcaster& events);

// Applies a scan's newly created controllers: removes the inventory candidates that neither a new
// controller nor `present` (when given and not empty) still shows, then adds and restores each new
// controller, then refreshes every device's outputs. The caller holds the scan lock.
DeviceChange reconcile_controllers(LightingManager& manager, std::vector<std::unique_ptr<interface::Controller>> controllers,
                                   const inventory::PresenceSet* present, const event::SharedEventBroadcaster& events);

// The automatic scan (start-up, hot-plug): enumerate, probe what is not bound yet, reconcile.
DeviceChange reconcile_inventory(LightingManager& manager, const event::SharedEventBroadcaster& events);

// The scan a user asks for: first releases the bound inventory candidates of the serial ports
// and/or HID devices it finds, so their hardware is probed again. A released device that is found
// again is listed as removed and as added.
DeviceChange reconcile_inventory_manual(LightingManager& manager, bool reopen_serial, bool reopen_hid,
                                        const event::SharedEventBroadcaster& events);

// Stores the user's controller choice (none: automatic) and rebinds the device; "Device not found"
// or the rebind's error. The choice stays stored even when the rebind fails. After a successful
// rebind the current process snapshot is applied.
std::expected<void, std::string> set_device_controller(LightingManager& manager, std::string_view port,
                                                       std::optional<std::string> controller_id,
                                                       const event::SharedEventBroadcaster& events);

// Reconciles every device's configuration with its active controller's outputs.
void sync_all_output_defs(LightingManager& manager);

// ---- on the locked table ----

// The port of the device that has a candidate under this controller port.
std::optional<std::string> find_device_port_by_controller_port_locked(const DeviceTable& devices,
                                                                      std::string_view controller_port);

// Sorted, without duplicates: the controller ports of the inventory candidates whose presence key
// is one of `keys`.
std::vector<std::string> collect_inventory_ports_to_release(const DeviceTable& devices,
                                                            const inventory::PresenceSet& keys);

// The presence keys of the serial candidates (when `reopen_serial`) and the HID candidates (when
// `reopen_hid`).
inventory::PresenceSet native_presence_keys_for_reopen(std::span<const interface::HardwareCandidate> candidates,
                                                       bool reopen_serial, bool reopen_hid);

// Calls disconnect under the controller's lock; its error is of no use to anyone and is dropped.
void disconnect_candidate(const ControllerCandidate& candidate);

}  // namespace manager
