#pragma once

// Devices that select no effect anywhere stay dark; these give such devices the default fallback
// effect (the first of persisted::FALLBACK_EFFECT_IDS the catalogue knows), switched on: when a
// device is first found and when the user switches every device on. Linked control is not asked:
// discovery pushes the linked setup into new devices before it calls these.

#include <string>
#include <vector>

#include "event/event_broadcaster.h"
#include "manager/dto/dto.h"
#include "manager/lighting_manager.h"

namespace manager {

// Gives every device of the list that has no effect on its device scope, any output or any
// segment the default effect, and saves it. Never fails: problems are logged. The two names serve
// the start-up scan (all devices) and later scans (the added ones).
void apply_default_effect_to_devices(LightingManager& manager, const std::vector<std::string>& ports,
                                     const event::SharedEventBroadcaster& events);
void apply_default_effect_to_new_devices(LightingManager& manager, const std::vector<std::string>& ports,
                                         const event::SharedEventBroadcaster& events);

// The ports of the records, in record order, that are among `ports` and show no effect anywhere.
std::vector<std::string> select_effectless_device_ports(const std::vector<dto::Device>& devices,
                                                        const std::vector<std::string>& ports);

// Switches each device on and selects the default effect on it, saving the ones that took it.
void apply_default_effect_to_selected_ports(LightingManager& manager, std::vector<std::string> ports,
                                            const event::SharedEventBroadcaster& events);

}  // namespace manager
