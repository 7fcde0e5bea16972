/*
 * Checks that the event property builders put values under the expected JSON keys, and that an
 * absent optional id becomes an empty string in one builder and a JSON null in another.
 */
#include "telemetry/events.h"

#include <gtest/gtest.h>

namespace telemetry {
namespace {

TEST(Events, BuildersUseTheirPropertyNames) {
  EXPECT_EQ(events::ws_client_connected_props("panel"),
            nlohmann::json({{"configured_frontend_executable_name", "panel"}}));
  // Only the effect id is checked here: with no value it is sent as an empty string, not null.
  EXPECT_EQ(events::params_adjustment_props("h", std::nullopt, "k", "slider", "speed", "device")["effect_id"], "");
  EXPECT_EQ(events::plugin_toggled_props(nlohmann::json::array({"a"}), "effect", false),
            nlohmann::json({{"plugin_ids", {"a"}}, {"plugin_type", "effect"}, {"enabled", false}}));
  EXPECT_EQ(events::diagnostic_plugin_load_failed_props("effect", std::nullopt, "manifest"),
            nlohmann::json({{"plugin_type", "effect"}, {"plugin_id", nullptr}, {"error_kind", "manifest"}}));
}

}  // namespace
}  // namespace telemetry
