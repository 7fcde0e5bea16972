/*
 * Builds the lookups that the usage-event recorder needs and passes them, with the method and
 * params, to telemetry's record. The lookups read devices from the lighting manager and effect
 * parameter descriptions from the effect catalog when they are called, so they see the state the
 * finished method left.
 */
#include "server/user_action.h"

#include "manager/inventory/effect_catalog.h"
#include "manager/operations/device_records.h"
#include "server/state.h"
#include "telemetry_events/user_action.h"

namespace server {

void track_user_action(const ServerState& state, std::string_view method, const nlohmann::json& params) {
  namespace tua = telemetry::track_user_action;
  tua::Lookups lookups;
  const auto* lighting = state.manager.get();
  lookups.device = [lighting](std::string_view port) -> std::optional<manager::dto::Device> {
    auto device = manager::get_device(*lighting, port);
    // A device that cannot be found becomes nullopt; its error text is dropped.
    if (!device) return std::nullopt;
    return std::move(*device);
  };
  lookups.device_count = [lighting]() -> std::uint64_t { return manager::get_devices(*lighting).size(); };
  lookups.describe = [](std::string_view effect_id, std::string_view key) -> std::optional<tua::ParamDescription> {
    auto described = inventory::describe_effect_param(effect_id, key);
    if (!described) return std::nullopt;
    return tua::ParamDescription{std::move(described->first), std::move(described->second)};
  };
  tua::record(method, params, lookups);
}

}  // namespace server
