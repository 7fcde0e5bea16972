#pragma once

// When a device has a render thread. A device runs while any of the manager's runner demands
// answers yes or its active controller declares device settings, and never while a conflicting
// process that the user has not chosen to ignore runs. Every operation that changes what a device
// needs calls ensure_runner_state_for_device afterwards; a running thread is never restarted for a
// configuration change, it reads the configuration every frame.
//
// None of these waits for a render thread while the device table is locked: a thread stopped
// under the lock only has its flag cleared and is joined by the reaper once its frame is over, so
// a thread that is itself waiting for the table (its preview callback) or that runs the stop
// (the same callback, on the thread) never hangs the stop. restart_active_runners waits for the
// old threads with the table unlocked, so that no old effect instance outlives the restart.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "event/event_broadcaster.h"
#include "manager/lighting_manager.h"

namespace manager {

// Threads stopped under the device-table lock, for the caller to wait for once it has released it.
using StoppedRunners = std::vector<DeviceRunner>;

// Reaps a thread that has ended, pushes the stored controller settings to the active controller,
// then starts or stops the thread. The caller holds the device-table lock. A stopped thread has
// its flag cleared and goes into `stopped` when given (the caller then calls stop_inner on each
// after unlocking), otherwise to the reaper. Fails only when the device's configuration lock is
// poisoned.
std::expected<void, std::string> ensure_runner_state_for_device(LightingManager& manager, ManagedDevice& device,
                                                                std::string_view port,
                                                                const event::SharedEventBroadcaster& events,
                                                                StoppedRunners* stopped = nullptr);

// The same for the device at the port of the locked table; "Device not found" when there is none.
std::expected<void, std::string> ensure_runner_state_locked(LightingManager& manager, DeviceTable& devices,
                                                            std::string_view port,
                                                            const event::SharedEventBroadcaster& events,
                                                            StoppedRunners* stopped = nullptr);

// Locks the device table and runs ensure_runner_state_locked; a thread it stopped has ended when
// this returns (unless this runs on that thread).
std::expected<void, std::string> refresh_device_runtime(LightingManager& manager, std::string_view port,
                                                        const event::SharedEventBroadcaster& events);

// After the plug-ins changed: stops every running thread, waits for each, and evaluates those
// devices again, so they get fresh effect and controller instances. Devices without a thread are
// not touched.
void restart_active_runners(LightingManager& manager, const event::SharedEventBroadcaster& events);

}  // namespace manager
