#pragma once

// Device scans, one entry point per reason for scanning, and the start-up discovery. Each scan
// reconciles the device table with the hardware (devices/reconcile.h), applies what changed (new
// devices get the linked setup or the default effect, analytics hear of arrivals and departures)
// and tells clients through "devices-changed". Scans run on their caller's thread; the scan lock
// serialises the reconciliations, the rest runs after it is released and may interleave.

#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "event/event_broadcaster.h"
#include "manager/devices/reconcile.h"
#include "manager/lighting_manager.h"
#include "resource/discovery/usb_watch.h"

namespace manager::discovery {

using SharedManager = std::shared_ptr<LightingManager>;

// How start launches the background watchers, each failing only when its thread cannot start:
// network discovery, and the hot-plug watch with its change and resume callbacks.
struct WatchStarters {
  std::function<std::expected<void, std::string>(const SharedManager&, const event::SharedEventBroadcaster&)> network;
  std::function<std::expected<void, std::string>(resource::discovery::WatchCallback on_change,
                                                 resource::discovery::WatchCallback on_resume)>
      usb;
};
// The service's: the compiled-in network controller types and the platform's hot-plug watch.
WatchStarters system_watch_starters();

// The first scan of the process, then default effects for every device without one, then one
// "devices-changed"; then the background watchers: network discovery, and the hot-plug watch,
// whose changes run hotplug_scan and whose resumes run resume_scan. The hot-plug watch starts even
// when network discovery could not; the first watcher that could not start is the error. The
// devices found stay either way.
std::expected<void, std::string> start(const SharedManager& manager, const event::SharedEventBroadcaster& events,
                                       const WatchStarters& watchers = system_watch_starters());

// The scan a user asks for: bound serial devices are probed again. Always emits.
void manual_scan(const SharedManager& manager, const event::SharedEventBroadcaster& events);
// The scan after a hot-plug event or a change of controller plug-ins. Emits only on a change.
void hotplug_scan(const SharedManager& manager, const event::SharedEventBroadcaster& events);
// The scan after the system resumed: serial and HID devices are probed again. Emits only on a change.
void resume_scan(const SharedManager& manager, const event::SharedEventBroadcaster& events);

// What follows a non-empty change: added devices get the linked setup (while linked control is
// on) and then the default effect, and are reported as connected; removed ones as disconnected.
void post_reconcile(const SharedManager& manager, const DeviceChange& change, const event::SharedEventBroadcaster& events);

// "devices-changed" with the current device list (null data when it cannot be converted); a
// failing broadcaster is ignored. The two behave alike.
void emit_devices_changed(const SharedManager& manager, const event::SharedEventBroadcaster& events);
void emit_devices_changed_now(const SharedManager& manager, const event::SharedEventBroadcaster& events);

}  // namespace manager::discovery
