/*
 * Checks how read_controller_match turns a controller manifest's "match" section into a MatchSpec,
 * which texts it refuses, and how it reads vendor, product and interface numbers. It also checks
 * how MatchSpec::matches_candidate compares a spec with serial and HID candidates. The parsing
 * tests pass whole manifest texts through the reader, so the aliases, trimming and error wording
 * they check are the ones a manifest meets. The matching tests build specs directly and pair them
 * with candidates made by two helpers.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "catalog/match.h"

namespace plugin::catalog {
namespace {

using interface::HardwareCandidate;
using interface::HidDeviceCandidate;
using interface::SerialPortCandidate;

// Reduces a read to its error text so a table of refusals can compare plain strings. A successful
// read yields a marker that no expected error equals.
std::string error_of(std::string_view text) {
  auto spec = read_controller_match(text);
  return spec.has_value() ? "(no error)" : spec.error();
}

// In the object form the protocol is trimmed and compared without case, so " HID " gives Hid. An
// empty object {} in rules gives a rule with no fields set, unknown keys such as "x" are ignored,
// and a null timeoutMs leaves timeout_ms empty.
TEST(ControllerMatch, ReadsTheSection) {
  auto spec = read_controller_match(R"({"id":"x","match":{
    "protocol":" HID ","rules":[{"vid":"0x1A86","pid":21971,"interface":2},{}],"baudRate":9600,"timeoutMs":null,"x":1}})");
  ASSERT_TRUE(spec.has_value()) << spec.error();
  EXPECT_EQ(spec->protocol, MatchProtocol::Hid);
  EXPECT_EQ(spec->rules, (std::vector<MatchRule>{{0x1A86, 21971, 2}, {}}));
  EXPECT_EQ(spec->baud_rate, 9600u);
  EXPECT_FALSE(spec->timeout_ms.has_value());
  // While timeout_ms stays empty, serial_timeout_ms falls back to 200.
  EXPECT_EQ(spec->serial_timeout_ms(), 200u);

  // A section with only a protocol reads with no rules and the serial fallbacks of 115200 baud and
  // 200 ms.
  auto bare = read_controller_match(R"({"match":{"protocol":"Serial"}})");
  ASSERT_TRUE(bare.has_value()) << bare.error();
  EXPECT_EQ(bare->protocol, MatchProtocol::Serial);
  EXPECT_TRUE(bare->rules.empty());
  EXPECT_EQ(bare->serial_baud_rate(), 115200u);
  EXPECT_EQ(bare->serial_timeout_ms(), 200u);

  // The array form lists protocol, rules, baud rate and timeout in that order, and a rule may
  // itself be an array of vid, pid and interface. Null entries stay empty, and "usb" is an
  // accepted protocol.
  auto positional = read_controller_match(R"({"match":["usb",[[1,2,null]],null,5]})");
  ASSERT_TRUE(positional.has_value()) << positional.error();
  EXPECT_EQ(positional->rules, (std::vector<MatchRule>{{1, 2, std::nullopt}}));
  EXPECT_EQ(positional->timeout_ms, 5u);
}

// Missing or null sections and unknown protocols get the section's own texts. The protocol is
// trimmed and lowercased before it is quoted, so "USB2" is reported as 'usb2' and blanks as ''.
TEST(ControllerMatch, RefusesWithTheSectionTexts) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  // Faults found by the reader itself are prefixed "Invalid manifest JSON:" and end with a line
  // and column. baudRate and baud_rate, timeoutMs and timeout_ms, and interface, interfaceNumber
  // and interface_number are one field each, so two spellings are a duplicate named by the
  // snake_case form. The array form needs all four elements.
  const Case cases[] = {
      {R"({"id":"x"})", "Controller plugin manifest missing 'match' section"},
      {R"({"match":null})", "Controller plugin manifest missing 'match' section"},
      {R"({"match":{"protocol":"bluetooth"}})", "Unsupported controller match protocol 'bluetooth'"},
      {R"({"match":{"protocol":"  "}})", "Unsupported controller match protocol ''"},
      {R"({"match":{"protocol":"USB2"}})", "Unsupported controller match protocol 'usb2'"},
      {R"({"match":{}})", "Invalid manifest JSON: missing field `protocol` at line 1 column 11"},
      {R"({"match":{"protocol":"hid","baud_rate":1,"baudRate":2}})",
       "Invalid manifest JSON: duplicate field `baud_rate` at line 1 column 51"},
      {R"({"match":{"protocol":"hid","timeoutMs":1,"timeout_ms":2}})",
       "Invalid manifest JSON: duplicate field `timeout_ms` at line 1 column 53"},
      {R"({"match":{"protocol":"hid","rules":[{"interface":1,"interfaceNumber":2}]}})",
       "Invalid manifest JSON: duplicate field `interface_number` at line 1 column 68"},
      {R"({"match":{"protocol":"hid","rules":[{"interface_number":1,"interface":2}]}})",
       "Invalid manifest JSON: duplicate field `interface_number` at line 1 column 69"},
      {R"({"match":{"protocol":"hid","rules":[{"vid":1,"vid":2}]}})",
       "Invalid manifest JSON: duplicate field `vid` at line 1 column 50"},
      {R"({"match":{"protocol":"hid","baud_rate":4294967296}})",
       "Invalid manifest JSON: invalid value: integer `4294967296`, expected u32 at line 1 column 49"},
      {R"({"match":{"protocol":"hid","timeout_ms":-1}})",
       "Invalid manifest JSON: invalid value: integer `-1`, expected u64 at line 1 column 42"},
      {R"({"match":{"protocol":"hid","baud_rate":9600.5}})",
       "Invalid manifest JSON: invalid type: floating point `9600.5`, expected u32 at line 1 column 45"},
      {R"({"match":{"protocol":5}})", "Invalid manifest JSON: invalid type: integer `5`, expected a string at line 1 column 22"},
      {R"({"match":{"protocol":"hid","rules":{}}})", "Invalid manifest JSON: invalid type: map, expected a sequence at line 1 column 37"},
      {R"({"match":["hid"]})", "Invalid manifest JSON: invalid length 1, expected struct ManifestMatch with 4 elements at line 1 column 16"},
      {R"({"match":{"protocol":"hid"}} {})", "Invalid manifest JSON: trailing characters at line 1 column 30"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(error_of(c.text), c.error);
  }
}

// Each value goes into vid, pid and interface_number of one rule. A value that cannot be read
// leaves the field empty instead of failing the read, which is why every row still parses.
TEST(ControllerMatch, ReadsIdsLikeTheTable) {
  struct Case {
    std::string_view json;
    std::optional<std::uint16_t> u16;
    std::optional<std::int32_t> interface_number;
  };
  // vid and pid are 16-bit. Strings are trimmed, may carry a leading +, and are read as decimal
  // when possible ("0483" is 483), else as hex ("1A86" is 0x1A86, "A" is 10); 0x or 0X forces hex.
  // interface_number is a signed 32-bit value with the same decimal and 0x forms but no bare hex,
  // so "1A86" is empty while "0x10000" and "-1" fit. Floats, exponents, booleans, null, arrays and
  // objects are empty for both.
  const Case cases[] = {
      {"0", 0, 0},
      {"65535", 65535, 65535},
      {"65536", std::nullopt, 65536},
      {"-1", std::nullopt, -1},
      {"1.0", std::nullopt, std::nullopt},
      {"1e2", std::nullopt, std::nullopt},
      {"2147483648", std::nullopt, std::nullopt},
      {"-2147483648", std::nullopt, INT32_MIN},
      {R"("0x1A86")", 0x1A86, 0x1A86},
      {R"("0X1a86")", 0x1A86, 0x1A86},
      {R"("1A86")", 0x1A86, std::nullopt},
      {R"("1a86")", 0x1A86, std::nullopt},
      {R"("0483")", 483, 483},
      {R"(" 6790 ")", 6790, 6790},
      {R"("+12")", 12, 12},
      {R"("0x+ff")", 0xFF, 0xFF},
      {R"("+ff")", 0xFF, std::nullopt},
      {R"("0x")", std::nullopt, std::nullopt},
      {R"("0x+")", std::nullopt, std::nullopt},
      {R"("0x-1")", std::nullopt, std::nullopt},
      {R"("0xZZZZ")", std::nullopt, std::nullopt},
      {R"("0x10000")", std::nullopt, 0x10000},
      {R"("0x80000000")", std::nullopt, std::nullopt},
      {R"("A")", 0xA, std::nullopt},
      {R"("-1")", std::nullopt, -1},
      {R"("-")", std::nullopt, std::nullopt},
      {R"("+")", std::nullopt, std::nullopt},
      {R"("-+1")", std::nullopt, std::nullopt},
      {R"("0x01")", 1, 1},
      {R"("")", std::nullopt, std::nullopt},
      {R"("  ")", std::nullopt, std::nullopt},
      {R"("1 2")", std::nullopt, std::nullopt},
      {"true", std::nullopt, std::nullopt},
      {"null", std::nullopt, std::nullopt},
      {"[1]", std::nullopt, std::nullopt},
      {R"({"a":1})", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    // Through the reader, so that the number forms are the ones a manifest gives.
    auto spec = read_controller_match(
        fmt::format(R"({{"match":{{"protocol":"hid","rules":[{{"vid":{0},"pid":{0},"interface_number":{0}}}]}}}})", c.json));
    // ASSERT ends the row when the read fails, so the rules[0] lookups below never touch an empty
    // vector.
    ASSERT_TRUE(spec.has_value()) << spec.error();
    ASSERT_EQ(spec->rules.size(), 1u);
    EXPECT_EQ(spec->rules[0].vid, c.u16);
    EXPECT_EQ(spec->rules[0].pid, c.u16);
    EXPECT_EQ(spec->rules[0].interface_number, c.interface_number);
  }
}

// Builds a serial candidate on a fixed port path, leaving its last two fields empty.
HardwareCandidate serial(std::optional<std::uint16_t> vid, std::optional<std::uint16_t> pid,
                         std::optional<std::int32_t> interface_number = std::nullopt) {
  return {SerialPortCandidate{"/dev/ttyACM0", vid, pid, interface_number, std::nullopt, std::nullopt}};
}

// Builds a HID candidate that uses the same path for its first two fields, leaving the last three
// empty.
HardwareCandidate hid(std::string path, std::uint16_t vid, std::uint16_t pid,
                      std::optional<std::int32_t> interface_number = std::nullopt) {
  return {HidDeviceCandidate{path, path, vid, pid, interface_number, std::nullopt, std::nullopt, std::nullopt}};
}

// A candidate matches only when its kind equals the spec's protocol; usb and mdns specs match
// neither kind here. With no rules any candidate of the right kind matches, and otherwise one
// matching rule is enough. A set rule field must equal the candidate's value while an empty one
// matches anything, so a candidate without a vid fails a rule that names one.
TEST(ControllerMatch, MatchesCandidatesOfItsProtocol) {
  const auto spec = [](MatchProtocol protocol, std::vector<MatchRule> rules) {
    return MatchSpec{protocol, std::move(rules), std::nullopt, std::nullopt};
  };
  const auto serial_port = serial(0x1A86, 0x7523, 1);
  const auto serial_without_ids = serial(std::nullopt, std::nullopt);
  const auto hid_device = hid("/dev/hidraw3", 0x0483, 0x5750, 2);
  // This candidate has no interface of its own; its path carries MI_01, and the rows below expect
  // interface 1 to be taken from it.
  const auto hid_path_interface = hid(R"(\\?\HID#VID_0483&PID_5750&MI_01#7&2a3b&0&0000#{x})", 0x0483, 0x5750);
  const auto hid_no_interface = hid("/dev/hidraw4", 0x0483, 0x5750);

  struct Case {
    std::string_view name;
    MatchSpec spec;
    // Held by reference; the candidates are locals declared above and outlive the array.
    const HardwareCandidate& candidate;
    bool matches;
  };
  const Case cases[] = {
      {"serial, no rules", spec(MatchProtocol::Serial, {}), serial_port, true},
      {"serial refuses hid", spec(MatchProtocol::Serial, {}), hid_device, false},
      {"hid refuses serial", spec(MatchProtocol::Hid, {}), serial_port, false},
      {"hid, no rules", spec(MatchProtocol::Hid, {}), hid_no_interface, true},
      {"empty rule", spec(MatchProtocol::Serial, {{}}), serial_without_ids, true},
      {"serial vid and pid", spec(MatchProtocol::Serial, {{0x1A86, 0x7523, std::nullopt}}), serial_port, true},
      {"serial other pid", spec(MatchProtocol::Serial, {{0x1A86, 0x7524, std::nullopt}}), serial_port, false},
      {"second rule matches", spec(MatchProtocol::Serial, {{1, 2, 3}, {std::nullopt, 0x7523, 1}}), serial_port, true},
      {"serial without vid, rule with vid", spec(MatchProtocol::Serial, {{0x1A86, std::nullopt, std::nullopt}}),
       serial_without_ids, false},
      {"serial without ids, rule with pid only", spec(MatchProtocol::Serial, {{std::nullopt, 0x7523, std::nullopt}}),
       serial(std::nullopt, 0x7523), true},
      {"hid own interface", spec(MatchProtocol::Hid, {{0x0483, 0x5750, 2}}), hid_device, true},
      {"hid interface from path", spec(MatchProtocol::Hid, {{0x0483, std::nullopt, 1}}), hid_path_interface, true},
      {"hid wrong interface from path", spec(MatchProtocol::Hid, {{0x0483, std::nullopt, 2}}), hid_path_interface, false},
      {"hid no interface anywhere", spec(MatchProtocol::Hid, {{0x0483, 0x5750, 0}}), hid_no_interface, false},
      {"hid no interface, rule without", spec(MatchProtocol::Hid, {{0x0483, 0x5750, std::nullopt}}), hid_no_interface, true},
      {"usb never", spec(MatchProtocol::Usb, {}), serial_port, false},
      {"mdns never", spec(MatchProtocol::Mdns, {}), hid_device, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.spec.matches_candidate(c.candidate), c.matches);
  }
}

}  // namespace
}  // namespace plugin::catalog
