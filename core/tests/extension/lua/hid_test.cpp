/*
 * Drives the `ext` HID functions of a Lua extension holding "hardware:hid" against a fake HID
 * layer, to which the fixture adds four devices before each test. Each test installs `ext` with
 * that fake, evaluates Lua expressions and compares their text or raised error. It then reads back
 * what the fake recorded: the paths opened, the time-outs and buffer sizes passed, the bytes
 * written and whether a device is still open. Handles come only from successful opens, so a test
 * opens a device first and uses the number it got. The last test leaves the fake out and runs
 * against the system layer.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "extension/lua/ext_support.h"
#include "kit/fake_hid.h"

namespace lua_extension::test {
namespace {

using ::test_support::FakeHidApi;
using ::test_support::FakeHidDeviceState;

struct Case {
  std::string code;      // a Lua expression
  std::string expected;  // its tostring, or the error it raises when `fails`
  bool fails = false;
};

class LuaHid : public ExtTest {
 protected:
  LuaHid() {
    // The enumeration rows show the fields in order as path, vendor id, product id, serial,
    // manufacturer and product, then an eighth to tenth that appear as interface_number,
    // usage_page and usage; here 0xff00 is reported as usage_page 65280, and the seventh value
    // never appears in a row.
    keyboard = hid->add({"/dev/hidraw-kbd", 0x1234, 0x0001, "S1", "Maker", "Keyboard", 0x0100, 0, 0xff00, 0x0001});
    // With no serial this device's row reports serial as an empty string, and its interface number
    // as -1.
    lamp = hid->add({"/dev/hidraw-lamp", 0x1234, 0x0002, std::nullopt, "", "", 0, -1, 0x0059, 0x0002});
    other = hid->add({"/dev/hidraw-other", 0x5678, 0x0001, "S3", "Other", "Pad", 0, 2, 0x0001, 0x0005});
    // The trailing false leaves this device listed by enumeration but unable to open:
    // hid_open(0x9999, 1) raises the layer's open error naming its path.
    locked = hid->add({"/dev/hidraw-locked", 0x9999, 0x0001, std::nullopt, "", "", 0, 0, 0, 0}, false);
  }

  void install_hid() {
    // Passing the fake through InjectOptions is what routes `ext` to it; `install` without it uses
    // the system layer, as the last test shows.
    auto installed = install({"hardware:hid"}, InjectOptions{hid});
    ASSERT_TRUE(installed.has_value()) << installed.error();
    resources = std::move(*installed);
  }

  void check(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.code);
      // Failing cases go through error_of with "return " prefixed, so the expression becomes a
      // chunk and its raised message is compared whole.
      if (c.fails) {
        EXPECT_EQ(error_of("return " + c.code), c.expected);
      } else {
        EXPECT_EQ(eval(c.code), c.expected);
      }
    }
  }

  std::shared_ptr<FakeHidApi> hid = std::make_shared<FakeHidApi>();
  std::shared_ptr<FakeHidDeviceState> keyboard, lamp, other, locked;
};

// The rows as "path vid pid" words, for the filter cases.
constexpr const char* PATHS = R"((function(rows)
  local out = {}
  for i, row in ipairs(rows) do out[i] = row.path .. ' ' .. row.vid .. ' ' .. row.pid end
  return table.concat(out, ',')
end))";

TEST_F(LuaHid, EnumerationRowsAndFilters) {
  install_hid();
  EXPECT_EQ(json_of("ext.hid_enumerate(0x1234, 1)"),
            R"([{"interface_number":0,"manufacturer":"Maker","path":"/dev/hidraw-kbd","pid":1,"product":"Keyboard",)"
            R"("serial":"S1","usage":1,"usage_page":65280,"vid":4660}])");
  EXPECT_EQ(json_of("ext.hid_enumerate(0x1234, 2)"),
            R"([{"interface_number":-1,"manufacturer":"","path":"/dev/hidraw-lamp","pid":2,"product":"",)"
            R"("serial":"","usage":2,"usage_page":89,"vid":4660}])");
  const std::string all = "/dev/hidraw-kbd 4660 1,/dev/hidraw-lamp 4660 2,/dev/hidraw-other 22136 1,"
                          "/dev/hidraw-locked 39321 1";
  // PATHS is a Lua function expression, so prefixing it to a call makes each case evaluate to the
  // rows' path, vid and pid words joined by commas, in the order the devices were added; a nil or
  // zero id matches any.
  const std::string paths = PATHS;
  check({
      {paths + "(ext.hid_enumerate())", all},
      {paths + "(ext.hid_enumerate(nil, nil))", all},
      {paths + "(ext.hid_enumerate(0, 0))", all},
      {paths + "(ext.hid_enumerate(0x1234))", "/dev/hidraw-kbd 4660 1,/dev/hidraw-lamp 4660 2"},
      {paths + "(ext.hid_enumerate(nil, 1))", "/dev/hidraw-kbd 4660 1,/dev/hidraw-other 22136 1,/dev/hidraw-locked 39321 1"},
      {paths + "(ext.hid_enumerate(0, 2))", "/dev/hidraw-lamp 4660 2"},
      {"#ext.hid_enumerate(0xabcd)", "0"},
      {"type(ext.hid_enumerate(0xabcd))", "table"},
      {"ext.hid_enumerate(65536)", "bad argument #1: error converting Lua integer to u16 (out of range)", true},
      {"ext.hid_enumerate(-1)", "bad argument #1: error converting Lua integer to u16 (out of range)", true},
      {"ext.hid_enumerate(nil, 70000)", "bad argument #2: error converting Lua integer to u16 (out of range)", true},
      {"ext.hid_enumerate('x')",
       "bad argument #1: error converting Lua string to u16 (expected number or string coercible to number)", true},
  });
  // Every call scans anew.
  hid->add({"/dev/hidraw-new", 0x1234, 0x0003, std::nullopt, "", "", 0, 0, 0, 0});
  EXPECT_EQ(eval("#ext.hid_enumerate(0x1234)"), "3");
  // Once the fake's enumeration fails, the call raises the layer's message behind a fixed prefix
  // instead of returning an empty table.
  hid->fail_enumeration("bus gone");
  EXPECT_EQ(error_of("return ext.hid_enumerate()"), "Failed to refresh HID device list: bus gone");
}

TEST_F(LuaHid, OpensNumberHandlesAndFailedOpensTakeNone) {
  install_hid();
  // Handles count up from 1 and only successful opens take one: after the three failures the next
  // open gets 3, and closing handle 1 does not free its number, so the open after it gets 4. The
  // nul-byte case puts a real nul into the Lua string, right after the eight characters of
  // "/dev/hid". Vendor and product ids are named in the message as four hex digits, as 0abc:000d
  // shows.
  check({
      {"ext.hid_open(0x1234, 1)", "1"},
      {"ext.hid_open(0x1234, 1, 'S1')", "2"},
      {"ext.hid_open(0x1234, 1, 'S9')",
       "Failed to open HID device (1234:0001): Device with requested VID/PID/(SerialNumber) not found", true},
      {"ext.hid_open(0x9999, 1)", "Failed to open HID device (9999:0001): Failed to open HID device /dev/hidraw-locked",
       true},
      {"ext.hid_open(0xabc, 0xd)",
       "Failed to open HID device (0abc:000d): Device with requested VID/PID/(SerialNumber) not found", true},
      {"ext.hid_open_path('/dev/hidraw-lamp')", "3"},
      {"ext.hid_open_path('/dev/hidraw-none')",
       "Failed to open HID device at '/dev/hidraw-none': Failed to open HID device /dev/hidraw-none", true},
      {"ext.hid_open_path('/dev/hid\\0raw')", "Invalid HID path: nul byte found in provided data at position: 8", true},
      {"select('#', ext.hid_close(1))", "0"},
      {"ext.hid_close(1)", "Invalid HID handle 1", true},
      {"ext.hid_open_path('/dev/hidraw-kbd')", "4"},
      {"ext.hid_open()", "bad argument #1: error converting Lua nil to u16 (expected number or string coercible to number)",
       true},
      {"ext.hid_open(1)", "bad argument #2: error converting Lua nil to u16 (expected number or string coercible to number)",
       true},
      {"ext.hid_open(0x10000, 1)", "bad argument #1: error converting Lua integer to u16 (out of range)", true},
      {"ext.hid_open(1, 1, {})", "bad argument #3: error converting Lua table to String (expected string or number)",
       true},
      {"ext.hid_open_path()", "bad argument #1: error converting Lua nil to String (expected string or number)", true},
      {"ext.hid_open_path('/dev/hidraw-lamp')", "5"},
  });
  // Only the five successful opens reach the fake; the locked device's failed open and the
  // argument errors are absent. The keyboard, opened three times, stays open through handles 2 and
  // 4.
  EXPECT_EQ(hid->opened_paths(), (std::vector<std::string>{"/dev/hidraw-kbd", "/dev/hidraw-kbd", "/dev/hidraw-lamp",
                                                           "/dev/hidraw-kbd", "/dev/hidraw-lamp"}));
  EXPECT_TRUE(keyboard->open);
  EXPECT_EQ(keyboard->opens, 3);
}

TEST_F(LuaHid, ReadsAndFeatureReportsWithTheirClampsAndDefaults) {
  install_hid();
  ASSERT_EQ(eval("ext.hid_open(0x1234, 1)"), "1");
  // Input reports are handed out one per read in this order; the third is longer than the
  // 65536-byte cap, so it shows the clamp.
  keyboard->input_reports = {"\x01\x02\x03\x04\x05", "abc", std::string(70000, 'r')};
  keyboard->feature_reports[3] = std::string("\x03wxyz", 5);
  keyboard->feature_reports[0] = std::string("\0zero", 5);
  keyboard->feature_reports[255] = "\xffhi";
  // Arguments that fail to convert raise before the layer is reached, so the recorded time-outs
  // and buffer sizes below hold only the four reads and seven feature calls that got through, the
  // failing report 4 included. A requested length counts the report id byte: length 2 with id 3
  // yields the id and one data byte.
  check({
      // A report longer than the length is cut; the bytes come as a Lua string.
      {"ext.hid_read(1, 2) == '\\1\\2'", "true"},
      {"ext.hid_read(1, 64, 250)", "abc"},
      // A length beyond the largest transfer reads at most that much.
      {"#ext.hid_read(1, 1 << 40, -5)", "65536"},
      // Nothing waiting: empty at once.
      {"ext.hid_read(1, 8) == ''", "true"},
      {"ext.hid_read(1, 8, 2147483648)", "bad argument #3: error converting Lua integer to i32 (out of range)", true},
      {"ext.hid_read(1, -1)", "bad argument #2: error converting Lua integer to u64 (out of range)", true},
      {"ext.hid_read(1)", "bad argument #2: error converting Lua nil to u64 (expected number or string coercible to number)",
       true},
      {"ext.hid_get_feature_report(1, 8, 3) == '\\3wxyz'", "true"},
      {"ext.hid_get_feature_report(1, 2, 3) == '\\3w'", "true"},
      {"ext.hid_get_feature_report(1, 8) == '\\0zero'", "true"},
      {"ext.hid_get_feature_report(1, 8, 255) == '\\255hi'", "true"},
      {"ext.hid_get_feature_report(1, 0, 3) == ''", "true"},
      {"#ext.hid_get_feature_report(1, 1 << 40, 3)", "5"},
      {"ext.hid_get_feature_report(1, 8, 4)", "HID get_feature_report failed: no such feature report", true},
      {"ext.hid_get_feature_report(1, 8, 300)", "bad argument #3: error converting Lua integer to u8 (out of range)",
       true},
      {"ext.hid_get_feature_report(1, 8, -1)", "bad argument #3: error converting Lua integer to u8 (out of range)", true},
  });
  // The time-outs the layer was given: none given polls, a negative one waits without limit.
  EXPECT_EQ(keyboard->read_timeouts, (std::vector<std::int32_t>{0, 250, -1, 0}));
  // The buffers asked for: the report id's byte first, never more than the largest transfer.
  EXPECT_EQ(keyboard->feature_requests, (std::vector<std::size_t>{8, 2, 8, 8, 0, 65536, 8}));
}

TEST_F(LuaHid, WritesSendTheBytesAsTheyAre) {
  install_hid();
  ASSERT_EQ(eval("ext.hid_open(0x1234, 1)"), "1");
  check({
      {"ext.hid_write(1, '\\0\\1\\255')", "3"},
      {"ext.hid_write(1, '')", "0"},
      {"ext.hid_send_feature_report(1, '\\5on')", "3"},
      {"ext.hid_write(1)", "bad argument #2: error converting Lua nil to bytes (expected string or number)", true},
      {"ext.hid_send_feature_report(1, {})",
       "bad argument #2: error converting Lua table to bytes (expected string or number)", true},
  });
  // The empty write still reaches the fake and is recorded as an empty string, while the two
  // argument errors reach nothing.
  EXPECT_EQ(keyboard->written, (std::vector<std::string>{std::string("\0\1\xff", 3), ""}));
  EXPECT_EQ(keyboard->features_sent, (std::vector<std::string>{"\x05on"}));
}

TEST_F(LuaHid, FailuresKeepTheDeviceOpenAndUnknownHandlesAreNamed) {
  install_hid();
  ASSERT_EQ(eval("ext.hid_open(0x1234, 1)"), "1");
  // Setting `fail` makes each of the four operations on the keyboard raise the message behind that
  // operation's own prefix.
  keyboard->fail = "device unplugged";
  check({
      {"ext.hid_read(1, 8)", "HID read failed: device unplugged", true},
      {"ext.hid_write(1, 'x')", "HID write failed: device unplugged", true},
      {"ext.hid_get_feature_report(1, 8, 1)", "HID get_feature_report failed: device unplugged", true},
      {"ext.hid_send_feature_report(1, 'x')", "HID send_feature_report failed: device unplugged", true},
  });
  // Clearing it lets the same handle write again, which shows the failures did not close the
  // device.
  keyboard->fail.reset();
  EXPECT_EQ(eval("ext.hid_write(1, 'ok')"), "2");
  std::vector<Case> unknown;
  // The handle converts to an unsigned 64-bit value, so -1 wraps and its message names
  // 18446744073709551615; 0 and 2 were never handed out in this test.
  for (const auto& [handle, text] : std::vector<std::pair<std::string, std::string>>{
           {"0", "0"}, {"2", "2"}, {"-1", "18446744073709551615"}}) {
    const std::string error = "Invalid HID handle " + text;
    unknown.push_back({"ext.hid_read(" + handle + ", 8)", error, true});
    unknown.push_back({"ext.hid_write(" + handle + ", 'x')", error, true});
    unknown.push_back({"ext.hid_get_feature_report(" + handle + ", 8, 1)", error, true});
    unknown.push_back({"ext.hid_send_feature_report(" + handle + ", 'x')", error, true});
    unknown.push_back({"ext.hid_close(" + handle + ")", error, true});
  }
  check(unknown);
  EXPECT_TRUE(keyboard->open);
}

TEST_F(LuaHid, DevicesCloseWithTheInterpreter) {
  install_hid();
  ASSERT_EQ(eval("ext.hid_open(0x1234, 1)"), "1");
  ASSERT_EQ(eval("ext.hid_open_path('/dev/hidraw-lamp')"), "2");
  ASSERT_EQ(eval("select('#', ext.hid_close(2))"), "0");
  EXPECT_TRUE(keyboard->open);
  EXPECT_FALSE(lamp->open);
  // Replacing `ext` changes nothing: the functions and the registry keep the table.
  ASSERT_TRUE(run("local keep = ext.hid_read ext = nil return keep(1, 1)").has_value());
  // Emptying the stack drops whatever the chunk left there, still without closing the keyboard;
  // only the end of the interpreter does that.
  lua_settop(L(), 0);
  EXPECT_TRUE(keyboard->open);
  {
    // The swap hands the extension's state to `fresh`, which is destroyed when this block ends.
    lua::State fresh = lua::new_state();
    std::swap(state_, fresh);  // the extension's state closes here
  }
  EXPECT_FALSE(keyboard->open);
}

TEST_F(LuaHid, TheSystemLayerListsNothingHereAndRefusesOpens) {
  auto installed = install({"hardware:hid"});
  ASSERT_TRUE(installed.has_value()) << installed.error();
  resources = std::move(*installed);
  EXPECT_EQ(json_of("ext.hid_enumerate()"), "{}");  // an empty table has no JSON array form
  EXPECT_EQ(eval("#ext.hid_enumerate()"), "0");
  const std::string open_error = error_of("return ext.hid_open(0x1234, 0x5678)");
  EXPECT_TRUE(open_error.starts_with("Failed to open HID device (1234:5678): ")) << open_error;
  const std::string path_error = error_of("return ext.hid_open_path('/nonexistent/hidraw')");
  EXPECT_TRUE(path_error.starts_with("Failed to open HID device at '/nonexistent/hidraw': ")) << path_error;
  // The functions are still installed; only the layer behind them finds nothing and refuses the
  // opens.
  EXPECT_EQ(eval("ext.hid_open_path == nil"), "false");
}

}  // namespace
}  // namespace lua_extension::test
