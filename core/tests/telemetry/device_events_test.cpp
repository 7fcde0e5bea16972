/*
 * Checks that the device event property builders copy their arguments unchanged into JSON objects
 * with fixed keys, and that a missing device id hash becomes JSON null.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "telemetry/events.h"

namespace {

TEST(DeviceEvents, UsageAndRecoveryPassTheirValuesThrough) {
  EXPECT_EQ(telemetry::events::effect_usage_duration_props("h", "Rainbow", 42, "output:main", "switch"),
            (nlohmann::json{{"device_id_hash", "h"}, {"effect_id", "Rainbow"}, {"duration_secs", 42},
                            {"scope", "output:main"}, {"end_reason", "switch"}}));
  EXPECT_EQ(telemetry::events::serial_recovery_props(std::nullopt, "probe_failed", 3, false),
            (nlohmann::json{{"device_id_hash", nullptr}, {"status", "probe_failed"}, {"attempts", 3},
                            {"inventory_changed", false}}));
  EXPECT_EQ(telemetry::events::serial_recovery_props("h", "recovered", 1, true)["device_id_hash"], "h");
}

}  // namespace
