#pragma once

// The steps that many method handlers share: saving a device file, announcing the devices, and the
// two routes of a change that linked control may take over. Saves and announcements are best
// effort: their failures are logged where they happen and never reach the client.

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "event/event_broadcaster.h"
#include "manager/lighting_manager.h"
#include "server/method_table.h"
#include "server/state.h"

namespace server {

// The broadcaster as the event sink the operations take.
event::SharedEventBroadcaster event_sink(const ServerState& state);

// Writes the device file of the port from its live configuration.
void save_device_file(const ServerState& state, std::string_view port);

// Sends "devices-changed" with every device.
void announce_devices(const ServerState& state);

// After a change of the device at the port: on success, its device file is saved and, when asked,
// the devices are announced; the reply is null. A failed change stores and announces nothing.
enum class Announce { No, Yes };
MethodResult finish_device_change(const ServerState& state, std::string_view port,
                                  std::expected<void, std::string> changed, Announce announce = Announce::No);

using Change = std::function<std::expected<void, std::string>(manager::LightingManager&)>;

// What the linked route does between pushing the root and saving the core settings.
enum class AfterLinkedPush { Nothing, SwitchAllDevicesOn };

// The linked route, for a handler that has read and checked all its parameters: the change on the
// linked root, the push of the root into every device, the core settings saved; null. No device
// file is written and no "devices-changed" sent.
MethodResult linked_route(const ServerState& state, const Change& change_root,
                          AfterLinkedPush after = AfterLinkedPush::Nothing);

// The linked route while linked control is on; otherwise the scope change and the device file of
// the port.
MethodResult linked_or_scope_route(const ServerState& state, std::string_view port, const Change& change_root,
                                   const Change& change_scope);

}  // namespace server
