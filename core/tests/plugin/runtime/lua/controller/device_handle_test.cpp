#include <gtest/gtest.h>

#include "plugin/runtime/lua/controller/lua_controller_support.h"
#include "logging/logging.h"
#include "plugin/runtime/lua/value.h"

namespace lua_controller::test {
namespace {

TEST(LuaDeviceHandle, CallingConventionTexts) {
  struct Case {
    const char* expression;
    const char* expected;
  };
  const Case cases[] = {
      {"device.model()", "error: bad argument `self` to `DeviceHandle.model`: error converting Lua missing argument to userdata"},
      {"device.vendor_id(42)", "error: bad argument `self` to `DeviceHandle.vendor_id`: userdata is not expected type"},
      {"device:manufacturer('x', 3)", ""},
      {"device:set_model({})",
       "error: bad argument #2 to `DeviceHandle.set_model`: error converting Lua table to String (expected string or number)"},
      {"device:set_model()",
       "error: bad argument #2 to `DeviceHandle.set_model`: error converting Lua nil to String (expected string or number)"},
      {"device:sleep(-1)", "error: bad argument #2 to `DeviceHandle.sleep`: error converting Lua integer to u64 (out of range)"},
      {"device.nothing", "nil"},
      {"tostring(device):match('^DeviceHandle')", "DeviceHandle"},
      // A table handed to write reads its elements through __index, which may call the device again:
      // a shared method inside the exclusive write is refused, as is write itself.
      {"device:write(setmetatable({}, { __index = function(_, k) return device:model() end, __len = function() return 1 end }), 1)",
       "error: bad argument `self` to `DeviceHandle.model`: error borrowing userdata"},
      {"device:write(setmetatable({}, { __index = function(_, k) return device:write(1) end }), 1)",
       "error: mutable callback called recursively"},
      {"device:write(setmetatable({}, { __index = function(_, k) return 7 end }), 2)", "true"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expression);
    EXPECT_EQ(evaluate(c.expression), c.expected);
  }
}

TEST(LuaDeviceHandle, IdentityAndSetters) {
  struct Case {
    const char* expression;
    const char* expected;
  };
  const Case cases[] = {
      {"device:serial_id()", ""},
      {"device:vendor_id()", "nil"},
      {"device:interface_number()", "nil"},
      {"#device:conflicting_processes()", "0"},
      {"device:image_url()", "nil"},
      {"(function() device:set_model('LED Strip 2') return device:device_id() end)()", "unknown-LED_Strip_2-unknown"},
      {"(function() device:set_model('LED Strip 2') device:set_manufacturer('Example Co.') return device:device_id() end)()",
       "Example_Co-LED_Strip_2-unknown"},
      {"(function() device:set_conflicting_processes({'Beta', 'alpha', 'ALPHA', '   ', 'beta'}) "
       "return table.concat(device:conflicting_processes(), ',') end)()",
       "alpha,Beta"},
      {"(function() device:set_conflicting_processes({'a', nil, 'b'}) return table.concat(device:conflicting_processes(), ',') end)()",
       "a"},
      {"(function() local t = device:conflicting_processes() t[1] = 'x' return #device:conflicting_processes() end)()", "0"},
      {"device:set_conflicting_processes(5)", "error: Expected string or string array, got Integer(5)"},
      {"(function() device:set_image_url('  ') return device:image_url() end)()", "nil"},
      {"(function() device:set_troubleshooting_url(' https://example.org ') return device:troubleshooting_url() end)()",
       "https://example.org"},
      {"device:set_device_type('unknown')", "error: Unknown device type: unknown"},
      {"device:output_led_count('o')", "2"},
      {"device:output_led_count('none')", "0"},
      {"#device:get_colors('o')", "0"},
      {"#device:get_rgb_bytes('o')", "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expression);
    EXPECT_EQ(evaluate(c.expression), c.expected);
  }
}

TEST(LuaDeviceHandle, OutputReaders) {
  struct Case {
    const char* call;
    const char* expected;  // id, type, count, min, max, allowed, editable, matrix cells
  };
  const Case cases[] = {
      {"device:add_output('strip', 60)", "strip|Linear|60|60|60|60|false|-"},
      {"device:add_output('strip', 60.0)", "strip|Linear|0|0|0|0|false|-"},
      {"device:add_output({ id = 'm', type = 'MATRIX', size = 3, matrix = { width = 2, height = 2, map = { 0, 2, 3, -1 } } })",
       "m|Matrix|3|3|3|3|false|0,2,-1,-1"},
      {"device:add_output({ id = 'm', type = 'matrix', size = 3, matrix = { width = 2, height = 2 } })",
       "m|Matrix|3|3|3|3|false|-"},
      {"device:add_output({ id = 'm', type = 'matrix', size = 3, matrix = { width = 1048577, height = 1048577, map = {} } })",
       "m|Matrix|3|3|3|3|false|-"},
      {"device:add_output({ id = 5, type = 'grid', capabilities = { editable = 0, min_total_leds = 1, max_total_leds = 300, "
       "allowed_total_leds = { 30, 'x', -4, 60 } } })",
       "5|Linear|150|1|300|30,0,60|true|-"},
      {"device:add_output({ id = 's', type = 'single', size = -3, capabilities = { allowed_total_leds = {} } })",
       "s|Single|0|0|0|-|false|-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    ScriptedSerial run(c.call);
    auto controller = controller_of(std::move(run.outcome));
    ASSERT_NE(controller, nullptr);
    const auto outputs = controller->outputs();
    ASSERT_EQ(outputs.size(), 2u);
    const auto& o = outputs[1];
    const auto& caps = o.capabilities;
    std::string allowed = "-";
    if (caps.allowed_total_leds) {
      allowed.clear();
      for (auto n : *caps.allowed_total_leds) allowed += (allowed.empty() ? "" : ",") + std::to_string(n);
    }
    std::string cells = "-";
    if (o.matrix) {
      cells.clear();
      for (auto n : o.matrix->map) cells += (cells.empty() ? "" : ",") + std::to_string(n);
    }
    const char* type = o.output_type == interface::SegmentType::Matrix   ? "Matrix"
                       : o.output_type == interface::SegmentType::Single ? "Single"
                                                                           : "Linear";
    EXPECT_EQ(o.id + "|" + type + "|" + std::to_string(o.leds_count) + "|" + std::to_string(caps.min_total_leds) + "|" +
                  std::to_string(caps.max_total_leds) + "|" + allowed + "|" + (caps.editable ? "true" : "false") + "|" +
                  cells,
              c.expected);
  }
  EXPECT_EQ(evaluate("device:add_output({ name = 'x' })"),
            "error: error converting Lua nil to String (expected string or number)");
}

TEST(LuaDeviceHandle, ValueToBytes) {
  struct Case {
    const char* expression;
    std::string expected;  // the bytes written, or the error
  };
  const Case cases[] = {
      {"nil", ""},
      {"300", "\xff"},
      {"-2", std::string(1, '\0')},
      {"2.5", "\x03"},
      {"254.5", "\xff"},
      {"0/0", std::string(1, '\0')},
      {"'ab\\0c', 2", "ab"},
      {"'abc', 9", "abc"},
      {"{ 1, 2.9, '3', 400, -1 }", std::string("\x01\x02\x03\xff\x00", 5)},
      {"{ 1, 2, 3 }, 2", "\x01\x02"},
      {"{ 1, {} }", "error"},
      {"print", "error: Unsupported packet type: function"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expression);
    ScriptedSerial run(std::string("local ok, err = pcall(device.write, device, ") + c.expression +
                       ")\ndevice:set_description(ok and 'sent' or ('error: ' .. tostring(err)))");
    auto controller = controller_of(std::move(run.outcome));
    ASSERT_NE(controller, nullptr);
    const std::string description = controller->description();
    if (c.expected.starts_with("error")) {
      EXPECT_TRUE(description.starts_with(c.expected)) << description;
      continue;
    }
    EXPECT_EQ(description, "sent");
    if (c.expected.empty()) {
      EXPECT_EQ(test_support::PtyPair::read_exact(run.pty.master(), 1, std::chrono::milliseconds(100)), std::nullopt);
    } else {
      EXPECT_EQ(test_support::PtyPair::read_exact(run.pty.master(), c.expected.size(), std::chrono::seconds(5)), c.expected);
    }
  }
}

TEST(LuaDeviceHandle, LogRecords) {
  logging::CaptureSink sink(logging::Level::Debug);
  ScriptedSerial run(R"(print("a", 1, nil)
host.log(7)
device:log("device says")
device:error("device failed")
device:error("again")
device:set_description(tostring(pcall(host.log)) .. tostring(host.system)))");
  auto controller = controller_of(std::move(run.outcome));
  ASSERT_NE(controller, nullptr);
  EXPECT_EQ(controller->description(), "falsenil");
  std::vector<std::string> seen;
  for (const auto& record : sink.records()) {
    if (record.target != LOG_TARGET) continue;
    seen.push_back(record.message + "|" + record.field_text("plugin").value_or("") + "|" +
                   record.field_text("port").value_or("-") + "|" + record.field_text("msg").value_or(""));
  }
  const std::string port = run.pty.slave_path();
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "controller plugin lua print|test.strip|-|a\t1\tnil",
                      "controller plugin log|test.strip|-|7",
                      "controller plugin device log|test.strip|" + port + "|device says",
                      "controller plugin device error|test.strip|" + port + "|device failed",
                      "controller plugin device error|test.strip|" + port + "|again",
                  }));

