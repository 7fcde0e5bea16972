/*
 * Shared ending steps for method handlers: a failed change returns its error text untouched and
 * stores nothing, while a successful one is persisted, optionally announced, and answered with
 * JSON null. A device change is persisted as its device file and a linked change as the core
 * settings. linked_or_scope_route chooses the route from the manager's linked-control flag at the
 * time of the call.
 */
#include "server/handler_steps.h"

#include "manager/devices/binding.h"
#include "manager/discovery/discovery.h"
#include "manager/linked/linked.h"
#include "manager/operations/effect_power.h"
#include "server/core_settings.h"

namespace server {

event::SharedEventBroadcaster event_sink(const ServerState& state) { return state.broadcaster; }

void save_device_file(const ServerState& state, std::string_view port) { manager::save_device_config(*state.manager, port); }

void announce_devices(const ServerState& state) { manager::discovery::emit_devices_changed(state.manager, event_sink(state)); }

MethodResult finish_device_change(const ServerState& state, std::string_view port,
                                  std::expected<void, std::string> changed, Announce announce) {
  if (!changed) return std::unexpected(std::move(changed.error()));
  save_device_file(state, port);
  if (announce == Announce::Yes) announce_devices(state);
  return nullptr;
}

MethodResult linked_route(const ServerState& state, const Change& change_root, AfterLinkedPush after) {
  // The root change runs before the push, so a failure leaves the devices untouched and the
  // settings unsaved.
  if (auto changed = change_root(*state.manager); !changed) return std::unexpected(std::move(changed.error()));
  const auto events = event_sink(state);
  manager::apply_linked_root_to_devices(*state.manager, events);
  // The power call's result is discarded, so a failure here does not fail the route.
  if (after == AfterLinkedPush::SwitchAllDevicesOn) (void)manager::set_all_devices_power(*state.manager, false, events);
  save_runtime_core_config_best_effort(state);
  return nullptr;
}

MethodResult linked_or_scope_route(const ServerState& state, std::string_view port, const Change& change_root,
                                   const Change& change_scope) {
  if (state.manager->is_linked_control()) return linked_route(state, change_root);
  return finish_device_change(state, port, change_scope(*state.manager));
}

}  // namespace server
