/*
 * Tests the Lua serial controller end to end over pseudo-terminals; reading the master side shows
 * exactly the bytes a script wrote. One test lets dispatch choose a probing strip driver, then
 * checks its identity, frame bytes and goodbye. Others cover declining or failing drivers that
 * must still release the port, a plug-in of the other protocol, exclusive port use and read
 * time-outs. The rest check device-API argument handling and DTR/RTS through fake modem lines. The
 * fixture registers the plug-in runtimes before each test.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "catalog/registry.h"
#include "extension/runtimes/runtimes.h"
#include "kit/fake_modem_lines.h"
#include "kit/plugin_tree.h"
#include "logging/logging.h"
#include "plugin/runtime/dispatch.h"
#include "plugin/runtime/lua/controller/lua_controller_support.h"

namespace lua_controller::test {
namespace {

using test_support::PtyPair;
using namespace std::chrono_literals;

// Probes with "HELLO", wants "OK"; one output of three LEDs; each frame "F" and the colours; "BYE"
// at shutdown.
constexpr std::string_view STRIP_DRIVER = R"(
return {
  on_validate = function()
    device:write("HELLO")
    return device:read(2, 2000) == "OK"
  end,
  on_init = function()
    device:add_output({ id = "strip", name = "Strip", size = 3 })
    device:set_manufacturer("Example Co.")
  end,
  on_tick = function(dt)
    device:write("F" .. device:get_rgb_bytes("strip"))
  end,
  on_shutdown = function() device:write("BYE") end,
}
)";

// Answers the probe on the device side of the terminal.
std::jthread answer_probe(const PtyPair& pty) {
  // The thread holds `pty` by reference, so the caller keeps the pair alive until the returned
  // jthread joins. It answers "OK" only when the first five bytes are exactly "HELLO" within five
  // seconds.
  return std::jthread([&pty] {
    if (PtyPair::read_exact(pty.master(), 5, 5s) == "HELLO") PtyPair::write_all(pty.master(), "OK");
  });
}

class LuaSerialControllerTest : public ::testing::Test {
 protected:
  LuaSerialControllerTest() { plugin::register_plugin_runtimes(); }
  test_support::CleanPluginState clean_;
  test_support::TempDir dir_;
  PtyPair pty_;
};

TEST_F(LuaSerialControllerTest, StripDriverIsChosenByDispatchDrivesFramesAndSaysGoodbyeLast) {
  // The registry holds only the strip driver, so dispatch has one plug-in to try against the
  // candidate.
  plugin::registry::replace_controller_plugins({lua_plugin(dir_, STRIP_DRIVER)});
  std::unique_ptr<interface::Controller> controller;
  {
    auto device = answer_probe(pty_);
    auto created = plugin::controller::try_create_controller_from_plugins(serial_candidate(pty_.slave_path()));
    ASSERT_TRUE(created.has_value());
    controller = std::move(*created);
  }
  ASSERT_NE(controller, nullptr);
  const auto outputs = controller->outputs();
  ASSERT_EQ(outputs.size(), 1u);
  EXPECT_EQ(outputs[0].id, "strip");
  EXPECT_EQ(outputs[0].leds_count, 3u);
  EXPECT_EQ(controller->controller_id(), "test.strip");
  EXPECT_EQ(controller->model(), "Test Strip");  // no USB product string: the plug-in name
  // Built from the manufacturer set in on_init, the plug-in name and "unknown" for the missing
  // serial: "Example Co." becomes "Example_Co" and "Test Strip" becomes "Test_Strip".
  EXPECT_EQ(controller->device_id(), "Example_Co-Test_Strip-unknown");
  EXPECT_EQ(controller->device_type(), interface::DeviceType::Light);

  for (std::uint8_t i = 1; i <= 3; ++i) {
    // The frame colours only two of the strip's three LEDs; the first red value changes each round
    // so every frame is distinct.
    interface::DeviceFrame frame{{{"strip", {{i, 2, 3}, {4, 5, 6}}}}};
    ASSERT_TRUE(controller->update(frame).has_value());
    // "F", then red, green, blue for each LED; the third LED, absent from the frame, is sent as
    // three zero bytes.
    const std::string expected = std::string("F") + char(i) + "\x02\x03\x04\x05\x06" + std::string(3, '\0');
    EXPECT_EQ(PtyPair::read_exact(pty_.master(), expected.size(), 5s), expected);
  }
  // Destroying the controller runs on_shutdown, whose "BYE" must be the last bytes and must be
  // followed by nothing.
  controller.reset();
  EXPECT_EQ(PtyPair::read_exact(pty_.master(), 3, 5s), "BYE");
  EXPECT_EQ(PtyPair::read_exact(pty_.master(), 1, 100ms), std::nullopt);
  // Reopening the slave proves the controller released the port.
  EXPECT_TRUE(serial::SerialPort::open(pty_.slave_path(), 115200, 100ms).has_value());
}

TEST_F(LuaSerialControllerTest, RefusingAndOutputLessDriversLeaveNothingBehind) {
  struct Case {
    const char* name;
    const char* script;
    bool declined;
    const char* error;
  };
  // Returning false or raising in on_validate declines. Any other value, even 0 or "", passes
  // validation, since both are true in Lua. A driver that then adds no outputs, or whose on_init
  // raises, ends in an error text; error("broken", 0) keeps its message free of a position prefix.
  const Case cases[] = {
      {"refuses", R"(return { on_validate = function() device:write("PROBE") return false end,
                               on_init = function() device:write("INIT") end,
                               on_shutdown = function() device:write("BYE") end })",
       true, ""},
      {"validate raises", R"(return { on_validate = function() device:write("PROBE") error("no") end,
                                      on_shutdown = function() device:write("BYE") end })",
       true, ""},
      {"no outputs", R"(return { on_validate = function() device:write("PROBE") return 0 end,
                                 on_shutdown = function() device:write("BYE") end })",
       false, "Controller plugin did not register any outputs"},
      {"init raises", R"(return { on_validate = function() device:write("PROBE") return "" end,
                                  on_init = function() error("broken", 0) end,
                                  on_shutdown = function() device:write("BYE") end })",
       false, "broken"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PtyPair pty;
    // Captures records from debug level up so the validate failure's log entry can be looked for.
    logging::CaptureSink sink(logging::Level::Debug);
    auto outcome = try_create_lua_controller(lua_plugin(dir_, c.script), serial_candidate(pty.slave_path()));
    if (c.declined) {
      EXPECT_TRUE(std::holds_alternative<plugin::runtime::ControllerDeclined>(outcome));
    } else {
      EXPECT_EQ(error_of(outcome), c.error);
    }
    // In every case the probe reaches the port and nothing follows: neither "INIT" nor the
    // shutdown's "BYE" is written when creation does not succeed.
    EXPECT_EQ(PtyPair::read_exact(pty.master(), 5, 5s), "PROBE");
    EXPECT_EQ(PtyPair::read_exact(pty.master(), 1, 100ms), std::nullopt);
    EXPECT_TRUE(serial::SerialPort::open(pty.slave_path(), 115200, 100ms).has_value());
    if (std::string_view(c.name) == "validate raises") {
      bool logged = false;
      for (const auto& record : sink.records()) {
        logged = logged || (record.message == "controller plugin validate failed" &&
                            record.field_text("port") == pty.slave_path());
      }
      EXPECT_TRUE(logged);
    }
  }
}

TEST_F(LuaSerialControllerTest, ProtocolOfTheOtherKindDeclinesWithoutRunningTheScript) {
  auto plugin = lua_plugin(dir_, "device:write('X') device:add_output('o', 1) return {}",
                           plugin::catalog::MatchProtocol::Hid);
  // A HID plug-in offered a serial port declines before its script runs, so the script's 'X' never
  // reaches the terminal.
  auto outcome = try_create_lua_controller(plugin, serial_candidate(pty_.slave_path()));
  EXPECT_TRUE(std::holds_alternative<plugin::runtime::ControllerDeclined>(outcome));
  EXPECT_EQ(PtyPair::read_exact(pty_.master(), 1, 100ms), std::nullopt);
}

TEST_F(LuaSerialControllerTest, HeldPortCannotBeOpenedTwice) {
  auto plugin = lua_plugin(dir_, "device:add_output('o', 1) return {}");
  // The first controller stays alive, keeping the port held while the second attempt is made.
  auto first = controller_of(try_create_lua_controller(plugin, serial_candidate(pty_.slave_path())));
  ASSERT_NE(first, nullptr);
  auto second = try_create_lua_controller(plugin, serial_candidate(pty_.slave_path()));
  EXPECT_NE(error_of(second).find("already in use"), std::string::npos) << error_of(second);
}

TEST_F(LuaSerialControllerTest, ReadTimeOutStaysInForceForLaterReads) {
  // The port opens with a five-second time-out; one read with 20 ms replaces it for good.
  auto plugin = lua_plugin(dir_, R"(
device:add_output('o', 1)
device:read(1, 20)
local started = os.time()
device:read(1)
device:read(1)
device:set_description(tostring(os.time() - started < 3))
return {})");
  // The five-second time-out comes from the plug-in's match spec, which is set after lua_plugin
  // has written the script.
  plugin.match_spec.timeout_ms = 5000;
  auto controller = controller_of(try_create_lua_controller(plugin, serial_candidate(pty_.slave_path())));
  ASSERT_NE(controller, nullptr);
  EXPECT_EQ(controller->description(), "true");
}

TEST_F(LuaSerialControllerTest, ModemLinesFailOnATerminalWithoutThemAndBufferSelectionsAreChecked) {
  struct Case {
    const char* expression;
    const char* expected;
  };
  // Buffer selections are trimmed and matched regardless of case, but "Both" is refused; sleeps
  // are capped at 10000 ms. On a serial device hid_interfaces is empty, and a zero-size feature
  // read returns an empty string while size 8 raises. Sending a string is refused as HID-only, but
  // a boolean is refused earlier, by its packet type.
  const Case cases[] = {
      {"device:clear_buffers()", "true"},
      {"device:clear_buffers(' Input ')", "true"},
      {"device:clear_buffers('OUTPUT')", "true"},
      {"device:clear_buffers('Both')", "error: Unknown serial buffer selection: Both"},
      {"device:clear_input()", "nil"},
      {"device:sleep(0)", "nil"},
      {"device:sleep(10001)", "error: Controller sleep exceeds 10000 ms"},
      {"device:hid_interfaces()[1]", "nil"},
      {"#device:hid_get_feature_report(0, 1)", "0"},
      {"device:hid_get_feature_report(8, 1)", "error: hid_get_feature_report is only supported for HID devices"},
      {"device:hid_send_feature_report('ab')", "error: hid_send_feature_report is only supported for HID devices"},
      {"device:hid_send_feature_report(true)", "error: Unsupported packet type: Boolean(true)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expression);
    EXPECT_EQ(evaluate(c.expression), c.expected);
  }
  // The pseudo-terminal has no modem lines, so both calls raise an error that names the port.
  for (const char* line : {"device:set_dtr(true)", "device:set_rts(false)"}) {
    SCOPED_TRACE(line);
    const std::string result = evaluate(line);
    EXPECT_TRUE(result.starts_with("error: Serial port '")) << result;
  }
}

TEST(LuaSerialLines, DtrAndRtsReachTheLinesBehindThePort) {
  // The line calls run in on_tick, after the fake lines have been installed on the port; the
  // creation-time body is empty.
  ScriptedSerial run("", R"({ on_tick = function()
    device:set_description(tostring(device:set_dtr(0)) .. tostring(device:set_rts()) .. tostring(device:set_dtr(false)))
  end })");
  auto controller = controller_of(std::move(run.outcome));
  ASSERT_NE(controller, nullptr);
  test_support::FakeModemLines lines;
  // The cast reaches the controller's shared device state, which is changed only under its lock.
  auto* lua = static_cast<LuaController*>(controller.get());
  // The transport must hold a SerialPort here; the fake lines are installed in place, so later
  // line changes are recorded instead of reaching the terminal.
  ASSERT_TRUE(lua->shared()->with_lock([&](DeviceShared& d) { lines.install(std::get<serial::SerialPort>(d.transport)); }));

  // An empty frame is enough to run on_tick once.
  ASSERT_TRUE(controller->update({}).has_value());
  EXPECT_EQ(controller->description(), "truetruetrue");
  using Line = test_support::FakeModemLines::Line;
  // 0 is true in Lua; a missing level drops the line.
  EXPECT_EQ(lines.changes(), (std::vector<std::pair<Line, bool>>{{Line::Dtr, true}, {Line::Rts, false}, {Line::Dtr, false}}));

  // With the fake failing, the Lua error from on_tick comes back as the update's error text.
  lines.state->fail = "line stuck";
  auto failed = controller->update({});
  EXPECT_EQ(failed ? std::string() : failed.error(), "line stuck");
}

}  // namespace
}  // namespace lua_controller::test
