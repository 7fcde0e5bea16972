// The device and scope methods over a loopback connection.

#include <gtest/gtest.h>

#include "logging/logging.h"
#include "manager/diagnostics/diagnostics.h"
#include "record/record.h"
#include "manager/linked/linked.h"
#include "manager/operations/effect_power.h"
#include "server/method_fixture.h"

namespace server::testing {
namespace {

class DeviceMethodsTest : public MethodTest {
 protected:
  // Sets the device-scope effect, with no output and no segment, on a port. An ASSERT inside a
  // void helper returns only from the helper, so a failure is reported and the calling test
  // continues.
  void select(const std::string& port, const std::string& effect) {
    ASSERT_TRUE(manager::set_scope_effect_with_options(m(), port, std::nullopt, std::nullopt, effect,
                                                       parts_.broadcaster));
  }
};

TEST_F(DeviceMethodsTest, RowsReadInOrderAndSaveAndAnnounceWhereTheySay) {
  // Brightness must be a non-negative integer: 100.0, "50" and -1 all get the same Missing
  // brightness reply. The axis name is matched by case, so vertical passes and Vertical does not.
  select(port_a, "Rainbow");
  const std::string& a = port_a;
  // Successful nickname, settings, layout and power rows announce devices-changed. Brightness rows
  // write device A's file but announce nothing.
  const std::vector<std::string> changed = {"devices-changed"};
  // Rows run in order, each with a method, its params and the expected reply, plus the expected
  // events and written files where given. They show the order of checks: a missing port comes
  // before a bad value, a bad value before an unknown device, and only successful rows list events
  // or files. The repeated power-off still writes both device files and announces.
  run({
      {"get_device", {}, "Missing param: port"},
      {"get_device", {{"port", "nope"}}, "Device not found"},
      {"set_device_nickname", {{"nickname", 5}}, "Missing param: port"},
      {"set_device_nickname", {{"port", a}, {"nickname", 5}}, "Invalid params: nickname must be a string or null"},
      {"set_device_nickname", {{"port", "nope"}, {"nickname", "x"}}, "Device not found"},
      {"set_device_nickname", {{"port", a}, {"nickname", "  Desk  "}}, "null", changed, {"A"}},
      {"set_device_nickname", {{"port", a}, {"nickname", nullptr}}, "null", changed, {"A"}},
      {"set_device_controller", {{"port", a}, {"controllerId", 1}},
       "Invalid params: controllerId must be a string or null"},
      {"set_device_controller", {{"port", "nope"}}, "Device not found"},
      {"update_device_settings", {{"port", a}, {"settings", 5}}, "Settings must be a JSON object"},
      {"update_device_settings", {{"port", a}}, "null", changed, {"A"}},
      {"set_output_nickname", {}, "Missing param: port"},
      {"set_output_nickname", {{"port", a}, {"nickname", "x"}}, "Missing param: outputId"},
      {"set_output_nickname", {{"port", a}, {"outputId", "main"}, {"nickname", 5}}, "Invalid param: nickname"},
      {"set_output_nickname", {{"port", a}, {"outputId", "nope"}, {"nickname", "x"}}, "Output not found"},
      {"set_output_nickname", {{"port", a}, {"outputId", "main"}, {"nickname", "Left"}}, "null", changed, {"A"}},
      {"set_output_segments", {{"port", a}, {"outputId", "main"}, {"segments", json::object()}}, "Invalid segments: *"},
      {"set_output_segments", {{"port", a}, {"outputId", "main"}, {"segments", json::array({5})}},
       "Invalid segments: *"},
      {"flip_scope_layout", {{"port", a}}, "Missing param: axis"},
      {"flip_scope_layout", {{"port", a}, {"axis", "Vertical"}}, "Invalid axis: Vertical"},
      {"flip_scope_layout", {{"port", a}, {"segmentId", "s"}, {"axis", "vertical"}},
       "Invalid scope: segment_id requires output_id"},
      {"flip_scope_layout", {{"port", a}, {"axis", "vertical"}}, "null", changed, {"A"}},
      {"set_brightness", {{"brightness", 5}}, "Missing param: port"},
      {"set_brightness", {{"port", a}, {"brightness", 100.0}}, "Missing brightness"},
      {"set_brightness", {{"port", a}, {"brightness", "50"}}, "Missing brightness"},
      {"set_brightness", {{"port", a}, {"brightness", -1}}, "Missing brightness"},
      {"set_brightness", {{"port", a}, {"brightness", 40}}, "null", {}, {"A"}},
      {"set_scope_brightness", {{"port", a}, {"segmentId", "s"}, {"brightness", 5}},
       "Invalid scope: segment_id requires output_id"},
      {"set_scope_brightness", {{"port", a}, {"outputId", "main"}, {"brightness", 5}}, "null", {}, {"A"}},
      {"set_scope_power", {{"port", a}, {"off", "true"}}, "null", changed, {"A"}},
      {"set_scope_power", {{"port", "nope"}, {"off", true}}, "Device not found"},
      {"set_device_conflict_warning_ignored", {{"ignored", true}}, "Missing param: port"},
      {"set_device_conflict_warning_ignored", {{"port", a}, {"ignored", "true"}}, "Missing param: ignored"},
      {"set_device_conflict_warning_ignored", {{"port", "nope"}, {"ignored", true}}, "Device not found"},
      // No other program drives the device, so there is nothing to ignore and nothing to announce.
      {"set_device_conflict_warning_ignored", {{"port", a}, {"ignored", true}}, "null"},
      {"get_led_locks", {}, "[]"},
      {"get_led_locks", {{"outputId", "main"}}, "[]"},
      {"set_all_devices_power", {{"off", true}}, "null", changed, {"A", "B"}},
      {"set_all_devices_power", {{"off", true}}, "null", changed, {"A", "B"}},
  });
  // A device of one output keeps its scope settings on the output.
  EXPECT_EQ(device_file(a)["effects"]["outputs"][0]["brightness"], 5);
  // powerOff comes from the power rows. The brightness of 5 above is the later output-scope call,
  // which replaced the device-wide 40.
  EXPECT_EQ(device_file(a)["effects"]["outputs"][0]["powerOff"], true);
  EXPECT_EQ(device_file(a)["device"]["layout"]["main"]["nickname"], "Left");
  // No row here writes core.json, so it reads as null.
  EXPECT_EQ(core_json(), nullptr);
}

TEST_F(DeviceMethodsTest, DiagnosticsAreTheManagersReport) {
  // The reply parses to the manager's diagnostics report turned into a value by record::to_value.
  EXPECT_EQ(json::parse(call("get_device_diagnostics")), record::to_value(manager::get_device_diagnostics(m())));
}

// Every count from 100 up is stored as 100, on both routes.
TEST_F(DeviceMethodsTest, BrightnessSaturatesAt100) {
  select(port_a, "Rainbow");
  for (const std::uint64_t given : {100ull, 255ull, 300ull, 18446744073709551615ull}) {
    SCOPED_TRACE(given);
    // Setting 7 first in each round means the 100 read afterwards comes from this round's scope
    // call. The last given value is the largest 64-bit count.
    EXPECT_EQ(call("set_brightness", {{"port", port_a}, {"brightness", 7}}), "null");
    EXPECT_EQ(call("set_scope_brightness", {{"port", port_a}, {"brightness", given}}), "null");
    EXPECT_EQ(device_file(port_a)["effects"]["outputs"][0]["brightness"], 100);
  }
  // With linked control on, even an unknown port succeeds, and the clamped 100 goes into
  // core.json's linkedControlState instead of a device file.
  m().linked_control.store(true);
  EXPECT_EQ(call("set_scope_brightness", {{"port", "nope"}, {"brightness", 300}}), "null");
  EXPECT_EQ(core_json()["linkedControlState"]["brightness"], 100);
}

TEST_F(DeviceMethodsTest, TheLinkedRouteStoresTheRootAndNoDeviceFile) {
  select(port_a, "Rainbow");
  m().linked_control.store(true);
  // Under linked control the port param is still required, but unknown ports, outputs and segments
  // are accepted and only core.json is written. Scope power still writes device A's file and
  // announces devices-changed.
  run({
      {"set_scope_brightness", {{"brightness", 30}}, "Missing param: port"},
      {"set_scope_brightness", {{"port", "nope"}, {"outputId", "x"}, {"segmentId", "y"}, {"brightness", 30}}, "null",
       {}, {"core.json"}},
      {"set_brightness", {{"port", "nope"}, {"brightness", 20}}, "null", {}, {"core.json"}},
      {"set_scope_power", {{"port", port_a}, {"off", true}}, "null", {"devices-changed"}, {"A"}},
  });
  EXPECT_EQ(core_json()["linkedControl"], true);
  // 20 comes from the last brightness call, which overwrote the 30 before it.
  EXPECT_EQ(core_json()["linkedControlState"]["brightness"], 20);
}

TEST_F(DeviceMethodsTest, RecordsComeOutAsValuesWithTheirOwnNames) {
  // Two devices are expected. Each entry equals the manager's record for its own port through
  // record::to_value, and keeps the record's own field names such as serial_id.
  const auto devices = json::parse(call("get_devices"));
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[0], record::to_value(*manager::get_device(m(), devices[0]["port"].get<std::string>())));
  EXPECT_TRUE(devices[0].contains("serial_id"));
  EXPECT_EQ(json::parse(call("get_device", {{"port", port_b}})), record::to_value(*manager::get_device(m(), port_b)));

