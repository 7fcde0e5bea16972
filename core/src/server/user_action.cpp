#include "server/user_action.h"

#include "telemetry/user_action.h"

namespace server {

void track_user_action(const ServerState& state, std::string_view method, const nlohmann::json& params) {
  namespace tua = telemetry::track_user_action;
  tua::Lookups lookups;
  if (state.lighting) {
    const auto* lighting = state.lighting.get();
    lookups.device = [lighting](std::string_view port) { return lighting->get_device(port); };
    lookups.device_count = [lighting]() -> std::uint64_t { return lighting->get_devices().size(); };
    lookups.describe = [lighting](std::string_view effect_id,
                                  std::string_view key) -> std::optional<tua::ParamDescription> {
      auto described = lighting->describe_effect_param(effect_id, key);
      if (!described) return std::nullopt;
      return tua::ParamDescription{described->kind, described->category};
    };
  }
  tua::record(method, params, lookups);
}

}  // namespace server
