#pragma once

// Event properties the plug-in catalogue reports. Kept apart from the other builders because the
// catalogue sits below the API records those use.

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace telemetry::events {

// "diagnostic_plugin_load_failed": plugin_type, plugin_id (null when absent), error_kind.
nlohmann::json diagnostic_plugin_load_failed_props(std::string_view plugin_type,
                                                   std::optional<std::string_view> plugin_id,
                                                   std::string_view error_kind);

}  // namespace telemetry::events