  const auto id = manager::get_device(m(), port_a)->id;
  // Before any save the device has no stored file, so config is null next to the deviceId and
  // port.
  EXPECT_EQ(json::parse(call("get_device_config", {{"port", port_a}})),
            (json{{"config", nullptr}, {"deviceId", id}, {"port", port_a}}));
  EXPECT_EQ(call("set_device_nickname", {{"port", port_a}, {"nickname", "Desk"}}), "null");
  const auto config = json::parse(call("get_device_config", {{"port", port_a}}));
  // Once the nickname is saved, config is the content of the device file itself.
  EXPECT_EQ(config["config"], device_file(port_a));
  EXPECT_EQ(config["config"]["device"]["nickname"], "Desk");
  EXPECT_EQ(call("get_device_config", {{"port", "nope"}}), "Device not found");
}

// The kit's buses are empty, so the scan finds nothing; it announces the devices all the same.
TEST_F(DeviceMethodsTest, ScanAlwaysAnnounces) {
  // json(nullptr) sends null params, which scan_devices accepts.
  EXPECT_EQ(call("scan_devices", json(nullptr)), "null");
  EXPECT_EQ(event_names(), std::vector<std::string>{"devices-changed"});
  // At least one serial enumeration shows that the scan really ran.
  EXPECT_GE(parts_.enumerator->serial_calls(), 1);
}

// A device file that cannot be replaced (the store never overwrites a file it cannot read back;
// the directory is also made read-only, which holds unless the tests run as root): the request
// succeeds and the store's warning is logged.
TEST_F(DeviceMethodsTest, AFailedSaveNeverReachesTheClient) {
  select(port_a, "Rainbow");
  EXPECT_EQ(call("set_device_nickname", {{"port", port_a}, {"nickname", "one"}}), "null");
  const auto devices = parts_.config_dir() / "devices";
  // Finds the device's file by comparing parsed content with device_file(port_a), then overwrites
  // it with text that does not parse.
  for (const auto& entry : std::filesystem::directory_iterator(devices)) {
    if (device_file(port_a) == json::parse(test_support::read_file(entry.path()))) {
      test_support::write_file(entry.path(), "{broken");
    }
  }
  // Owner read and execute only, so the directory can be listed and read but nothing can be
  // created or renamed in it.
  std::filesystem::permissions(devices, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  logging::CaptureSink sink(logging::Level::Warn);
  EXPECT_EQ(call("set_device_nickname", {{"port", port_a}, {"nickname", "two"}}), "null");
  // Write access returns right after the call, before the checks run, so the directory can be
  // cleaned up afterwards.
  std::filesystem::permissions(devices, std::filesystem::perms::owner_all);
  EXPECT_EQ(event_names(), std::vector<std::string>{"devices-changed"});
  // Nothing was written, yet the reply was null, devices-changed was still announced, and the new
  // nickname is held in memory.
  EXPECT_EQ(last_written, std::set<std::string>{});
  bool warned = false;
  for (const auto& record : sink.records()) warned |= record.message == "failed to save device config";
  EXPECT_TRUE(warned);
  EXPECT_EQ(manager::get_device(m(), port_a)->nickname, "two");
}

}  // namespace
}  // namespace server::testing
