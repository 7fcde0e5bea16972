#pragma once

// Controller inputs: a device's button (say) names the setting whose value is the software action
// to run. Render threads drain the inputs and send them over the manager's input channel; one
// worker thread receives them and runs their actions here, one at a time.
//
// Locks: the device table, inside it the active controller (released at once) and then the
// device's configuration; the table is released before the action runs, and the action (a power
// operation) takes its own.

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "event/event_broadcaster.h"
#include "manager/lighting_manager.h"

namespace manager {

// The action the input's setting currently selects, run through dispatch_controller_setting_action;
// "Device not found", the setting's error, or "Device setting '<key>' does not select an action".
std::expected<void, std::string> dispatch_controller_input(LightingManager& manager,
                                                           const ControllerInputDispatch& dispatch,
                                                           const event::SharedEventBroadcaster& events);

// Runs one software action on the device. "device.power.toggle" switches the whole device off
// while any part of it is on, else on; then saves its file and emits "devices-changed". Any other
// action: "Unknown controller software action '<action>'".
std::expected<void, std::string> dispatch_controller_setting_action(LightingManager& manager, std::string_view port,
                                                                    std::string_view action,
                                                                    const event::SharedEventBroadcaster& events);

// Starts the input worker once: it takes the receiving end out of the manager (a later call finds
// none and does nothing) and holds the manager only weakly. It ends when the channel closes or the
// manager is gone; a failing input is logged at debug level and the next one is taken.
void init_controller_input_callback(const std::shared_ptr<LightingManager>& manager,
                                    event::SharedEventBroadcaster events);

}  // namespace manager
