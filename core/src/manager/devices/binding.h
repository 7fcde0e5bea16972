#pragma once

// Binds a logical device to its device file: finds and merges the stored files that belong to it,
// chooses the active controller, moves stored per-output settings to the chosen controller's output
// ids, applies the stored settings, starts or stops the render thread and writes the merged result
// back. Also the plain save of a device's live state.
//
// Every device-file write here keeps what the store gathered under the same key (identity aliases,
// device path history), and a write never replaces a newer live state already on disk: exports are
// stamped under the device-table lock and the write of an older stamp is skipped.

#include <expected>
#include <string>
#include <string_view>

#include "event/event_broadcaster.h"
#include "manager/lighting_manager.h"
#include "manager/runner_lifecycle.h"

namespace manager {

// The binding of one device; the caller holds the device-table lock and passes the device from the
// table. Render threads it stops go into `stopped` (join them after unlocking) or, without it, to
// the reaper. Returns the first error; see the failure notes in binding.cpp for what stays changed.
// `preference_chosen_by_user`: the device's controller preference was just set by the user, so an
// absent one overrides the stored file's instead of being filled in from it.
std::expected<void, std::string> rebind_device_config_locked(LightingManager& manager, ManagedDevice& device,
                                                             const event::SharedEventBroadcaster& events,
                                                             StoppedRunners* stopped = nullptr,
                                                             bool preference_chosen_by_user = false);

// Rebinds the device at the port; a port without a device is ignored. A failed binding is logged
// and the render thread is still matched to the configuration. Then the current process snapshot
// is applied (LightingManager::apply_process_snapshot_step).
void restore_device_config(LightingManager& manager, std::string_view port,
                           const event::SharedEventBroadcaster& events);

// Writes the device's file from its live state; failures are logged.
void save_device_config(LightingManager& manager, std::string_view port);

}  // namespace manager
