/*
 * Builds the plugin load failure properties, copying each view into a std::string; an absent
 * plugin id becomes JSON null, not a missing key.
 */
#include "telemetry/plugin_events.h"

#include <string>

namespace telemetry::events {

nlohmann::json diagnostic_plugin_load_failed_props(std::string_view plugin_type,
                                                   std::optional<std::string_view> plugin_id,
                                                   std::string_view error_kind) {
  return nlohmann::json{
      {"plugin_type", std::string(plugin_type)},
      {"plugin_id", plugin_id ? nlohmann::json(std::string(*plugin_id)) : nlohmann::json(nullptr)},
      {"error_kind", std::string(error_kind)},
  };
}

}  // namespace telemetry::events
