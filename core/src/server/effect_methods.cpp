// The effect, linked-control and LED edit preview methods.

#include <fmt/format.h>

#include "manager/inventory/effect_catalog.h"
#include "manager/linked/linked.h"
#include "manager/linked/switching/switching.h"
#include "manager/operations/effect_power.h"
#include "manager/operations/scope_setters.h"
#include "record/record.h"
#include "server/core_settings.h"
#include "server/handler_steps.h"
#include "server/method_areas.h"
#include "server/params.h"

namespace server {
namespace {

using nlohmann::json;

// The preview's limits: its offset and the number of colours of one update.
constexpr std::uint64_t MAX_PREVIEW_OFFSET = 65536;
// Limits are inclusive. An offset of 65536 and 65536 colours are accepted, 65537 is refused. The
// two are checked separately, so offset plus count can reach 131072.
constexpr std::size_t MAX_PREVIEW_COLORS = 65536;

// Whether switching to the effect waits until it is ready: it captures the screen or audio.
std::expected<bool, std::string> ensure_effect_capture_access(std::string_view effect_id) {
  // The first catalog entry with a matching id decides. An id not in the catalog gives false,
  // which means no waiting, not an error.
  for (const auto& entry : inventory::list_effects()) {
    if (entry.id != effect_id) continue;
    for (const auto& permission : entry.permissions) {
      if (permission == "screen:capture" || permission == "audio:capture") return true;
    }
    return false;
  }
  return false;
}

// The nested "params" member is the patch for the update methods. When present_param finds
// nothing, the patch is an empty object.
json params_param(const json& params) {
  const auto* value = present_param(params, "params");
  return value != nullptr ? *value : json::object();
}

MethodResult get_effects(const ServerState&, const json&) {
  return record::to_value(inventory::catalog_effect_infos(inventory::list_effects()));
}

// The common steps of set_effect and set_scope_effect once their parameters are read.
MethodResult select_effect(const ServerState& state, const manager::dto::ScopeRef& scope,
                           const std::optional<std::string>& effect_id) {
  // With no effect id there is nothing to capture, so the plain setter is used.
  bool wait_ready = false;
  if (effect_id) {
    auto access = ensure_effect_capture_access(*effect_id);
    if (!access) return std::unexpected(access.error());
    wait_ready = *access;
  }
  // Under linked control the scope and the capture wait are not used. The change goes to the
  // linked setter, and devices are switched on afterwards only when an effect is being set.
  if (state.manager->is_linked_control()) {
    return linked_route(
        state, [&](manager::LightingManager& m) { return manager::set_linked_scope_effect(m, effect_id); },
        effect_id ? AfterLinkedPush::SwitchAllDevicesOn : AfterLinkedPush::Nothing);
  }
  const auto events = event_sink(state);
  auto& m = *state.manager;
  // Capture effects take the wait-ready setter, so the call returns once the effect is ready.
  // Other effects use the setter with options.
  auto selected = wait_ready ? manager::set_scope_effect_wait_ready(m, scope.port, scope.output_id, scope.segment_id,
                                                                    effect_id, events)
                             : manager::set_scope_effect_with_options(m, scope.port, scope.output_id,
                                                                      scope.segment_id, effect_id, events);
  // The device change is completed for the scope's port, whichever setter ran.
  return finish_device_change(state, scope.port, std::move(selected));
}

// Both params are required strings, so set_effect always names an effect and always covers a whole
// device.
MethodResult set_effect(const ServerState& state, const json& params) {
  auto port = str_param(params, "port");
  if (!port) return std::unexpected(port.error());
  auto effect_id = str_param(params, "effectId");
  if (!effect_id) return std::unexpected(effect_id.error());
  return select_effect(state, manager::dto::ScopeRef::device(std::move(*port)), std::move(*effect_id));
}

MethodResult set_scope_effect(const ServerState& state, const json& params) {
  auto scope = scope_params(params);
  if (!scope) return std::unexpected(scope.error());
  // Unlike set_effect, an absent effectId is allowed here and reaches select_effect as nullopt.
  return select_effect(state, *scope, optional_str_param(params, "effectId"));
}

MethodResult update_effect_params(const ServerState& state, const json& params) {
  auto port = str_param(params, "port");
  if (!port) return std::unexpected(port.error());
  // The patch is copied here before routing, and both lambdas capture it by reference.
  const auto patch = params_param(params);
  return linked_or_scope_route(
      state, *port, [&](manager::LightingManager& m) { return manager::update_linked_effect_params(m, patch); },
      [&](manager::LightingManager& m) {
        // Output and segment are nullopt, so the update addresses the port as a whole.
        return manager::update_scope_effect_params(m, *port, std::nullopt, std::nullopt, patch);
      });
}

MethodResult update_scope_effect_params(const ServerState& state, const json& params) {
  auto scope = scope_params(params);
  if (!scope) return std::unexpected(scope.error());
  const auto patch = params_param(params);
  return linked_or_scope_route(
      state, scope->port, [&](manager::LightingManager& m) { return manager::update_linked_effect_params(m, patch); },
      [&](manager::LightingManager& m) {
        return manager::update_scope_effect_params(m, scope->port, scope->output_id, scope->segment_id, patch);
      });
}

MethodResult reset_scope_effect_params(const ServerState& state, const json& params) {
  auto scope = scope_params(params);
  if (!scope) return std::unexpected(scope.error());
  return linked_or_scope_route(
      state, scope->port, [](manager::LightingManager& m) { return manager::reset_linked_effect_params(m); },
      [&](manager::LightingManager& m) {
        return manager::reset_scope_effect_params(m, scope->port, scope->output_id, scope->segment_id);
      });
}

MethodResult set_scope_mode_paused(const ServerState& state, const json& params) {
  auto scope = scope_params(params);
  if (!scope) return std::unexpected(scope.error());
  // The paused flag is read before routing so the linked and scoped paths get the same value.
  const bool paused = flag_param(params, "paused");
  return linked_or_scope_route(
      state, scope->port, [&](manager::LightingManager& m) { return manager::set_linked_mode_paused(m, paused); },
      [&](manager::LightingManager& m) {
        return manager::set_scope_mode_paused(m, scope->port, scope->output_id, scope->segment_id, paused,
                                              event_sink(state));
      });
}

MethodResult get_linked_control(const ServerState& state, const json&) {
  return json{{"enabled", state.manager->is_linked_control()}};
}

// Never fails: the switch, the core settings and the announcement are each best effort.
MethodResult set_linked_control(const ServerState& state, const json& params) {
  // None of these params is checked for presence or type. Whatever flag_param and
  // optional_str_param give is passed straight to the switch.
  const bool enabled = flag_param(params, "enabled");
  const auto output_id = optional_str_param(params, "outputId");
  const auto segment_id = optional_str_param(params, "segmentId");
  const auto source_port = optional_str_param(params, "sourcePort");
  manager::set_linked_control_enabled(*state.manager, enabled, source_port, output_id, segment_id, event_sink(state));
  // The settings are saved only after the switch, so they hold the new linked state. The
  // announcement follows so clients see the devices after the change.
  save_runtime_core_config_best_effort(state);
  announce_devices(state);
  return nullptr;
}

// "port", "outputId" and "sessionId", all required, in this order.
struct PreviewTarget {
  std::string port;
  std::string output_id;
  std::string session_id;
};
// The first param that fails decides the error. With outputId and sessionId both missing, the
// error is "Missing param: outputId".
std::expected<PreviewTarget, std::string> preview_target(const json& params) {
  PreviewTarget target;
  for (auto [key, slot] : {std::pair{"port", &target.port}, std::pair{"outputId", &target.output_id},
                           std::pair{"sessionId", &target.session_id}}) {
    auto value = str_param(params, key);
    if (!value) return std::unexpected(value.error());
    *slot = std::move(*value);
  }
  return target;
}

MethodResult begin_led_edit_preview(const ServerState& state, const json& params) {
  auto target = preview_target(params);
  if (!target) return std::unexpected(target.error());
  auto begun = state.manager->begin_led_edit_preview(target->port, target->output_id, target->session_id);
  if (!begun) return std::unexpected(begun.error());
  return nullptr;
}

MethodResult update_led_edit_preview(const ServerState& state, const json& params) {
  auto target = preview_target(params);
  if (!target) return std::unexpected(target.error());
  // When count_param gives no value the offset is 0.
  const auto offset = count_param(params, "offset").value_or(0);
  if (offset > MAX_PREVIEW_OFFSET) {
    return std::unexpected(fmt::format("offset {} exceeds maximum {}", offset, MAX_PREVIEW_OFFSET));
  }
  const auto* given = present_param(params, "colors");
  // A missing colors param is an error of its own, separate from a colors value that does not
  // decode.
  if (given == nullptr) return std::unexpected(std::string("Missing param: colors"));
  auto colors = record::from_value<std::vector<interface::Color>>(*given);
  if (!colors) return std::unexpected("Invalid colors: " + colors.error());
  if (colors->size() > MAX_PREVIEW_COLORS) {
    return std::unexpected(fmt::format("colors length {} exceeds maximum {}", colors->size(), MAX_PREVIEW_COLORS));
  }
  auto updated = state.manager->update_led_edit_preview(target->port, target->output_id, target->session_id, offset,
                                                        std::move(*colors));
  if (!updated) return std::unexpected(updated.error());
  return nullptr;
}

MethodResult keepalive_led_edit_preview(const ServerState& state, const json& params) {
  auto target = preview_target(params);
  if (!target) return std::unexpected(target.error());
  // Keepalive goes straight to the manager's preview object, while begin, update and end go
  // through manager methods.
  auto kept = state.manager->led_edit_preview->keepalive_session(target->port, target->output_id, target->session_id);
  if (!kept) return std::unexpected(kept.error());
  return nullptr;
}

MethodResult end_led_edit_preview(const ServerState& state, const json& params) {
  auto target = preview_target(params);
  if (!target) return std::unexpected(target.error());
  auto ended = state.manager->end_led_edit_preview(target->port, target->output_id, target->session_id);
  if (!ended) return std::unexpected(ended.error());
  return nullptr;
}

// Maps each JSON-RPC method name to its handler. effect_methods exposes the table as a span over
// this static array.
constexpr MethodEntry EFFECT_METHODS[] = {
    {"get_effects", get_effects},
    {"set_effect", set_effect},
    {"set_scope_effect", set_scope_effect},
    {"update_effect_params", update_effect_params},
    {"update_scope_effect_params", update_scope_effect_params},
    {"reset_scope_effect_params", reset_scope_effect_params},
    {"set_scope_mode_paused", set_scope_mode_paused},
    {"get_linked_control", get_linked_control},
    {"set_linked_control", set_linked_control},
    {"begin_led_edit_preview", begin_led_edit_preview},
    {"update_led_edit_preview", update_led_edit_preview},
    {"keepalive_led_edit_preview", keepalive_led_edit_preview},
    {"end_led_edit_preview", end_led_edit_preview},
};

}  // namespace

std::span<const MethodEntry> effect_methods() { return EFFECT_METHODS; }

}  // namespace server
