/*
 * Checks the Lua device handle that a controller plugin script sees as `device`, along with the
 * host logging and system globals. Cases run a snippet through evaluate, or through
 * ScriptedSerial, which builds a controller over a pseudo-terminal. Results come back as the
 * controller's description, its declared outputs and settings, log records, or the bytes that
 * reach the terminal's master side. Coverage includes argument convention errors, reentrant calls
 * during write, identity and URL setters, output and setting declarations, conversion of write
 * arguments into packet bytes, and the permission needed for the system report.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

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
  // A dot call without self fails on self, while extra arguments are ignored. Because absent
  // arguments read as nil, write with nothing sends nothing and still returns true. sleep(-1)
  // fails converting to u64 instead of being clamped.
  const Case cases[] = {
      {"device.model()", "error: bad argument `self` to `DeviceHandle.model`: error converting Lua missing argument to userdata"},
      {"device.vendor_id(42)", "error: bad argument `self` to `DeviceHandle.vendor_id`: userdata is not expected type"},
      {"device:manufacturer('x', 3)", ""},
      // Absent arguments read as nil.
      {"device:write()", "true"},
      {"#device:read()", "0"},
      {"device:add_output()", "nil"},
      {"device:set_model({})",
       "error: bad argument #2 to `DeviceHandle.set_model`: error converting Lua table to String (expected string or number)"},
      {"device:set_model()",
       "error: bad argument #2 to `DeviceHandle.set_model`: error converting Lua nil to String (expected string or number)"},
      {"device:sleep(-1)", "error: bad argument #2 to `DeviceHandle.sleep`: error converting Lua integer to u64 (out of range)"},
      {"device.nothing", "nil"},
      {"tostring(device):match('^DeviceHandle')", "DeviceHandle"},
      // A table handed to write reads its elements through __index, which may call the device again:
      // a shared method inside the exclusive write is refused, as are write and other mutating methods.
      {"select(2, pcall(function() local e device:write(setmetatable({}, { __index = function() "
       "local ok, err = pcall(device.model, device) e = err end }), 1) return e end))",
       "bad argument `self` to `DeviceHandle.model`: error borrowing userdata"},
      {"select(2, pcall(function() local e device:write(setmetatable({}, { __index = function() "
       "local ok, err = pcall(device.write, device, 1) e = err end }), 1) return e end))",
       "mutable callback called recursively"},
      {"select(2, pcall(function() local e device:write(setmetatable({}, { __index = function() "
       "local ok, err = pcall(device.set_model, device, 'x') e = err end }), 1) return e end))",
       "bad argument `self` to `DeviceHandle.set_model`: error mutably borrowing userdata"},
      // The refused inner call ends the packet without failing the write.
      {"device:write(setmetatable({}, { __index = function() return device:model() end }), 1)", "true"},
      {"device:write(setmetatable({}, { __index = function(_, k) return 7 end }), 2)", "true"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expression);
    // A raised error shows up as 'error: ' plus its message, while errors caught inside the
    // snippet by pcall come back as plain text.
    EXPECT_EQ(evaluate(c.expression), c.expected);
  }
}

TEST(LuaDeviceHandle, IdentityAndSetters) {
  struct Case {
    const char* expression;
    const char* expected;
  };
  // device_id joins manufacturer, model and a third part with dashes, each 'unknown' until set;
  // spaces become underscores and the period is dropped ('Example Co.' gives Example_Co).
  // Conflicting processes drop blank names and keep the first of names equal ignoring case ('Beta'
  // over 'beta'), then sort ignoring case. Reading stops at the first nil. The returned table is a
  // copy, so editing it leaves the stored list empty. A blank image URL reads back as nil, and
  // other URLs are trimmed. The harness output 'o' has 2 LEDs and no colors yet.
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
  // Positional add_output takes an integer count that also sets min, max and the single allowed
  // size; the float 60.0 gives 0. A map entry at or past size reads -1 (3 with size 3), and a map
  // that is absent or sized 1048577 by 1048577 leaves no matrix. An unknown type reads Linear, a
  // numeric id becomes text, and editable = 0 is true because Lua treats 0 as truthy. Of allowed
  // {30, 'x', -4, 60}, three entries remain, read as 30, 0, 60. A negative size reads 0, and an
  // empty allowed list means no list.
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
    // A fresh controller per case keeps outputs from earlier cases from piling up.
    ScriptedSerial run(c.call);
    auto controller = controller_of(std::move(run.outcome));
    ASSERT_NE(controller, nullptr);
    const auto outputs = controller->outputs();
    // The harness's own output comes first, so the declared one sits at index 1.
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
    // Any type other than Matrix or Single prints as Linear.
    const char* type = o.output_type == interface::SegmentType::Matrix   ? "Matrix"
                       : o.output_type == interface::SegmentType::Single ? "Single"
                                                                           : "Linear";
    EXPECT_EQ(o.id + "|" + type + "|" + std::to_string(o.leds_count) + "|" + std::to_string(caps.min_total_leds) + "|" +
                  std::to_string(caps.max_total_leds) + "|" + allowed + "|" + (caps.editable ? "true" : "false") + "|" +
                  cells,
              c.expected);
  }
  // Without an id, the missing id fails its conversion to a string.
  EXPECT_EQ(evaluate("device:add_output({ name = 'x' })"),
            "error: error converting Lua nil to String (expected string or number)");
}

// One setting as "key|label|group|kind data|action set".
std::string setting_text(const interface::ControllerDeviceConfigParam& p) {
  // Renders the kind variant. Color and toggle show their default, and slider shows min, max, step
  // and default. Select shows its JSON default followed by either the action set name or each
  // option as (label,value).
  std::string data = std::visit(
      [](const auto& kind) -> std::string {
        using K = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<K, interface::ColorParamKind>) {
          return "color " + kind.default_value;
        } else if constexpr (std::is_same_v<K, interface::SliderParamKind>) {
          return fmt::format("slider {} {} {} {}", kind.min, kind.max, kind.step, kind.default_value);
        } else if constexpr (std::is_same_v<K, interface::ToggleParamKind>) {
          return kind.default_value ? "toggle true" : "toggle false";
        } else {
          std::string options;
          if (const auto* set = std::get_if<interface::SoftwareActionSet>(&kind.options)) {
            options = "set " + set->name;
          } else {
            for (const auto& o : std::get<0>(kind.options)) options += "(" + o.label + "," + o.value.dump() + ")";
          }
          return "select " + kind.default_value.dump() + " " + options;
        }
      },
      p.kind);
  // An absent group or action set prints as '-'.
  return p.key + "|" + p.label + "|" + p.group.value_or("-") + "|" + data + "|" + p.action_set.value_or("-");
}

TEST(LuaDeviceHandle, SettingReaders) {
  struct Case {
    const char* call;
    const char* expected;  // every declared setting, ";"-separated, or the error
  };
  // Kind names match ignoring case but otherwise exactly, so 'colour' and 'slider ' fall back to a
  // select that keeps the default as JSON. A kind that is present wins over type, even the number
  // 7. The label defaults to the key. A slider given only min = 20 gets max 100, step 1 and
  // default 20, and supplied values are stored without reordering. 'switch' is a toggle, and
  // default 0 counts as true. Software-action options name a set, defaulting to device_power, with
  // action_set preferred over actionSet. An option without a label reads 'Option', and one without
  // a value reads null. The option list stops at a nil.
  const Case cases[] = {
      {"device:register_setting({ key = 'mode' })", "mode|mode|-|select null |-"},
      {"device:add_setting({ key = 'c', label = 'Colour', group = 'look', kind = 'Color' })", "c|Colour|look|color #ffffff|-"},
      {"device:add_setting({ key = 'c', kind = 'colour', default = 'red' })", "c|c|-|select \"red\" |-"},
      {"device:add_setting({ key = 'c', kind = 'color', default = 'red' })", "c|c|-|color red|-"},
      {"device:register_config_param({ key = 7, kind = 7, type = 'slider' })", "7|7|-|select null |-"},
      {"device:register_setting({ key = 's', kind = 'range-slider' })", "s|s|-|select null |-"},
      {"device:register_setting({ key = 's', kind = 'slider ' })", "s|s|-|select null |-"},
      {"device:register_setting({ key = 's', type = 'SLIDER', min = 20 })", "s|s|-|slider 20 100 1 20|-"},
      {"device:register_setting({ key = 's', kind = 'slider', min = '5', max = 1, step = 0, default = 9.5 })",
       "s|s|-|slider 5 1 0 9.5|-"},
      {"device:register_setting({ key = 't', kind = 'switch', default = 0 })", "t|t|-|toggle true|-"},
      {"device:register_setting({ key = 't', kind = 'Toggle' })", "t|t|-|toggle false|-"},
      {"device:register_setting({ key = 'p', options = { kind = 'software-actions' } })",
       "p|p|-|select null set device_power|device_power"},
      {"device:register_setting({ key = 'p', options = { type = 'software_action_set', actionSet = 'x', { label = 'no' } } })",
       "p|p|-|select null set x|x"},
      {"device:register_setting({ key = 'p', options = { kind = 'SOFTWARE_ACTIONS', action_set = 'a', actionSet = 'b' } })",
       "p|p|-|select null set a|a"},
      {"device:register_setting({ key = 'o', default = 1, options = { { label = 'Low', value = 1 }, { value = 'hi' }, {} } })",
       "o|o|-|select 1 (Low,1)(Option,\"hi\")(Option,null)|-"},
      {"device:register_setting({ key = 'o', options = { { value = { 1, 2 } }, nil, { label = 'never' } } })",
       "o|o|-|select null (Option,[1,2])|-"},
      {"device:register_setting({ key = 'o', options = 'abc' })", "o|o|-|select null |-"},
      {"device:register_setting({ key = 'o', options = { 'a', 'b' } })", "error: error converting Lua string to table"},
      {"device:register_setting({ key = 'o', default = 0/0 })", "error: non-finite float"},
      {"device:register_setting({ key = 'o', options = { { value = 1/0 } } })", "error: non-finite float"},
      {"device:register_setting({ label = 'x' })", "error: error converting Lua nil to String (expected string or number)"},
      {"device:register_setting('mode')",
       "error: bad argument #2 to `DeviceHandle.register_setting`: error converting Lua string to table"},
      {"device:add_setting()", "error: bad argument #2 to `DeviceHandle.add_setting`: error converting Lua nil to table"},
      {"device:register_setting(setmetatable({}, { __index = function(_, k) if k == 'key' then return 'm' end end }))",
       "m|m|-|select null |-"},
      // The same key replaces the setting whole, in place; keys compare exactly.
      {"device:register_config_param({ key = 'k', kind = 'toggle' }) device:register_setting({ key = 'K' }) "
       "device:add_setting({ key = 'k', label = 'again' })",
       "k|again|-|select null |-;K|K|-|select null |-"},
      // A failing declaration stores nothing.
      {"device:register_setting({ key = 'k' }) pcall(device.register_setting, device, { key = 'k', label = 1, "
       "default = 0/0 }) pcall(device.add_setting, device, { key = 'k', options = { 1 } })",
       "k|k|-|select null |-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    // The wrapper clears the description first, so a non-empty description afterwards carries the
    // caught error.
    ScriptedSerial run(std::string("device:set_description('') local ok, err = pcall(function() ") + c.call +
                       " end)\nif not ok then device:set_description('error: ' .. tostring(err)) end");
    auto controller = controller_of(std::move(run.outcome));
    ASSERT_NE(controller, nullptr);
    std::string seen = controller->description();
    // Settings are listed only when nothing failed, in declaration order, with a replaced key
    // staying in its original place.
    if (seen.empty()) {
      for (const auto& p : controller->device_config_params()) seen += (seen.empty() ? "" : ";") + setting_text(p);
    }
    EXPECT_EQ(seen, c.expected);
  }
}

TEST(LuaDeviceHandle, ValueToBytes) {
  struct Case {
    const char* expression;
    std::string expected;  // the bytes written, or the error
  };
  // A lone number is rounded and clamped to one byte (2.5 gives 3, 254.5 gives 255, -0.4 and NaN
  // give 0), and any count after it is ignored, so 65, 0 still sends 'A'. Table elements are
  // truncated (2.9 gives 2) and clamped (400 gives 255, -1 gives 0). A count cuts a string or
  // table short, a larger count sends only what exists, and a count of 0 sends nothing. A raising
  // __index ends the packet after the elements read so far.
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
      {"{ 10, 20 }, 5", "\x0a\x14"},
      {"'abc', 0", ""},
      {"{ 1, 2 }, 0", ""},
      {"65, 0", "A"},
      {"-0.4", std::string(1, '\0')},
      {"1e300", "\xff"},
      // The first element that is missing or no number ends the packet.
      {"{ 1, {} }", "\x01"},
      {"{ 1, 2, nil, 4 }", "\x01\x02"},
      {"{ 1, '2', 3.9, 'x', 5 }", "\x01\x02\x03"},
      {"{ 1, true, 3 }", "\x01"},
      {"setmetatable({ 1, 2 }, { __index = function() error('no') end }), 4", "\x01\x02"},
      {"true", "error: Unsupported packet type: Boolean(true)"},
      {"print", "error: Unsupported packet type: function"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expression);
    // pcall keeps a raising write from failing the script, and the description reports either
    // 'sent' or the error.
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
      // When nothing is expected, the test waits briefly and requires that no byte at all arrives.
      EXPECT_EQ(test_support::PtyPair::read_exact(run.pty.master(), 1, std::chrono::milliseconds(100)), std::nullopt);
    } else {
      // Exactly the expected bytes must reach the master side.
      EXPECT_EQ(test_support::PtyPair::read_exact(run.pty.master(), c.expected.size(), std::chrono::seconds(5)), c.expected);
    }
  }
}

TEST(LuaDeviceHandle, LogRecords) {
  // Captures from Debug upward so both plain and error device logs are recorded.
  logging::CaptureSink sink(logging::Level::Debug);
  // print joins its values with tabs and shows nil, and host.log turns 7 into text. host.log with
  // no argument raises, and host.system is nil because this plugin holds no system permission.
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
    // Records from other targets are skipped.
    if (record.target != LOG_TARGET) continue;
    seen.push_back(record.message + "|" + record.field_text("plugin").value_or("") + "|" +
                   record.field_text("port").value_or("-") + "|" + record.field_text("msg").value_or(""));
  }
  // Device-level records carry the serial port path, while print and host.log records carry none.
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
  // device:log stays below Warn, so only the error record passes this sink.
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
  // Unlike the logging test, this plugin holds the 'system:info' permission and the env supplies a
  // pusher, so host.system.os is readable.
  auto plugin = lua_plugin(dir, "device:add_output('o', 1) device:set_description(tostring(host.system.os)) return {}");
  plugin.common.permissions = {"system:info"};
  LuaControllerEnv env;
  // Converts a JSON object onto the Lua stack; the script reads its os field.
  env.push_system_info = [](lua_State* state) -> std::expected<void, std::string> {
    return value::json_value_to_lua(state, nlohmann::json{{"os", "linux"}});
  };
  auto controller = controller_of(try_create_lua_controller(plugin, serial_candidate(pty.slave_path()), env));
  ASSERT_NE(controller, nullptr);
  EXPECT_EQ(controller->description(), "linux");
}

}  // namespace
}  // namespace lua_controller::test
