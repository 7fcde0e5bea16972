/*
 * Checks the analytics properties built when a device connects and when it disconnects. The
 * connected summary replaces the raw device id with a 64-character hash, counts the outputs, adds
 * up their LED counts and lists each output's type in order. It reports "none" while no effect is
 * set.
 */
#include "manager/discovery/device_events.h"

#include <string>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "telemetry/events.h"
#include "telemetry/identity.h"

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

  // The expectation uses the same hash function, so the test fixes only its length and that both
  // summaries share it.
  const std::string hash = telemetry::identity::hash_device_id("Acme-Strip-0001");
  ASSERT_EQ(hash.size(), 64u);
  // output_count is the size of outputs (2), and total_led_count is 30 + 64 = 94.
  nlohmann::json expected{
      {"device_id_hash", hash},      {"manufacturer", "Acme"},       {"model", "Strip"},
      {"device_type", "LedStrip"},   {"controller_id", "acme.strip"}, {"output_count", 2},
      {"total_led_count", 94},       {"output_types", {"Linear", "Matrix"}},
      {"current_effect", "none"},    {"brightness", 80},             {"is_powered_off", true},
  };
  EXPECT_EQ(manager::discovery::device_connected_props(device), expected);

  // Once an effect is set, its id replaces the "none" placeholder as is.
  device.mode.effective_effect_id = "Rainbow";
  expected["current_effect"] = "Rainbow";
  EXPECT_EQ(manager::discovery::device_connected_props(device), expected);

  // The disconnect summary carries only the hash, which matches the connected one for the same id.
  EXPECT_EQ(telemetry::events::device_disconnected_props("Acme-Strip-0001"), (nlohmann::json{{"device_id_hash", hash}}));
}

}  // namespace
