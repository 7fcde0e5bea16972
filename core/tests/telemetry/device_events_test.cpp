#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "manager/dto/dto.h"
#include "telemetry/events.h"

namespace {

TEST(DeviceEvents, ConnectedDeviceSummaryHashesTheIdAndSumsTheOutputs) {
  manager::dto::Device device;
  device.id = "Acme-Strip-0001";
  device.manufacturer = "Acme";
  device.model = "Strip";
  device.device_type = interface::DeviceType::LedStrip;
  device.active_controller_id = "acme.strip";
  device.outputs.resize(2);
  device.outputs[0].leds_count = 30;
  device.outputs[0].output_type = interface::SegmentType::Linear;
  device.outputs[1].leds_count = 64;
  device.outputs[1].output_type = interface::SegmentType::Matrix;
  device.brightness.effective_value = 80;
  device.power.effective_is_off = true;

  const std::string hash = telemetry::identity::hash_device_id("Acme-Strip-0001");
  ASSERT_EQ(hash.size(), 64u);
  nlohmann::json expected{
      {"device_id_hash", hash},      {"manufacturer", "Acme"},       {"model", "Strip"},
      {"device_type", "LedStrip"},   {"controller_id", "acme.strip"}, {"output_count", 2},
      {"total_led_count", 94},       {"output_types", {"Linear", "Matrix"}},
      {"current_effect", "none"},    {"brightness", 80},             {"is_powered_off", true},
  };
  EXPECT_EQ(telemetry::events::device_connected_props(device), expected);

  device.mode.effective_effect_id = "Rainbow";
  expected["current_effect"] = "Rainbow";
  EXPECT_EQ(telemetry::events::device_connected_props(device), expected);

  EXPECT_EQ(telemetry::events::device_disconnected_props("Acme-Strip-0001"), (nlohmann::json{{"device_id_hash", hash}}));
}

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
