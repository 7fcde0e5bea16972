/*
 * Runs the device scans and what follows them. Start-up runs one automatic scan, the USB watch
 * triggers hot-plug and resume scans, and the user triggers manual scans. Each scan reconciles the
 * table; a non-empty change then goes through post_reconcile, which applies linked control and
 * default effects to added devices and records analytics. Hot-plug and resume scans emit the
 * device list only after a change, while start-up and manual scans always emit it.
 */
#include "manager/discovery/discovery.h"

#include <utility>
#include <vector>

#include "logging/logging.h"
#include "manager/discovery/device_events.h"
#include "manager/discovery/mdns.h"
#include "manager/linked/linked.h"
#include "manager/operations/default_effect.h"
#include "manager/operations/device_records.h"
#include "telemetry/events.h"
#include "telemetry/telemetry.h"

namespace manager::discovery {

namespace {

constexpr std::string_view LOG_TARGET = "corvane::manager::discovery";

bool is_empty(const DeviceChange& change) {
  return change.added.empty() && change.updated.empty() && change.removed.empty();
}

// Logs the three list sizes at the level each caller picks: Info for manual scans, Debug for
// hot-plug and resume.
void log_completion(logging::Level level, std::string_view message, const DeviceChange& change) {
  logging::log(level, LOG_TARGET, message,
               {{"added", change.added.size()}, {"updated", change.updated.size()}, {"removed", change.removed.size()}});
}

}  // namespace

WatchStarters system_watch_starters() {
  return WatchStarters{
      .network =
          [](const SharedManager& manager, const event::SharedEventBroadcaster& events) {
            // No network controller type is compiled in, so no browser is ever asked for.
            return start_mdns_browse(manager, events, mdns_controller_registry(),
                                     []() -> std::expected<std::unique_ptr<MdnsBrowser>, std::string> {
                                       return std::unexpected(std::string("no mDNS browser in this build"));
                                     });
          },
      .usb = resource::discovery::start_usb_watch,
  };
}

std::expected<void, std::string> start(const SharedManager& manager, const event::SharedEventBroadcaster& events,
                                       const WatchStarters& watchers) {
  {
    logging::Span span(logging::Level::Info, LOG_TARGET, "devices.discovery", {{"trigger", "startup"}});
    // The start-up scan and its default-effect pass finish before either watcher starts.
    const DeviceChange change = reconcile_inventory(*manager, events);
    if (!is_empty(change)) post_reconcile(manager, change, events);

    std::vector<std::string> ports;
    // Every device, not only the change's added ones, goes to the default-effect fallback.
    for (const auto& device : get_devices(*manager)) ports.push_back(device.port);
    logging::info(LOG_TARGET, "startup discovery complete; checking effectless devices for default fallback",
                  {{"device_count", ports.size()}});
    apply_default_effect_to_devices(*manager, ports, events);
    emit_devices_changed(manager, events);
  }
  // A network discovery that could not start does not keep the hot-plug watch from starting.
  auto network = watchers.network(manager, events);
  // The callbacks capture copies of the manager and broadcaster handles, so they do not depend on
  // this call's arguments.
  auto usb = watchers.usb([manager, events] { hotplug_scan(manager, events); },
                          [manager, events] { resume_scan(manager, events); });
  // Both watchers are started before either result is checked. A network error is returned in
  // preference to the USB result.
  if (!network) return network;
  return usb;
}

void manual_scan(const SharedManager& manager, const event::SharedEventBroadcaster& events) {
  logging::Span span(logging::Level::Info, LOG_TARGET, "devices.scan", {{"trigger", "manual"}});
  // Reopens serial ports only, so bound HID devices stay as they are.
  const DeviceChange change = reconcile_inventory_manual(*manager, true, false, events);
  log_completion(logging::Level::Info, "manual scan completed", change);
  if (!is_empty(change)) post_reconcile(manager, change, events);
  emit_devices_changed(manager, events);
}

void hotplug_scan(const SharedManager& manager, const event::SharedEventBroadcaster& events) {
  logging::Span span(logging::Level::Info, LOG_TARGET, "devices.scan", {{"trigger", "hotplug"}});
  const DeviceChange change = [&] {
    logging::Span reconcile(logging::Level::Debug, LOG_TARGET, "devices.reconcile", {{"trigger", "hotplug"}});
    return reconcile_inventory(*manager, events);
  }();
  log_completion(logging::Level::Debug, "inventory reconciliation completed", change);
  if (is_empty(change)) return;
  post_reconcile(manager, change, events);
  emit_devices_changed(manager, events);
}

void resume_scan(const SharedManager& manager, const event::SharedEventBroadcaster& events) {
  logging::Span span(logging::Level::Info, LOG_TARGET, "devices.scan", {{"trigger", "resume"}});
  const DeviceChange change = [&] {
    logging::Span reconcile(logging::Level::Debug, LOG_TARGET, "devices.reconcile",
                            {{"trigger", "manual"}, {"reopen_serial", true}, {"reopen_hid", true}});
    // Reopens both serial and HID, so every bound inventory device the enumeration finds is probed
    // again, even though the span labels the trigger manual.
    return reconcile_inventory_manual(*manager, true, true, events);
  }();
  log_completion(logging::Level::Debug, "manual inventory reconciliation completed", change);
  if (is_empty(change)) return;
  post_reconcile(manager, change, events);
  emit_devices_changed(manager, events);
}

void post_reconcile(const SharedManager& manager, const DeviceChange& change,
                    const event::SharedEventBroadcaster& events) {
  if (!change.added.empty()) {
    std::vector<std::string> ports;
    ports.reserve(change.added.size());
    for (const auto& added : change.added) ports.push_back(added.port);
    // The linked setup goes in first, so that no new device counts as effectless while it has one.
    if (manager->is_linked_control()) apply_linked_root_to_devices(*manager, events);
    // Only the new devices' ports go to the default-effect pass.
    apply_default_effect_to_new_devices(*manager, ports, events);
    for (const auto& port : ports) {
      // A device gone again by now is not reported.
      if (auto device = get_device(*manager, port)) {
        telemetry::track("device_connected", device_connected_props(*device));
      }
    }
  }
  // Removals are reported by the device id they had at removal, since the device may no longer be
  // in the table.
  for (const auto& removed : change.removed) {
    telemetry::track("device_disconnected", telemetry::events::device_disconnected_props(removed.device_id));
  }
}

void emit_devices_changed(const SharedManager& manager, const event::SharedEventBroadcaster& events) {
  emit_device_list(*manager, *events);
}

// Does exactly what emit_devices_changed does.
void emit_devices_changed_now(const SharedManager& manager, const event::SharedEventBroadcaster& events) {
  emit_devices_changed(manager, events);
}

}  // namespace manager::discovery
