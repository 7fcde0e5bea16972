// The device and scope methods. Each handler reads its parameters in its row's order, stops at the
// first failure, runs the operation and then its saves and announcements.

#include <algorithm>

#include "extension/extension_manager.h"
#include "manager/conflict/conflict.h"
#include "manager/devices/binding.h"
#include "manager/devices/reconcile.h"
#include "manager/diagnostics/diagnostics.h"
#include "manager/discovery/discovery.h"
#include "manager/linked/linked.h"
#include "manager/operations/device_records.h"
#include "manager/operations/effect_power.h"
#include "manager/operations/scope_setters.h"
#include "manager/store/device_store.h"
#include "record/record.h"
#include "server/handler_steps.h"
#include "server/method_areas.h"
#include "server/params.h"

namespace server {
namespace {

using nlohmann::json;

// Counts above 100 are stored as 100: a configuration holds 0 to 100, and every value from 100 up
// renders alike.
std::optional<std::uint8_t> brightness_param(const json& params) {
  // An absent brightness gives nullopt, which each caller turns into "Missing brightness".
  auto count = count_param(params, "brightness");
  if (!count) return std::nullopt;
  // The minimum is taken in 64 bits before the cast. For example, 250 gives 100, and 2^40 gives
  // 100 instead of a wrapped byte.
  return static_cast<std::uint8_t>(std::min<std::uint64_t>(*count, 100));
}

// The value of a member that defaults to an empty object when absent.
json object_param_or_empty(const json& params, std::string_view key) {
  // A present member of any type is returned unchanged, even if it is not an object; checking it
  // is left to the operation.
  const auto* value = present_param(params, key);
  return value != nullptr ? *value : json::object();
}

MethodResult get_devices(const ServerState& state, const json&) {
  return record::to_value(manager::get_devices(*state.manager));
}

MethodResult get_device(const ServerState& state, const json& params) {
  auto port = str_param(params, "port");
  // The reply carries str_param's own message.
  if (!port) return std::unexpected(port.error());
  auto device = manager::get_device(*state.manager, *port);
  if (!device) return std::unexpected(device.error());
  return record::to_value(*device);
}

MethodResult scan_devices(const ServerState& state, const json&) {
  // The scan gets the manager handle itself rather than a reference. Extensions are asked to scan
  // only when an extension manager exists, and the reply is null without waiting for results.
  manager::discovery::manual_scan(state.manager, event_sink(state));
  if (state.extension_manager) state.extension_manager->broadcast_scan_devices();
  return nullptr;
}

MethodResult set_device_nickname(const ServerState& state, const json& params) {
  auto port = str_param(params, "port");
  if (!port) return std::unexpected(port.error());
  // Null is accepted as well as a string; any other type gives the quoted message.
  auto nickname = nullable_str_param(params, "nickname", "Invalid params: nickname must be a string or null");
  if (!nickname) return std::unexpected(nickname.error());
  // finish_device_change passes on the operation's result, and Announce::Yes asks for the devices
  // to be announced after the change.
  return finish_device_change(state, *port, manager::set_device_nickname(*state.manager, *port, *nickname),
                              Announce::Yes);
}

MethodResult set_device_controller(const ServerState& state, const json& params) {
  auto port = str_param(params, "port");
  if (!port) return std::unexpected(port.error());
  auto controller_id =
      nullable_str_param(params, "controllerId", "Invalid params: controllerId must be a string or null");
  if (!controller_id) return std::unexpected(controller_id.error());
  return finish_device_change(
      state, *port, manager::set_device_controller(*state.manager, *port, *controller_id, event_sink(state)),
      Announce::Yes);
}

MethodResult update_device_settings(const ServerState& state, const json& params) {
  auto port = str_param(params, "port");
  if (!port) return std::unexpected(port.error());
  // An absent "settings" member becomes {}, so the update still runs.
  const auto settings = object_param_or_empty(params, "settings");
  return finish_device_change(state, *port, manager::update_device_settings(*state.manager, *port, settings),
                              Announce::Yes);
}

MethodResult get_device_config(const ServerState& state, const json& params) {
  auto port = str_param(params, "port");
  if (!port) return std::unexpected(port.error());
  auto device = manager::get_device(*state.manager, *port);
  if (!device) return std::unexpected(device.error());
  // The stored config is looked up by the device's id, not by its port. The outer error is a
  // failed read; an empty inner value means nothing is stored.
  auto stored = store::load_device_config(state.manager->config_dir, device->id);
  if (!stored) return std::unexpected(stored.error());
  // For example, a device with no stored config replies {"config": null, "deviceId": id, "port":
  // port}.
  return json{{"config", *stored ? record::to_value(**stored) : json(nullptr)},
              {"deviceId", device->id},
              {"port", *port}};
}

MethodResult get_led_locks(const ServerState& state, const json& params) {
  // Both filters are optional; an absent member is passed on as an empty filter.
  const auto port = optional_str_param(params, "port");
  const auto output_id = optional_str_param(params, "outputId");
  return record::to_value(state.manager->led_locks->snapshot(port, output_id));
}

MethodResult set_all_devices_power(const ServerState& state, const json& params) {
  (void)manager::set_all_devices_power_and_persist(*state.manager, flag_param(params, "off"), event_sink(state));
  return nullptr;
}

MethodResult set_brightness(const ServerState& state, const json& params) {
  auto port = str_param(params, "port");
  if (!port) return std::unexpected(port.error());
  // The brightness is read after the port. The scope route passes no output or segment, addressing
  // the whole device.
  const auto brightness = brightness_param(params);
  if (!brightness) return std::unexpected(std::string("Missing brightness"));
  return linked_or_scope_route(
      state, *port, [&](manager::LightingManager& m) -> std::expected<void, std::string> {
        manager::set_linked_brightness(m, *brightness);
        return {};
      },
      [&](manager::LightingManager& m) {
        return manager::set_scope_brightness(m, *port, std::nullopt, std::nullopt, *brightness);
      });
}

MethodResult set_scope_brightness(const ServerState& state, const json& params) {
  auto scope = scope_params(params);
  if (!scope) return std::unexpected(scope.error());
  const auto brightness = brightness_param(params);
  if (!brightness) return std::unexpected(std::string("Missing brightness"));
  return linked_or_scope_route(
      state, scope->port, [&](manager::LightingManager& m) -> std::expected<void, std::string> {
        manager::set_linked_brightness(m, *brightness);
        return {};
      },
      [&](manager::LightingManager& m) {
        return manager::set_scope_brightness(m, scope->port, scope->output_id, scope->segment_id, *brightness);
      });
}

// Linked control does not take over power.
MethodResult set_scope_power(const ServerState& state, const json& params) {
  auto scope = scope_params(params);
  if (!scope) return std::unexpected(scope.error());
  // Unlike brightness, power always goes to the scope, even while linked control is on.
  const bool off = flag_param(params, "off");
  return finish_device_change(state, scope->port,
                              manager::set_scope_power_with_options(*state.manager, scope->port, scope->output_id,
                                                                    scope->segment_id, off, event_sink(state)),
                              Announce::Yes);
}

MethodResult set_output_nickname(const ServerState& state, const json& params) {
  auto port = str_param(params, "port");
  if (!port) return std::unexpected(port.error());
  auto output_id = str_param(params, "outputId");
  if (!output_id) return std::unexpected(output_id.error());
  auto nickname = nullable_str_param(params, "nickname", "Invalid param: nickname");
  if (!nickname) return std::unexpected(nickname.error());
  return finish_device_change(state, *port,
                              manager::set_output_nickname(*state.manager, *port, *output_id, *nickname),
                              Announce::Yes);
}

MethodResult set_output_segments(const ServerState& state, const json& params) {
  auto port = str_param(params, "port");
  if (!port) return std::unexpected(port.error());
  auto output_id = str_param(params, "outputId");
  if (!output_id) return std::unexpected(output_id.error());
  const auto* given = present_param(params, "segments");
  // An absent "segments" member is read as an empty list, and that list is still stored.
  auto segments = record::from_value<std::vector<interface::SegmentDefinition>>(given ? *given : json::array());
  if (!segments) return std::unexpected("Invalid segments: " + segments.error());
  return finish_device_change(
      state, *port, manager::set_output_segments(*state.manager, *port, *output_id, std::move(*segments)),
      Announce::Yes);
}

MethodResult flip_scope_layout(const ServerState& state, const json& params) {
  auto scope = scope_params(params);
  if (!scope) return std::unexpected(scope.error());
  auto axis = str_param(params, "axis");
  if (!axis) return std::unexpected(axis.error());
  // Only the exact lowercase names are accepted; the setter gets true for "vertical".
  if (*axis != "vertical" && *axis != "horizontal") return std::unexpected("Invalid axis: " + *axis);
  return finish_device_change(state, scope->port,
                              manager::flip_scope_layout(*state.manager, scope->port, scope->output_id,
                                                         scope->segment_id, *axis == "vertical"),
                              Announce::Yes);
}

MethodResult get_device_diagnostics(const ServerState& state, const json&) {
  return record::to_value(manager::get_device_diagnostics(*state.manager));
}

// The operation announces the devices itself when the flag changed.
MethodResult set_device_conflict_warning_ignored(const ServerState& state, const json& params) {
  auto port = str_param(params, "port");
  if (!port) return std::unexpected(port.error());
  auto ignored = bool_param(params, "ignored");
  if (!ignored) return std::unexpected(ignored.error());
  // finish_device_change is not used here, because the operation announces the devices itself.
  auto changed = manager::set_device_conflict_warning_ignored(*state.manager, *port, *ignored, event_sink(state));
  if (!changed) return std::unexpected(changed.error());
  return nullptr;
}

// Maps each method name to its handler; each name is the handler's own name.
constexpr MethodEntry DEVICE_METHODS[] = {
    {"get_devices", get_devices},
    {"get_device", get_device},
    {"scan_devices", scan_devices},
    {"set_device_nickname", set_device_nickname},
    {"set_device_controller", set_device_controller},
    {"update_device_settings", update_device_settings},
    {"get_device_config", get_device_config},
    {"get_device_diagnostics", get_device_diagnostics},
    {"set_device_conflict_warning_ignored", set_device_conflict_warning_ignored},
    {"get_led_locks", get_led_locks},
    {"set_all_devices_power", set_all_devices_power},
    {"set_brightness", set_brightness},
    {"set_scope_brightness", set_scope_brightness},
    {"set_scope_power", set_scope_power},
    {"set_output_nickname", set_output_nickname},
    {"set_output_segments", set_output_segments},
    {"flip_scope_layout", flip_scope_layout},
};

}  // namespace

// The span covers the whole static table, so it stays valid for the life of the program.
std::span<const MethodEntry> device_methods() { return DEVICE_METHODS; }

}  // namespace server
