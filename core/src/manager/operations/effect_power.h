#pragma once

// Selecting the effect of a scope (a device, an output or a segment), clearing a scope's own
// selection, selecting and answering only once the render thread shows the new effect, and
// switching scopes or every device on and off. These change the live configuration and let the
// render thread follow; apart from set_all_devices_power_and_persist and the rollback of a failed
// confirmed selection the caller saves the device file and announces the change.
//
// Locks: the device table for the whole of an operation, inside it the device's configuration;
// the active controller is read and released before the configuration is taken. A confirmed
// selection waits for the render thread with no lock held.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "event/event_broadcaster.h"
#include "manager/lighting_manager.h"
#include "manager/runner/switching.h"

namespace manager {

struct SwitchOptions {
  // The render targets whose effect changes show it at once, without the cross-fade.
  bool skip_transition = false;
};

// Selects the effect on the scope (none: the scope follows its parent again). Selecting an effect
// makes everything below the scope follow it and switches all of it on; selecting the effect the
// scope shows already keeps its selection instant, so it does not restart.
std::expected<void, std::string> set_scope_effect_with_options(LightingManager& manager, std::string_view port,
                                                               const std::optional<std::string>& output_id,
                                                               const std::optional<std::string>& segment_id,
                                                               const std::optional<std::string>& effect_id,
                                                               const event::SharedEventBroadcaster& events,
                                                               SwitchOptions options = {});

// What a confirmed selection carries from its change to its wait.
struct PendingScopeSwitch {
  config::DeviceConfig config_snapshot;  // the whole configuration before the change
  SharedDeviceConfig config;             // the configuration changed, to recognise the device after the wait
  SwitchReceiver receiver;
  runner::switching::ExpectedSwitchMap expected;
};

// The same selection, answered once every render target it moves to a new effect shows it (at
// most about 5.25 s). On failure (the render thread's error, a timeout) the whole configuration
// goes back to its state before the change, also over changes others made meanwhile; the device
// file is then saved from it and one "devices-changed" is sent, as others may have saved and
// announced their changes during the wait. A device in its hardware mode goes back to software
// mode, as with a plain selection. Clearing a selection is not confirmed. One confirmed selection
// per device at a time: "Effect switch already in progress".
std::expected<void, std::string> set_scope_effect_wait_ready(LightingManager& manager, std::string_view port,
                                                             const std::optional<std::string>& output_id,
                                                             const std::optional<std::string>& segment_id,
                                                             const std::optional<std::string>& effect_id,
                                                             const event::SharedEventBroadcaster& events);

// The wait and its outcome; blocks with no lock held.
std::expected<void, std::string> finalize_scope_switch_wait_ready(LightingManager& manager, std::string_view port,
                                                                  const event::SharedEventBroadcaster& events,
                                                                  PendingScopeSwitch pending);

// Switches the scope and everything below it off or on; a scope that is off keeps its selection
// and fades to black.
std::expected<void, std::string> set_scope_power_with_options(LightingManager& manager, std::string_view port,
                                                              const std::optional<std::string>& output_id,
                                                              const std::optional<std::string>& segment_id, bool off,
                                                              const event::SharedEventBroadcaster& events,
                                                              SwitchOptions options = {});

// Every device, one after the other; the ports whose power was set (a device that fails is left
// out silently).
std::vector<std::string> set_all_devices_power(LightingManager& manager, bool off,
                                               const event::SharedEventBroadcaster& events);

// The same; switching on also gives devices without any effect the default one. Then saves every
// device whose power was set and emits one "devices-changed". Nothing is saved or emitted when no
// device was set.
std::vector<std::string> set_all_devices_power_and_persist(LightingManager& manager, bool off,
                                                           const event::SharedEventBroadcaster& events);

}  // namespace manager
