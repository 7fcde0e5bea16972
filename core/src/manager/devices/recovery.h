#pragma once

// Recovery of one serial controller whose frames stopped arriving (the device was reset or
// re-enumerated): the failed candidate is dropped and the port probed again, without a full scan.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "event/event_broadcaster.h"
#include "manager/devices/reconcile.h"
#include "manager/lighting_manager.h"

namespace manager {

enum class SerialRecoveryStatus {
  Recovered,          // a new controller was added for the port
  DeviceUnavailable,  // the port is not there now
  ProbeFailed,        // the port is there, but no driver took it
  Superseded,         // a newer candidate replaced the failed one, or took the port meanwhile
  Unsupported,        // not a scanned serial controller
};

// "Recovered", "DeviceUnavailable", ... as logs show a status.
std::string_view status_name(SerialRecoveryStatus status);
// "recovered", "device_unavailable", ... as analytics report it.
std::string_view status_text(SerialRecoveryStatus status);

// Replaces the scanned serial controller under `controller_port` that had `discovery_order` by a
// freshly probed one, holding the scan lock throughout: the old candidate is removed (also when
// the port is gone), the port's serial hardware is offered to the drivers, and what they create is
// added and restored. The change never lists updated devices.
std::pair<DeviceChange, SerialRecoveryStatus> recover_inventory_serial_controller(
    LightingManager& manager, std::string_view controller_port, std::uint64_t discovery_order,
    const event::SharedEventBroadcaster& events);

}  // namespace manager
