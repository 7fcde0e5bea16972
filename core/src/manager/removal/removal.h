#pragma once

// Controllers leave the device table with the plug-in that made them, and an extension changes or
// removes the devices it registered itself.
//
// Removal by plug-in works in three phases: under one hold of the device table the candidates
// leave and the render threads of touched devices are asked to stop; with the table unlocked the
// threads are joined and the controllers disconnected (a slow controller never holds up the
// table); under a second hold the devices that lost their active candidate are rebound. Another
// thread may change the table in between; a port that no longer has a device is skipped.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "event/event_broadcaster.h"
#include "interface/geometry.h"
#include "manager/devices/reconcile.h"
#include "manager/lighting_manager.h"

namespace manager {

// Removes every candidate whose plug-in id is one of `plugin_ids` (a candidate without one never
// matches). Every device that lost a candidate is returned once, sorted by port byte by byte,
// whether it is gone, rebound to a remaining candidate, or kept its active one.
std::vector<RemovedDevice> remove_devices_by_controller_plugins(LightingManager& manager,
                                                                const std::vector<std::string>& plugin_ids,
                                                                const event::SharedEventBroadcaster& events);

// The same for one plug-in id.
std::vector<RemovedDevice> remove_devices_by_controller_plugin(LightingManager& manager, std::string_view plugin_id,
                                                               const event::SharedEventBroadcaster& events);

// An extension removes one of its own devices by its controller port. "Extension device '<port>'
// not found" when no candidate has the port or it belongs to another extension; "Controller
// '<port>' is not an extension device" for a scanned or network controller.
std::expected<RemovedDevice, std::string> remove_extension_device(LightingManager& manager,
                                                                  std::string_view controller_port,
                                                                  std::string_view extension_id,
                                                                  const event::SharedEventBroadcaster& events);

// An extension changes the LED count (and the matrix, when given) of an output of one of its own
// devices: the controller first, then, when it is the device's active controller, the stored
// configuration, and an open edit preview learns the new count. Returns the device's port.
// "Device not found", "Controller candidate not found", the two ownership errors above, the
// controller's own error (nothing else changes), or "Output '<id>' not found" (the controller
// keeps the change).
std::expected<std::string, std::string> update_output_ext_by_controller(LightingManager& manager,
                                                                        std::string_view controller_port,
                                                                        std::string_view extension_id,
                                                                        std::string_view output_id,
                                                                        std::uint64_t leds_count,
                                                                        std::optional<interface::MatrixMap> matrix);

}  // namespace manager
