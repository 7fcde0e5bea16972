/*
 * Checks the session_summary and device_connected properties built from the manager's device
 * records against golden JSON documents in the build tree, plus the empty case and the plugin
 * inventory event. The fixture builds two strips of one model, each running an effect, and a keyed
 * device from another maker with no outputs and no effect. devices() sorts by port so the list
 * order, and with it the golden documents, stays fixed.
 */
#include "telemetry_events/summary_events.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "kit/build_paths.h"
#include "kit/files.h"
#include "kit/temp_profile.h"
#include "manager/discovery/device_events.h"
#include "manager/operations/device_records.h"
#include "manager/runner_lifecycle.h"
#include "telemetry/events.h"
#include "telemetry/telemetry.h"

namespace telemetry::events {
namespace {

using nlohmann::json;
using interface::test_support::FakeController;
using interface::test_support::fake_output;

// The device records clients see, built by the manager from fake controllers: two strips of the
// same model running one effect, and a device of another maker with none.
class SummaryEventsTest : public ::testing::Test {
 protected:
  SummaryEventsTest() {
    profile_.catalog->add("Rainbow", {{"speed", 3}});
    for (const char* path : {"/dev/ttyACM0", "/dev/ttyACM1"}) {
      auto strip = std::make_unique<FakeController>();
      strip->port = std::string("serial:") + path;
      strip->path = path;
      // The serial text is what follows "/dev/ttyACM": "0" and "1".
      strip->serial_text = std::string(path).substr(std::string_view("/dev/ttyACM").size());
      strip->id = "acme.strip";
      strip->output_defs = {fake_output("main", 30), fake_output("aux", 4)};
      // add_device returns the device's port, which select() uses to configure it.
      select(profile_.add_device(std::move(strip)), "Rainbow");
    }
    auto other = std::make_unique<FakeController>();
    other->port = "hid:/dev/hidraw0";
    other->path = "/dev/hidraw0";
    other->id = "acme.keys";
    other->manufacturer_text = "Keyco";
    other->model_text = "Board";
    // No outputs, so this device contributes no LEDs.
    other->output_defs = {};
    profile_.add_device(std::move(other));
  }
  void select(const std::string& port, std::string_view effect) {
    profile_.configure(port, [&](config::DeviceConfig& config) {
      (void)config.mode.set_effect(*profile_.catalog, effect, state::Clock::now());
    });
  }
  std::vector<manager::dto::Device> devices() {
    auto list = manager::get_devices(*profile_.manager());
    // Sorting by port puts the "hid:" device before the "serial:" strips, so list[0] is the keyed
    // device.
    std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.port < b.port; });
    return list;
  }

  test_support::TempProfile profile_;
};

json golden(const char* name) {
  // Golden documents are read from the "telemetry_golden" directory under the build path.
  return json::parse(test_support::read_file(test_support::build_path("telemetry_golden") / name));
}

TEST_F(SummaryEventsTest, SessionSummaryAndDeviceEventsMatchTheCheckedInDocuments) {
  const auto list = devices();
  ASSERT_EQ(list.size(), 3u);
  // The boolean is the only argument besides the list; in the empty case, false comes out as
  // "linked_control".
  json summary = session_summary_props(list, true);
  EXPECT_EQ(summary, golden("session_summary.json")) << summary.dump(2);
  const json connected = manager::discovery::device_connected_props(list[0]);
  EXPECT_EQ(connected, golden("device_connected.json")) << connected.dump(2);
  // device_connected never carries "is_paused".
  EXPECT_FALSE(connected.contains("is_paused"));
}

TEST(SummaryEvents, NoDevicesAndNoPlugins) {
  // With no devices, every count is 0 and every list is empty, in the top-level properties and in
  // the "$set" mirror alike.
  EXPECT_EQ(session_summary_props({}, false),
            (json{{"total_devices", 0},
                  {"unique_effects_active", 0},
                  {"active_effects", json::array()},
                  {"devices", json::array()},
                  {"installed_effect_count", 0},
                  {"installed_controller_count", 0},
                  {"installed_extension_count", 0},
                  {"linked_control", false},
                  {"$set",
                   {{"device_count", 0},
                    {"total_led_count", 0},
                    {"device_types", json::array()},
                    {"device_models", json::array()},
                    {"active_effects", json::array()},
                    {"unique_effect_count", 0},
                    {"linked_control", false}}}}));
  TrackCapture capture;
  // No plugins are installed, so the inventory event holds an empty list and zero counts.
  track_plugin_inventory();
  ASSERT_EQ(capture.events().size(), 1u);
  EXPECT_EQ(capture.events()[0].second,
            (json{{"plugins", json::array()}, {"effect_count", 0}, {"controller_count", 0}, {"extension_count", 0}}));
}

}  // namespace
}  // namespace telemetry::events