  // Under a warn filter only the error records come through.
  logging::CaptureSink warn_sink(logging::Level::Warn);
  ScriptedSerial quiet(R"(device:log("hidden") device:error("shown"))");
  ASSERT_NE(controller_of(std::move(quiet.outcome)), nullptr);
  std::vector<std::string> warned;
  for (const auto& record : warn_sink.records()) {
    if (record.target == LOG_TARGET) warned.push_back(record.message);
  }
  EXPECT_EQ(warned, (std::vector<std::string>{"controller plugin device error"}));
}

TEST(LuaDeviceHandle, SystemReportNeedsItsPermission) {
  test_support::TempDir dir;
  test_support::PtyPair pty;
  auto plugin = lua_plugin(dir, "device:add_output('o', 1) device:set_description(tostring(host.system.os)) return {}");
  plugin.common.permissions = {"system:info"};
  LuaControllerEnv env;
  env.push_system_info = [](lua_State* state) -> std::expected<void, std::string> {
    return value::json_value_to_lua(state, nlohmann::json{{"os", "linux"}});
  };
  auto controller = controller_of(try_create_lua_controller(plugin, serial_candidate(pty.slave_path()), env));
  ASSERT_NE(controller, nullptr);
  EXPECT_EQ(controller->description(), "linux");
}

}  // namespace
}  // namespace lua_controller::test
