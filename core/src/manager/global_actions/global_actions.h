#pragma once

// The five actions on all lighting at once that the global shortcuts and the tray trigger. They
// report no errors: a device that goes away meanwhile is skipped, a failed save is logged by the
// save itself, and a failed event emission is ignored.
//
// Locks: the device table, and inside it one device's configuration at a time; no lock is held
// while device files are written or an event is emitted.

#include <expected>
#include <string>
#include <vector>

#include "api/dto/core_config.h"
#include "event/event_broadcaster.h"
#include "manager/lighting_manager.h"
#include "manager/scope/config.h"

namespace manager {

// Runs the action; always succeeds.
std::expected<void, std::string> execute_shortcut_action(LightingManager& manager, api::dto::ShortcutAction action,
                                                         const event::SharedEventBroadcaster& events);

// Whether "toggle all lights" switches off: yes as soon as one device is lit, and with no devices
// at all; no when every device is dark.
bool toggle_all_lights_turns_off(LightingManager& manager);

// Steps the brightness of every device, and of every output and segment that selects a known
// effect of its own, by `step` (clamped to 0..100). Saves each device that changed and emits one
// "devices-changed" when any did. Returns the changed ports, in the order visited.
std::vector<std::string> adjust_all_devices_brightness_and_persist(LightingManager& manager, int step,
                                                                   const event::SharedEventBroadcaster& events);

// The step on one configuration: the device, and the outputs and segments whose own selection is
// an effect the catalogue knows (the others follow their parent). Whether any value changed.
bool adjust_explicit_brightness(config::DeviceConfig& config, const state::EffectCatalogProbe& catalog, int step);

}  // namespace manager
