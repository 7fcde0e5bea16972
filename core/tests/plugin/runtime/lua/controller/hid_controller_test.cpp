/*
 * Tests the Lua HID controller over a fake HID layer shared by all of a fixture's controllers.
 * Each test reads values back through the controller's description: evaluate_hid writes a
 * one-output plug-in that runs an expression under pcall and stores its text or "error: " and the
 * message. The fixture registers three companion nodes of one unit plus decoys that differ by
 * serial, by vendor, or by failing to open. The tests cover interface rows, feature-report
 * selectors and errors, grouping without serial numbers and an unopenable real path.
 */
#include <gtest/gtest.h>

#include "plugin/runtime/lua/controller/lua_controller_support.h"

namespace lua_controller::test {
namespace {

using test_support::FakeHidApi;

// Product id, manufacturer and product are fixed; serial "ABC" and vendor 0x1234 are defaults, so
// nodes built with only a path and interface number describe the same model and serial.
hid::DeviceInfo info(std::string path, std::int32_t interface_number, std::optional<std::string> serial = "ABC",
                     std::uint16_t vid = 0x1234) {
  hid::DeviceInfo d;
  d.path = std::move(path);
  d.vendor_id = vid;
  d.product_id = 0x5678;
  d.serial_number = std::move(serial);
  d.manufacturer = "Maker";
  d.product = "Pad";
  d.interface_number = interface_number;
  return d;
}

interface::HardwareCandidate hid_candidate(const hid::DeviceInfo& d) {
  // A negative interface number, as for the nodes without one, becomes an absent interface in the
  // candidate.
  return {interface::HidDeviceCandidate{d.path, d.path, d.vendor_id, d.product_id,
                                        d.interface_number < 0 ? std::nullopt : std::optional(d.interface_number),
                                        d.serial_number, d.manufacturer, d.product}};
}

class LuaHidControllerTest : public ::testing::Test {
 protected:
  // The three state handles kept here let tests seed feature reports and inspect what was sent or
  // written; the three later nodes only need to exist so the controller has to leave them out.
  LuaHidControllerTest() {
    primary_ = api_->add(info("/dev/hidraw0", 0));
    one_ = api_->add(info("/dev/hidraw1", 1));
    two_ = api_->add(info("/dev/hidraw2", 2));
    api_->add(info("/dev/hidraw3", 3, "OTHER"));         // another device of the same model
    api_->add(info("/dev/hidraw4", 4, "ABC", 0x9999));   // another vendor
    api_->add(info("/dev/hidraw5", 5), false);           // cannot be opened: left out
    // The factory returns the same shared fake, so state seeded or changed in the test is what the
    // controller sees.
    env_.hid_api = [api = api_]() -> std::expected<std::shared_ptr<hid::Api>, std::string> { return api; };
    // A 15-byte report whose first byte is its id 5; reading it with size 9 keeps only
    // "\x05payload-".
    primary_->feature_reports[5] = std::string("\x05payload-longer", 15);
    // The explicit length keeps the leading zero byte, so the stored report is four bytes long.
    two_->feature_reports[0] = std::string("\x00two", 4);
  }

  // The text an expression gives in a HID controller over the fake layer.
  std::string evaluate_hid(std::string_view expression) {
    // The output keeps creation from failing for lack of outputs; pcall turns a raised Lua error
    // into the "error: " text instead of a failed creation.
    auto plugin = lua_plugin(dir_,
                             "device:add_output('o', 1)\nlocal ok, value = pcall(function() return " +
                                 std::string(expression) +
                                 " end)\ndevice:set_description(ok and tostring(value) or ('error: ' .. tostring(value)))\n"
                                 "return {}",
                             plugin::catalog::MatchProtocol::Hid);
    // Every evaluation opens hidraw0, interface 0, so it is the primary and the default target of
    // each call.
    auto controller = controller_of(try_create_lua_controller(plugin, hid_candidate(info("/dev/hidraw0", 0)), env_));
    // controller_of has already recorded a test failure when this text is returned.
    return controller ? controller->description() : "(no controller)";
  }

