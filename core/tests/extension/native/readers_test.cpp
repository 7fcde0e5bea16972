/*
 * Checks the JSON argument readers of the native extension methods against tables of cases. Each
 * case pairs a JSON text with the value or exact error text a reader must give, and a loop parses
 * the text, calls the reader and compares. The plain readers (single keys, keys tried in order,
 * numbers, booleans, scalars, bytes) come first. Then come the scope, matrix and transition
 * readers, then the LED index and colour readers. No case depends on another.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "extension/native/dispatch/args.h"
#include "extension/native/dispatch/scope.h"
#include "extension/native/methods/led_locks.h"

namespace plugin::extension::native {
namespace {

using nlohmann::json;
using Text = std::expected<std::string, std::string>;

// nlohmann's parse throws on malformed text, so a mistyped case ends the test with an exception
// rather than a mismatch.
json parse(const char* text) { return json::parse(text); }

// The cases below show that an absent key, a null and a value of the wrong kind all give this same
// text.
std::string missing_string(const std::string& key) { return "missing string field '" + key + "'"; }
std::string missing_number(const std::string& key) { return "missing numeric field '" + key + "'"; }

// The string comes back exactly as stored, spaces and empty text included. A number, a null, a
// missing key or a non-object root all give the missing-string error.
TEST(NativeArgumentReaders, StringField) {
  struct Case {
    const char* args;
    Text expected;
  };
  const std::vector<Case> cases = {
      {R"({"port":"p1"})", "p1"},
      {R"({"port":" p1 "})", " p1 "},  // unchanged
      {R"({"port":""})", ""},
      {R"({"port":1})", std::unexpected(missing_string("port"))},
      {R"({"port":null})", std::unexpected(missing_string("port"))},
      {R"({})", std::unexpected(missing_string("port"))},
      {R"(null)", std::unexpected(missing_string("port"))},
      {R"(["port"])", std::unexpected(missing_string("port"))},
  };
  // Streaming c.args names the failing JSON text, since every case shares this one line.
  for (const auto& c : cases) EXPECT_EQ(args::string_field(parse(c.args), "port"), c.expected) << c.args;
}

// string_field_any stops at the first key present and judges only that one. For example,
// {"output_id":7,"outputId":"b"} fails naming output_id although outputId holds a string. With no
// key present, the error names the first key.
TEST(NativeArgumentReaders, TheFirstPresentKeyDecidesAlone) {
  struct Case {
    const char* args;
    Text expected;
  };
  const std::vector<Case> cases = {
      {R"({"output_id":"a","outputId":"b"})", "a"},
      {R"({"outputId":"b"})", "b"},
      {R"({"output_id":null,"outputId":"b"})", std::unexpected(missing_string("output_id"))},
      {R"({"output_id":7,"outputId":"b"})", std::unexpected(missing_string("output_id"))},
      {R"({"outputId":7})", std::unexpected(missing_string("outputId"))},
      {R"({})", std::unexpected(missing_string("output_id"))},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(args::string_field_any(parse(c.args), "output_id", "outputId"), c.expected) << c.args;
  }

  struct U16Case {
    const char* args;
    std::expected<std::uint16_t, std::string> expected;
  };
  // The same rule holds with three keys: a present 70000 under vendorId fails with a range error
  // naming vendorId instead of falling through to vid.
  const std::vector<U16Case> u16_cases = {
      {R"({"vendor_id":1,"vendorId":2})", 1},
      {R"({"vendorId":2,"vid":3})", 2},
      {R"({"vid":65535})", 65535},
      {R"({"vendor_id":"1","vendorId":2})", std::unexpected(missing_number("vendor_id"))},
      {R"({"vendorId":70000})", std::unexpected(std::string("field 'vendorId' must be between 0 and 65535"))},
      {R"({})", std::unexpected(missing_number("vendor_id"))},
  };
  for (const auto& c : u16_cases) {
    EXPECT_EQ(args::u16_field_any(parse(c.args), "vendor_id", "vendorId", "vid"), c.expected) << c.args;
  }

  // The member itself, whatever it holds: null and a value of the wrong kind still stop the search.
  struct MemberCase {
    const char* args;
    std::optional<json> expected;
  };
  // first_member returns a pointer into args for the first present key, whatever its kind. It
  // returns null when no key is present or args is not an object.
  const std::vector<MemberCase> member_cases = {
      {R"({"data":null,"bytes":[1]})", json(nullptr)},
      {R"({"data":"x","bytes":[1]})", json("x")},
      {R"({"bytes":[1]})", json::array({1})},
      {R"({"other":1})", std::nullopt},
      {R"([{"data":1}])", std::nullopt},
  };
  for (const auto& c : member_cases) {
    const json args = parse(c.args);
    const json* found = args::first_member(args, {"data", "bytes"});
    // Copying the member into an optional keeps a found JSON null apart from no member at all.
    EXPECT_EQ(found != nullptr ? std::optional<json>(*found) : std::nullopt, c.expected) << c.args;
  }
}

// The optional readers pass over a value of the wrong kind and try the next key. A string counts
// only if something is left after trimming, and the trimmed text is returned. The no-break and em
// spaces in the third case are trimmed too.
TEST(NativeArgumentReaders, TheFirstKeyOfTheRightKindWins) {
  struct Case {
    const char* args;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {R"({"a":"  ","b":" x "})", "x"},
      {R"({"a":1,"b":"y"})", "y"},
      {R"({"a":null,"b":"\u00a0z\u2003"})", "z"},
      {R"({"a":"", "b":"\t"})", std::nullopt},
      {R"({})", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(args::optional_string_any(parse(c.args), {"a", "b"}), c.expected) << c.args;

  struct U16Case {
    const char* args;
    std::optional<std::uint16_t> expected;
  };
  // Strings, negatives and fractions such as 2.0 are passed over, so {"a":-1,"b":2.0,"c":7} yields
  // c's 7.
  const std::vector<U16Case> u16_cases = {
      {R"({"a":"x","b":5})", 5},
      {R"({"a":-1,"b":2.0,"c":7})", 7},
      {R"({"a":70000,"b":5})", std::nullopt},  // counts as absent; b is not consulted
      {R"({})", std::nullopt},
  };
  for (const auto& c : u16_cases) EXPECT_EQ(args::optional_u16_any(parse(c.args), "a", "b", "c"), c.expected) << c.args;

  struct U64Case {
    const char* args;
    std::optional<std::uint64_t> expected;
  };
  // The full 64-bit range is accepted. "1", -1, 2.0, 5e0, null and true are passed over, and a
  // non-object root gives nullopt.
  const std::vector<U64Case> u64_cases = {
      {R"({"a":"1","b":-1,"c":70000})", 70000},
      {R"({"a":2.0,"b":5e0,"c":18446744073709551615})", 18446744073709551615ull},
      {R"({"a":3,"c":4})", 3},
      {R"({"a":null,"b":true,"c":-7})", std::nullopt},
      {R"([1])", std::nullopt},
  };
  for (const auto& c : u64_cases) {
    EXPECT_EQ(args::optional_u64_any(parse(c.args), {"a", "b", "c"}), c.expected) << c.args;
  }
}

// Only non-negative integers written without a fraction or exponent count: 5.0 and 5e0 fail as
// missing although they equal 5. usize_field takes 70000, while u16_field rejects it with the
// range text below.
TEST(NativeArgumentReaders, NumbersAndBooleans) {
  struct Case {
    const char* args;
    std::expected<std::size_t, std::string> count;
    std::expected<std::uint16_t, std::string> port;
  };
  const std::string range = "field 'count' must be between 0 and 65535";
  const std::vector<Case> cases = {
      {R"({"count":5})", 5, 5},
      {R"({"count":0})", 0, 0},
      {R"({"count":70000})", 70000, std::unexpected(range)},
      {R"({"count":5.0})", std::unexpected(missing_number("count")), std::unexpected(missing_number("count"))},
      {R"({"count":5e0})", std::unexpected(missing_number("count")), std::unexpected(missing_number("count"))},
      {R"({"count":-1})", std::unexpected(missing_number("count")), std::unexpected(missing_number("count"))},
      {R"({"count":"5"})", std::unexpected(missing_number("count")), std::unexpected(missing_number("count"))},
      {R"({})", std::unexpected(missing_number("count")), std::unexpected(missing_number("count"))},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(args::usize_field(parse(c.args), "count"), c.count) << c.args;
    EXPECT_EQ(args::u16_field(parse(c.args), "count"), c.port) << c.args;
  }

  // Only JSON true and false count; 1 and "true" are not converted.
  const std::string missing_bool = "missing boolean field 'ignored'";
  EXPECT_EQ(args::bool_field(parse(R"({"ignored":true})"), "ignored"), true);
  EXPECT_EQ(args::bool_field(parse(R"({"ignored":false})"), "ignored"), false);
  EXPECT_EQ(args::bool_field(parse(R"({"ignored":1})"), "ignored"), std::unexpected(missing_bool));
  EXPECT_EQ(args::bool_field(parse(R"({"ignored":"true"})"), "ignored"), std::unexpected(missing_bool));
  EXPECT_EQ(args::bool_field(parse(R"(null)"), "ignored"), std::unexpected(missing_bool));
}

// Strings come back without quotes, numbers and booleans as their JSON text, and null as the empty
// string. Arrays and objects fail.
TEST(NativeArgumentReaders, ScalarToString) {
  struct Case {
    const char* value;
    Text expected;
  };
  const std::vector<Case> cases = {
      {R"("text")", "text"}, {R"(12)", "12"},     {R"(-3)", "-3"},     {R"(1.5)", "1.5"},
      {R"(true)", "true"},   {R"(false)", "false"}, {R"(null)", ""},
      {R"([1])", std::unexpected(std::string("expected a scalar value"))},
      {R"({"a":1})", std::unexpected(std::string("expected a scalar value"))},
  };
  for (const auto& c : cases) EXPECT_EQ(args::scalar_to_string(parse(c.value)), c.expected) << c.value;
}

// Bytes arrive in one of three forms: an array of integers 0..255, a string whose characters are
// taken as they are, or an object. In an object, the "base64" string is decoded, or a "bytes" or
// "data" member holds any accepted form, as in {"bytes":{"base64":...}}. An object with none of
// these members gives "missing bytes".
TEST(NativeArgumentReaders, ByteDataAndByteReply) {
  using Bytes = std::vector<std::uint8_t>;
  struct Case {
    const char* value;
    std::expected<Bytes, std::string> expected;
  };
  const std::string not_bytes = "bytes must be a string, byte array, or {base64}";
  const std::vector<Case> cases = {
      {R"([])", Bytes{}},
      {R"([0, 255])", Bytes{0, 255}},
      {R"("AQI=")", Bytes{'A', 'Q', 'I', '='}},  // taken literally
      {R"({"base64":"AQI="})", Bytes{1, 2}},
      {R"({"bytes":{"base64":"AQI="}})", Bytes{1, 2}},
      {R"({"data":[7]})", Bytes{7}},
      {R"({"base64":"AQI=","bytes":[1,2],"len":2})", Bytes{1, 2}},
      {R"([256])", std::unexpected(std::string("byte arrays must contain integers in 0..=255"))},
      {R"([1.0])", std::unexpected(std::string("byte arrays must contain integers in 0..=255"))},
      {R"({})", std::unexpected(std::string("missing bytes"))},
      {R"(null)", std::unexpected(not_bytes)},
      {R"(3)", std::unexpected(not_bytes)},
      {R"(true)", std::unexpected(not_bytes)},
  };
  for (const auto& c : cases) {
    const json value = parse(c.value);
    EXPECT_EQ(args::bytes_from_json(&value), c.expected) << c.value;
  }
  // A null pointer, as first_member gives for no key, reads like an empty object.
  EXPECT_EQ(args::bytes_from_json(nullptr), std::unexpected(std::string("missing bytes")));
  const json bad = parse(R"({"base64":"!!"})");
  const auto decoded = args::bytes_from_json(&bad);
  ASSERT_FALSE(decoded.has_value());
  // rfind from 0 matches only at the start, so this fixes the prefix and leaves the decoder's
  // detail free.
  EXPECT_EQ(decoded.error().rfind("invalid base64 bytes: ", 0), 0u) << decoded.error();

  // The reply carries all three forms, and the seventh case above reads this exact object back to
  // {1,2}. The fixed text relies on nlohmann's default object type dumping keys in sorted order.
  EXPECT_EQ(args::bytes_response(Bytes{1, 2}).dump(), R"({"base64":"AQI=","bytes":[1,2],"len":2})");
  EXPECT_EQ(args::bytes_response(Bytes{}).dump(), R"({"base64":"","bytes":[],"len":0})");
}

// A "scope" object, when present, is read instead of the top-level keys, so "A" wins over "B"; a
// "scope" of another kind fails as a missing port. The first present output key decides, and null
// or blank there means no output rather than an error. The output id is trimmed, and a segment
// needs an output.
TEST(NativeStructuredReaders, ScopeObject) {
  using Scope = std::expected<NativeScopeRef, std::string>;
  struct Case {
    const char* args;
    Scope expected;
  };
  const std::vector<Case> cases = {
      {R"({"port":"p1"})", NativeScopeRef{"p1", std::nullopt, std::nullopt}},
      {R"({"port":"p1","outputId":" o1 "})", NativeScopeRef{"p1", "o1", std::nullopt}},
      {R"({"port":"p1","output_id":"o","segmentId":"s"})", NativeScopeRef{"p1", "o", "s"}},
      {R"({"port":"p1","output_id":null,"outputId":"o1"})", NativeScopeRef{"p1", std::nullopt, std::nullopt}},
      {R"({"port":"p1","output_id":"  ","outputId":"o1"})", NativeScopeRef{"p1", std::nullopt, std::nullopt}},
      {R"({"scope":{"port":"A"},"port":"B"})", NativeScopeRef{"A", std::nullopt, std::nullopt}},
      {R"({"port":"p1","segmentId":"s1"})", std::unexpected(std::string("segment_id requires output_id"))},
      {R"({"outputId":"o"})", std::unexpected(missing_string("port"))},
      {R"({"scope":5,"port":"B"})", std::unexpected(missing_string("port"))},
  };
  for (const auto& c : cases) EXPECT_EQ(scope_from_json(parse(c.args)), c.expected) << c.args;
}

// Width and height must be integers above zero, so 0 and 2.0 fail, and the map needs at least
// width*height entries: a 2x2 map with three entries fails. Non-integer entries such as 2.0, "x"
// or null become -1, while -5 is kept.
TEST(NativeStructuredReaders, MatrixMap) {
  using Map = std::optional<interface::MatrixMap>;
  struct Case {
    const char* value;
    Map expected;
  };
  const std::vector<Case> cases = {
      {R"({"width":2,"height":2,"map":[0,1,-5]})", std::nullopt},  // too short
      {R"({"width":2,"height":2,"map":[0,1,-5,2.0]})", interface::MatrixMap{2, 2, {0, 1, -5, -1}}},
      {R"({"width":1,"height":2,"map":[3,"x",null,4]})", interface::MatrixMap{1, 2, {3, -1, -1, 4}}},  // all kept
      {R"({"width":0,"height":3,"map":[]})", std::nullopt},
      {R"({"width":2.0,"height":1,"map":[0,1]})", std::nullopt},
      {R"({"width":1,"height":1,"map":{"0":1}})", std::nullopt},
      {R"({"width":1,"height":1})", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(matrix_from_json(parse(c.value)), c.expected) << c.value;
}

// Skipping is on only when the first present transition key holds true, and immediate:1 does not
// count. An "options" object is read in place of the top-level keys even when empty, so
// {"options":{},"immediate":true} stays off.
TEST(NativeStructuredReaders, TransitionOptions) {
  struct Case {
    const char* args;
    bool skip;
  };
  const std::vector<Case> cases = {
      {R"({})", false},
      {R"(null)", false},
      {R"({"skip_transition":true})", true},
      {R"({"skipTransition":true})", true},
      {R"({"no_transition":true})", true},
      {R"({"immediate":true})", true},
      {R"({"immediate":1})", false},
      {R"({"skip_transition":false,"immediate":true})", false},  // the first present key decides
      {R"({"options":{"immediate":true},"skip_transition":false})", true},
      {R"({"options":{},"immediate":true})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(transition_options(parse(c.args)).skip_transition, c.skip) << c.args;
}

// Only non-negative integers written as integers are kept, in order; 2.0, 1e1, nested arrays and
// null are dropped. A non-array, even a string of indices, gives an empty list.
TEST(NativeLedReaders, Indices) {
  struct Case {
    const char* value;
    std::vector<std::size_t> expected;
  };
  const std::vector<Case> cases = {
      {R"([0,1,2])", {0, 1, 2}},
      {R"([1,"x",-3,2.5,4,2.0,1e1,[5],null])", {1, 4}},
      {R"([])", {}},
      {R"("0,1")", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(methods::led_indices_from_json(parse(c.value)), c.expected) << c.value;
}

TEST(NativeLedReaders, Colours) {
  struct Entry {
    std::size_t index;
    interface::Color color;
    // The defaulted == lets whole lists of copied results be compared.
    bool operator==(const Entry&) const = default;
  };
  struct Case {
    const char* value;
    std::vector<Entry> expected;
  };
  // Each item is an [r,g,b] array or an object with optional index, r, g and b; other items such
  // as the bare 3 are skipped. Without a usable index the item's position is used: {"b":9} at
  // position 3 gets index 3, and -1 or 2.0 fall back to the position. Arrays shorter than three
  // are skipped and longer ones use their first three values. 300 is capped to 255, while -5, 2.0
  // and "3" give 0.
  const std::vector<Case> cases = {
      {R"([[255,0,0],{"index":7,"g":300},3,{"b":9}])", {{0, {255, 0, 0}}, {7, {0, 255, 0}}, {3, {0, 0, 9}}}},
      {R"([[1,2],[4,5,6,7]])", {{1, {4, 5, 6}}}},
      {R"([{"index":-1,"r":-5,"g":2.0,"b":"3"}])", {{0, {0, 0, 0}}}},
      {R"([null,{"index":2.0,"r":1}])", {{1, {1, 0, 0}}}},
      {R"({"r":1})", {}},
  };
  for (const auto& c : cases) {
    std::vector<Entry> got;
    for (const auto& entry : methods::led_colors_from_json(parse(c.value))) got.push_back({entry.led_index, entry.color});
    EXPECT_EQ(got, c.expected) << c.value;
  }
}

}  // namespace
}  // namespace plugin::extension::native
