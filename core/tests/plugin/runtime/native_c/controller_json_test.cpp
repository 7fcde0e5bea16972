/*
 * Tests the JSON host-call surface of native C controllers through NativeControllerFixture's
 * `call`, which returns a status code and reply text. ControllerJsonTest drives a controller over
 * a fake serial device, covering setting declarations and values, method names, errors,
 * permissions, and the rule for retrying a call whose buffer was too small. HidControllerTest
 * builds a fake HID layer with a primary interface, companions that share its serial, and a
 * foreign device. It covers the interface listing, selectors, byte encodings, reads, feature
 * reports, the raw host callbacks, and closing on drop.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "kit/fake_hid.h"
#include "kit/fake_serial_device.h"
#include "plugin/host/controller/hid_transport.h"
#include "plugin/runtime/native_c/controller_support.h"

namespace native_c {
namespace {

using nlohmann::json;
using testing_support::NativeControllerFixture;

// Combines a gtest fixture with the native controller fixture's `plugin`, `env`, `created` and
// `call` helpers.
class ControllerJsonTest : public testing::Test, public NativeControllerFixture {
 protected:
  // A controller on the test plug-in over a fake serial device.
  void start_serial(std::vector<std::string> permissions = {}) {
    plugin.common.permissions = std::move(permissions);
    // system.info replies echo this fixed object.
    env.system_info = [] { return json{{"os", {{"platform", "linux"}}}}; };
    controller = created(serial_candidate(device.port(), "plain"));
    ASSERT_TRUE(controller);
  }

  // Checks the status, then parses with exceptions off. Text that is not JSON gives a discarded
  // value instead of throwing.
  json reply(const std::string& method, const std::string& args = "", std::int32_t status = CORVANE_CALL_OK) {
    const auto [code, text] = call(method, args);
    EXPECT_EQ(code, status) << method << " " << args << " -> " << text;
    return json::parse(text, nullptr, false);
  }

  // The error text of a failing call.
  std::string error(const std::string& method, const std::string& args = "") {
    const json r = reply(method, args, CORVANE_CALL_FAILED);
    // Falls back to the whole reply text when there is no "error" member.
    return r.is_object() && r.contains("error") ? r["error"].get<std::string>() : r.dump();
  }

  test_support::FakeSerialDevice device{""};
  std::unique_ptr<interface::Controller> controller;
};

// A setting's kind comes from "kind" or "type" in any letter case. Color defaults to "#ffffff",
// and a slider's step defaults to 1. "number", or a non-string kind even when type says toggle,
// gives a select with no options. An option without a label is called "Option", and a
// Software-Actions object sets the action set "device_power". The label defaults to the key, and
// the "controller." prefix is optional.
TEST_F(ControllerJsonTest, SettingsDeclarationsAndValues) {
  start_serial();
  using interface::ColorParamKind;
  using interface::SelectParamKind;
  using interface::SliderParamKind;
  using interface::ToggleParamKind;
  struct Case {
    std::string args;
    interface::ControllerDeviceConfigParamKind kind;
    std::string label;
  };
  const std::vector<Case> cases = {
      {R"({"key":"a","kind":"Color"})", ColorParamKind{"#ffffff"}, "a"},
      {R"({"key":"b","type":"slider","min":5,"max":50.5,"default":7,"label":"B"})", SliderParamKind{5, 50.5, 1, 7}, "B"},
      {R"({"key":"c","kind":"SWITCH","default":true})", ToggleParamKind{true}, "c"},
      {R"({"key":"d","kind":"number","default":3})", SelectParamKind{std::vector<interface::ControllerConfigSelectOption>{}, 3}, "d"},
      {R"({"key":"e","kind":5,"type":"toggle"})", SelectParamKind{std::vector<interface::ControllerConfigSelectOption>{}, nullptr}, "e"},
      {R"({"key":"f","options":[{"value":1},{"label":"Two","value":"2"}],"default":1})",
       SelectParamKind{std::vector<interface::ControllerConfigSelectOption>{{"Option", 1}, {"Two", "2"}}, 1}, "f"},
      {R"({"key":"g","options":{"kind":"Software-Actions"}})", SelectParamKind{interface::SoftwareActionSet{"device_power"}, nullptr}, "g"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ(reply("controller.register_setting", c.args), json({{"ok", true}}));
  }
  auto params = controller->device_config_params();
  ASSERT_EQ(params.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].args);
    EXPECT_EQ(params[i].kind, cases[i].kind);
    EXPECT_EQ(params[i].label, cases[i].label);
  }
  EXPECT_EQ(params[6].action_set, "device_power");

  // Errors store nothing; a second declaration replaces the first in place.
  EXPECT_EQ(error("register_setting", R"({"label":"x"})"), "missing setting key");
  EXPECT_EQ(error("register_setting", R"({"key":"h","options":[{"label":"no value"}]})"), "select option is missing value");
  EXPECT_EQ(error("register_setting", R"({"key":"h","options":null})"),
            "select options must be an array or software action object");
  EXPECT_EQ(error("register_setting", R"({"key":"h","options":{"kind":"other"}})"),
            "select options must be an array or software action object");
  // Redeclaring "b" as a toggle keeps the count and index 1, with default false and group "G".
  EXPECT_EQ(reply("controller.register_config_param", R"({"key":"b","kind":"toggle","group":"G"})"), json({{"ok", true}}));
  params = controller->device_config_params();
  ASSERT_EQ(params.size(), cases.size());
  EXPECT_EQ(params[1].kind, interface::ControllerDeviceConfigParamKind(ToggleParamKind{false}));
  EXPECT_EQ(params[1].group, "G");

  // Values: {} until the first hand-over, then the whole object.
  EXPECT_EQ(reply("controller.get_settings"), json::object());
  ASSERT_TRUE(controller->update_device_config({{"b", true}, {"a", "#102030"}}));
  // "null" is accepted as empty arguments.
  EXPECT_EQ(reply("get_settings", "null"), json({{"a", "#102030"}, {"b", true}}));
  ASSERT_TRUE(controller->update_device_config({{"c", false}}));
  // Each hand-over replaces the whole object, so "a" and "b" are gone.
  EXPECT_EQ(reply("get_settings"), json({{"c", false}}));
}

// Only the lowercase "controller." prefix is stripped, so "Controller.get_settings" is unknown.
// Malformed JSON gives CORVANE_CALL_BAD_ARGS rather than FAILED. Arguments are checked before the
// device kind: hid_write without bytes reports "missing bytes" on a serial device. hid_read
// rejects -1 and the string "4" as lengths. system.info needs the system:info permission, and the
// setting key must be a string.
TEST_F(ControllerJsonTest, MethodsErrorsAndTheRetryRule) {
  start_serial();
  EXPECT_EQ(error("Controller.get_settings"), "unknown native controller host method 'Controller.get_settings'");
  EXPECT_EQ(error(""), "unknown native controller host method ''");
  EXPECT_EQ(call("get_settings", "{not json").first, CORVANE_CALL_BAD_ARGS);
  EXPECT_EQ(error("controller.hid_write"), "missing bytes");
  EXPECT_EQ(reply("controller.hid_interfaces"), json::array());
  EXPECT_EQ(error("hid_interfaces_x"), "unknown native controller host method 'hid_interfaces_x'");
  EXPECT_EQ(error("controller.hid_read", R"({"len":4})"), "hid_read is only supported for HID devices");
  EXPECT_EQ(error("hid_write", R"({"data":[1]})"), "hid_write is only supported for HID devices");
  EXPECT_EQ(error("hid_get_feature_report", R"({"length":4})"), "hid_get_feature_report is only supported for HID devices");
  EXPECT_EQ(error("hid_send_feature_report", R"({"bytes":"x"})"), "hid_send_feature_report is only supported for HID devices");
  EXPECT_EQ(error("controller.hid_read", R"({"len":-1,"length":"4"})"), "missing numeric field 'length'");
  EXPECT_EQ(error("system.info"), "missing system:info permission");
  EXPECT_EQ(error("controller.trigger_setting_action", R"({"key":1})"), "missing setting key");

  // Actions queue once each and are drained once; a retried call is answered from its kept reply.
  const std::string args = R"({"key":"power"})";
  // Capacity 4 is too small for the reply. The same call retried with room gets the kept reply,
  // and the action is queued only once: draining yields "power" then "mode".
  EXPECT_EQ(call("controller.trigger_setting_action", args, 4).first, CORVANE_CALL_BUFFER_SMALL);
  EXPECT_EQ(call("controller.trigger_setting_action", args), (std::pair<std::int32_t, std::string>{0, R"({"ok":true})"}));
  EXPECT_EQ(reply("trigger_setting_action", R"({"key":"mode"})"), json({{"ok", true}}));
  EXPECT_EQ(controller->drain_device_input_events(),
            (std::vector<interface::ControllerDeviceInputEvent>{{"power"}, {"mode"}}));
  EXPECT_TRUE(controller->drain_device_input_events().empty());
}

TEST_F(ControllerJsonTest, SystemInfoWithPermission) {
  start_serial({"system:info"});
  EXPECT_EQ(reply("system.info"), json({{"os", {{"platform", "linux"}}}}));
  // "system" works as an alias of "system.info".
  EXPECT_EQ(reply("system"), json({{"os", {{"platform", "linux"}}}}));
}

// A HID controller over the fake HID layer: the primary on interface 0, a companion with the same
// serial on interface 1 and one without an interface number, and a foreign device.
class HidControllerTest : public testing::Test, public NativeControllerFixture {
 protected:
  HidControllerTest() {
    primary = hid->add({"/dev/hidraw1", 0x1234, 0xabcd, "SER", "Maker", "Pad", 0, 0, 0xff00, 1});
    second = hid->add({"/dev/hidraw2", 0x1234, 0xabcd, "SER", "Maker", "Pad", 0, 1, 0xff00, 2});
    loose = hid->add({"/dev/hidraw3", 0x1234, 0xabcd, "SER", "Maker", "Pad", 0, -1, 0, 0});
    other = hid->add({"/dev/hidraw4", 0x1234, 0xabcd, "OTHER", "Maker", "Pad", 0, 2, 0, 0});
    // Hands the controller the shared fake, so the test can inspect device state afterwards.
    env.hid_api = [this]() -> std::expected<std::shared_ptr<hid::Api>, std::string> { return hid; };
    plugin.match_spec.protocol = plugin::catalog::MatchProtocol::Hid;
  }

  // Always names /dev/hidraw1, interface 0 with serial "SER". Only the product varies.
  static interface::HardwareCandidate candidate(std::string product) {
    return {interface::HidDeviceCandidate{"/dev/hidraw1", "/dev/hidraw1", 0x1234, 0xabcd, 0, "SER", "Maker",
                                          std::move(product)}};
  }

  json reply(const std::string& method, const std::string& args, std::int32_t status = CORVANE_CALL_OK) {
    const auto [code, text] = call(method, args);
    EXPECT_EQ(code, status) << method << " " << args << " -> " << text;
    return json::parse(text, nullptr, false);
  }

  std::shared_ptr<test_support::FakeHidApi> hid = std::make_shared<test_support::FakeHidApi>();
  std::shared_ptr<test_support::FakeHidDeviceState> primary, second, loose, other;
};

// Creating the controller opens the primary and the companions with the same serial. The device
// with serial "OTHER" stays closed, and the model is the candidate's product.
TEST_F(HidControllerTest, InterfacesSelectorsAndIo) {
  auto controller = created(candidate("plain"));
  ASSERT_TRUE(controller);
  EXPECT_EQ(controller->serial_id(), "SER");
  EXPECT_EQ(controller->model(), "plain");  // the candidate's product
  EXPECT_FALSE(other->open);

  // The listing: the primary first, then the companions.
  const json interfaces = reply("controller.hid_interfaces", "");
  // The companion without an interface number is listed with interface_number null.
  EXPECT_EQ(interfaces, json::parse(R"([
    {"interface_number":0,"port_key":"/dev/hidraw1","primary":true},
    {"interface_number":1,"port_key":"/dev/hidraw2","primary":false},
    {"interface_number":null,"port_key":"/dev/hidraw3","primary":false}])"));

  // Byte values and selectors through hid_write.
  struct WriteCase {
    std::string args;
    std::shared_ptr<test_support::FakeHidDeviceState> device;
    std::string written;  // or the error
    bool ok = true;
  };
  // A plain string is sent as its raw text, so "AQI=" writes 4 bytes, while {"base64"} decodes it
  // to 01 02. "bytes" works as a key and nested byte objects are unwrapped. The selector may be an
  // interface number, an exact case-sensitive port key, or an object. A non-string port_key in the
  // object falls back to the primary. "AQI" lacks padding, and in "AQN=" the last character N =
  // 001101 leaves non-zero trailing bits, so both are rejected.
  const std::vector<WriteCase> writes = {
      {R"({"data":"AQI="})", primary, "AQI="},
      {R"({"data":{"base64":"AQI="}})", primary, "\x01\x02"},
      {R"({"data":[1,2],"selector":1})", second, "\x01\x02"},
      {R"({"bytes":{"data":{"bytes":[7]}},"selector":"/dev/hidraw3"})", loose, "\x07"},
      {R"({"data":[9],"selector":{"interface_number":"1","port_key":"/dev/hidraw2"}})", second, "\x09"},
      {R"({"data":[3],"selector":{"port_key":5}})", primary, "\x03"},
      {R"({"data":[4],"selector":0})", primary, "\x04"},
      {R"({"data":[1],"selector":"/DEV/HIDRAW2"})", nullptr, "HID interface not found", false},
      {R"({"data":[1],"selector":4})", nullptr, "HID interface not found", false},
      {R"({"data":[256]})", nullptr, "byte arrays must contain integers in 0..=255", false},
      {R"({"data":[1.5]})", nullptr, "byte arrays must contain integers in 0..=255", false},
      {R"({"data":[-1]})", nullptr, "byte arrays must contain integers in 0..=255", false},
      {R"({"data":{"other":1}})", nullptr, "missing bytes", false},
      {R"({"data":12})", nullptr, "bytes must be a string, byte array, or {base64}", false},
      {R"({"data":{"base64":"AQI"}})", nullptr, "invalid base64 bytes: ", false},
      {R"({"data":{"base64":"AQN="}})", nullptr, "invalid base64 bytes: ", false},
  };
  for (const auto& w : writes) {
    SCOPED_TRACE(w.args);
    if (w.ok) {
      // The reply's "written" is the byte count sent.
      EXPECT_EQ(reply("controller.hid_write", w.args), json({{"written", w.written.size()}}));
      ASSERT_FALSE(w.device->written.empty());
      EXPECT_EQ(w.device->written.back(), w.written);
    } else {
      const json r = reply("controller.hid_write", w.args, CORVANE_CALL_FAILED);
      EXPECT_TRUE(r["error"].get<std::string>().starts_with(w.written)) << r.dump();
    }
  }

  // Reads: the byte reply, an empty one for length 0, the time-out passed on.
  second->input_reports.push_back("\x10\x20\x30");
  // The three queued bytes come back as base64, a byte array and a length. The 25 ms time-out
  // reaches the device.
  EXPECT_EQ(reply("hid_read", R"({"length":8,"timeoutMs":25,"selector":1})"),
            json::parse(R"({"base64":"ECAw","bytes":[16,32,48],"len":3})"));
  EXPECT_EQ(second->read_timeouts.back(), 25);
  // With no input queued, each of these reads returns an empty reply.
  EXPECT_EQ(reply("hid_read", R"({"len":0})"), json::parse(R"({"base64":"","bytes":[],"len":0})"));
  EXPECT_EQ(reply("hid_read", R"({"len":1e9,"length":2})"), json::parse(R"({"base64":"","bytes":[],"len":0})"));
  reply("hid_read", R"({"len":100000000})");  // capped before the buffer is made

  // Feature reports.
  primary->feature_reports[255] = "\xff\x01\x02";
  // The reply carries the report stored under id 255 for a requested id of 300, and the requested
  // length 4 is passed to the device.
  EXPECT_EQ(reply("hid_get_feature_report", R"({"len":4,"report_id":300})"),
            json::parse(R"({"base64":"/wEC","bytes":[255,1,2],"len":3})"));
  EXPECT_EQ(primary->feature_requests.back(), 4u);
  EXPECT_EQ(reply("hid_send_feature_report", R"({"data":[5,6,7],"selector":"/dev/hidraw2"})"), json({{"written", 3}}));
  EXPECT_EQ(second->features_sent.back(), "\x05\x06\x07");
  primary->fail = "device unplugged";
  // A device failure comes back as the reply's error text.
  EXPECT_EQ(reply("hid_write", R"({"data":[1]})", CORVANE_CALL_FAILED), json({{"error", "device unplugged"}}));
  primary->fail.reset();

  // The callbacks reach the primary.
  const CorvaneHostApi& host = host_table();
  const std::uint8_t report[] = {0, 0xaa};
  EXPECT_EQ(host.write(host.ctx, report, 2), 2);
  EXPECT_EQ(primary->written.back(), std::string("\x00\xaa", 2));
  primary->input_reports.push_back("\x42");
  std::uint8_t buffer[4] = {};
  EXPECT_EQ(host.read(host.ctx, buffer, sizeof buffer, 0), 1);
  EXPECT_EQ(primary->read_timeouts.back(), 0);
  // A time-out of 4000000000 ms reaches the device as 2147483647. With no input queued, the read
  // returns 0.
  EXPECT_EQ(host.read(host.ctx, buffer, sizeof buffer, 4000000000u), 0);
  EXPECT_EQ(primary->read_timeouts.back(), 2147483647);
  primary->feature_reports[3] = "\x03\x09";
  // Two bytes are returned: the report id 3 in buffer[0] and 9 in buffer[1].
  EXPECT_EQ(host.hid_get_feature_report(host.ctx, buffer, sizeof buffer, 3), 2);
  EXPECT_EQ(buffer[1], 9);
  EXPECT_EQ(host.hid_send_feature_report(host.ctx, report, 2), 2);
  EXPECT_EQ(primary->features_sent.back(), std::string("\x00\xaa", 2));

  // Dropping the controller closes every interface.
  controller.reset();
  EXPECT_FALSE(primary->open);
  EXPECT_FALSE(second->open);
  EXPECT_FALSE(loose->open);
}

TEST_F(HidControllerTest, OpenFailureIsTheFactoryError) {
  // A fresh fake whose only device was added with `false`, so opening it fails. The factory
  // returns that failure as the string alternative of its result.
  hid = std::make_shared<test_support::FakeHidApi>();
  hid->add({"/dev/hidraw1", 0x1234, 0xabcd, "SER", "", "", 0, 0, 0, 0}, false);
  const auto outcome = create(candidate("plain"));
  ASSERT_TRUE(std::holds_alternative<std::string>(outcome));
  EXPECT_EQ(std::get<std::string>(outcome), "Failed to open HID device /dev/hidraw1");
}

}  // namespace
}  // namespace native_c