  test_support::TempDir dir_;
  std::shared_ptr<FakeHidApi> api_ = std::make_shared<FakeHidApi>();
  std::shared_ptr<test_support::FakeHidDeviceState> primary_, one_, two_;
  LuaControllerEnv env_;
};

TEST_F(LuaHidControllerTest, InterfaceRowsAndIdentity) {
  const char* rows = R"((function()
    local out = {}
    for _, row in ipairs(device:hid_interfaces()) do
      out[#out + 1] = tostring(row.interface_number) .. '@' .. row.port_key .. ':' .. tostring(row.primary)
    end
    return table.concat(out, ' ') .. ' ' .. device:vendor_id() .. ' ' .. device:serial_id() .. ' ' .. device:model()
  end)())";
  // Only the three nodes with the same vendor, product and serial are listed, ordered by interface
  // number, and only the opened node is primary; 4660 is 0x1234 in decimal.
  EXPECT_EQ(evaluate_hid(rows), "0@/dev/hidraw0:true 1@/dev/hidraw1:false 2@/dev/hidraw2:false 4660 ABC Pad");
}

TEST_F(LuaHidControllerTest, SelectorsAndFeatureReports) {
  struct Case {
    const char* expression;
    std::string expected;
  };
  // The third argument picks the interface: a number (2.9 counts as 2) or an exact, case-sensitive
  // path. Numbers naming no companion, such as 7, or the other serial's 3 are not found. A table
  // selector and 2^32 both land on the primary. Sending takes the data, a size that cuts { 1, 2, 3
  // } to two bytes, and an interface; empty or nil data is refused. Serial-only calls answer
  // false.
  const Case cases[] = {
      {"device:hid_get_feature_report(9, 5)", std::string("\x05payload-", 9)},
      {"device:hid_get_feature_report(4, 0, 2)", std::string("\x00two", 4)},
      {"device:hid_get_feature_report(4, 0, 2.9)", std::string("\x00two", 4)},
      {"device:hid_get_feature_report(4, 0, '/dev/hidraw2')", std::string("\x00two", 4)},
      {"device:hid_get_feature_report(4, 0, '/DEV/hidraw2')", "error: HID interface not found"},
      {"device:hid_get_feature_report(4, 0, 7)", "error: HID interface not found"},
      {"device:hid_get_feature_report(4, 0, 3)", "error: HID interface not found"},
      {"device:hid_get_feature_report(9, 5, { interface = 2 })", std::string("\x05payload-", 9)},
      {"device:hid_get_feature_report(9, 5, 4294967296)", std::string("\x05payload-", 9)},
      {"device:hid_get_feature_report(8.0, 5)", ""},
      {"device:hid_get_feature_report(0, 1, '\\255')", "error: "},
      {"device:hid_send_feature_report({ 1, 2, 3 }, 2, 1)", "true"},
      {"device:hid_send_feature_report('')", "error: Invalid data: size can not be 0"},
      {"device:hid_send_feature_report(nil)", "error: Invalid data: size can not be 0"},
      {"device:write({ 0, 9 })", "true"},
      {"device:clear_buffers()", "false"},
      {"device:set_dtr(true)", "false"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expression);
    const std::string result = evaluate_hid(c.expression);
    // For this marker only the prefix is checked, since the message of the bad path comes from
    // below the script.
    if (c.expected == "error: ") {
      EXPECT_TRUE(result.starts_with("error: ")) << result;
    } else {
      EXPECT_EQ(result, c.expected);
    }
  }
  // Only the send addressed to interface 1 reached that node, cut to the requested two bytes.
  EXPECT_EQ(one_->features_sent, (std::vector<std::string>{"\x01\x02"}));
  EXPECT_EQ(primary_->written, (std::vector<std::string>{std::string("\x00\x09", 2)}));
  // Once the fake fails, the next read raises in Lua and its message appears after "error: ".
  primary_->fail = "hidapi error: device gone";
  EXPECT_EQ(evaluate_hid("device:hid_get_feature_report(9, 5)"), "error: hidapi error: device gone");
}

TEST_F(LuaHidControllerTest, GroupsByPathKeyWithoutSerialNumber) {
  FakeHidApi& api = *api_;
  // Two nodes without interface numbers or serial numbers; the test opens the first of them.
  api.add(info("/dev/hidraw10", -1, std::nullopt));
  api.add(info("/dev/hidraw11", -1, std::nullopt));
  auto plugin = lua_plugin(dir_, "device:add_output('o', 1) device:set_description(#device:hid_interfaces()) return {}",
                           plugin::catalog::MatchProtocol::Hid);
  // Device nodes name no vendor and product: without a serial number no other node is a companion.
  auto controller = controller_of(try_create_lua_controller(plugin, hid_candidate(info("/dev/hidraw10", -1, std::nullopt)), env_));
  ASSERT_NE(controller, nullptr);
  EXPECT_EQ(controller->description(), "1");
}

// Without the fixture's env no fake layer is supplied, and the path does not exist, so creation
// must end in an error.
TEST(LuaHidControllerSystem, UnopenablePathGivesTheHidLayersError) {
  test_support::TempDir dir;
  auto plugin = lua_plugin(dir, "device:add_output('o', 1) return {}", plugin::catalog::MatchProtocol::Hid);
  auto outcome = try_create_lua_controller(plugin, hid_candidate(info("/nonexistent/hidraw-test", 0)));
  EXPECT_FALSE(error_of(outcome).empty());
  // error_of gives "(no error)" for a controller or a decline, so this check rules both out.
  EXPECT_NE(error_of(outcome), "(no error)");
}

}  // namespace
}  // namespace lua_controller::test
