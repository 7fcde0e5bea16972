#pragma once

// Controller recovery: a render thread whose frame could not be delivered asks, over the manager's
// recovery channel, for its controller to be replaced. One worker thread, "controller-recovery",
// takes the requests one after the other and retries each at growing delays until the device is
// back, is given up, or the request turns out to be moot.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "event/event_broadcaster.h"
#include "manager/devices/recovery.h"
#include "manager/discovery/discovery.h"

namespace manager::discovery {

// Controller port to the highest discovery order accepted for it; it only grows.
using RecoveryGenerations = std::unordered_map<std::string, std::uint64_t>;

// Accepts a request for a newer candidate than any accepted for the port before (and notes it);
// false for a duplicate or stale one.
bool mark_controller_recovery_generation(RecoveryGenerations& generations, std::string_view controller_port,
                                         std::uint64_t discovery_order);

inline constexpr int RECOVERY_ATTEMPTS = 4;
// The wait before attempt n (from 1): 250 ms doubled n - 1 times.
std::chrono::milliseconds recovery_delay(int attempt);

// One attempt: recovers the controller, reports "serial_recovery" to analytics, and on a change
// applies its consequences and emits "devices-changed".
SerialRecoveryStatus recovery_scan(const SharedManager& manager, const event::SharedEventBroadcaster& events,
                                   std::string_view port, std::string_view controller_port,
                                   std::uint64_t discovery_order, std::uint32_t attempt);

// How the worker waits before an attempt; tests pass one that only notes the delay.
using RecoverySleep = std::function<void(std::chrono::milliseconds)>;

// Starts the worker once: it takes the receiving end out of the manager (a later call finds none
// and does nothing) and holds the manager only weakly, so it ends when the channel closes or when
// the manager is gone at the start of an attempt.
void init_controller_recovery_callback(const SharedManager& manager, event::SharedEventBroadcaster events,
                                       RecoverySleep sleep = {});

}  // namespace manager::discovery
