/*
 * Tests the readers that turn Lua values into extension types (scope references, matrix maps,
 * transition options, LED colors and indices, screen regions), and the reverse path where bound C
 * functions answer records, JSON and bytes as Lua values. Each table-driven test evaluates a Lua
 * expression, hands the value on top of the stack to one reader and compares its answer with the
 * expected value or error. The shared helper also checks that no reader leaves the stack changed,
 * and empties the stack between cases so each case reads only its own value.
 */
#include "extension/lua/readers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plugin/runtime/lua/lua_support.h"

namespace lua_extension {
namespace {

class LuaReaders : public lua::test::LuaTest {
 protected:
  // Evaluates `expression` and gives the reader's answer for its value.
  template <class Read>
  auto read(const std::string& expression, Read&& reader) {
    auto pushed = run("return " + expression);
    EXPECT_TRUE(pushed.has_value()) << expression << ": " << (pushed ? "" : pushed.error());
    // The top is taken after the returned value is pushed, so the check below sees only what the
    // reader itself pushes or pops.
    const int top = lua_gettop(L());
    auto got = reader(L(), -1);
    EXPECT_EQ(lua_gettop(L()), top) << expression << " left the stack changed";
    // Emptying the stack keeps index -1 pointing at the next case's value rather than a leftover
    // one.
    lua_settop(L(), 0);
    return got;
  }
};

TEST_F(LuaReaders, ScopeTables) {
  using S = std::optional<std::string>;
  struct Case {
    std::string table;
    std::optional<ExtensionScopeRef> scope;
    std::string error;
  };
  // Ids are trimmed of any whitespace, tab and U+3000 included, and an id that is only whitespace
  // is absent. The snake_case key is looked at first and a text there wins even when blank:
  // output_id = '  ' with outputId = 'o1' gives no output id. A value that is not text falls
  // through to the camelCase key, as output_id = {} yields o2.
  const std::vector<Case> cases = {
      {"{port = 'p1'}", ExtensionScopeRef{"p1", {}, {}}, ""},
      {"{port = 12}", ExtensionScopeRef{"12", {}, {}}, ""},
      {"{port = 'p1', outputId = ' o1 '}", ExtensionScopeRef{"p1", S("o1"), {}}, ""},
      {"{port = 'p1', output_id = '  ', outputId = 'o1'}", ExtensionScopeRef{"p1", {}, {}}, ""},
      {"{port = 'p1', output_id = {}, outputId = 'o2'}", ExtensionScopeRef{"p1", S("o2"), {}}, ""},
      {"{port = 'p1', output_id = 'o', segmentId = '\\u{3000}s\\t'}", ExtensionScopeRef{"p1", S("o"), S("s")}, ""},
      {"{port = 'p1', output_id = 'o', segment_id = ' '}", ExtensionScopeRef{"p1", S("o"), {}}, ""},
      {"{port = 'p1', segment_id = 's1'}", std::nullopt, "segment_id requires output_id in extension scope"},
      {"{}", std::nullopt, "error converting Lua nil to String (expected string or number)"},
      {"{port = true}", std::nullopt, "error converting Lua boolean to String (expected string or number)"},
      {"setmetatable({}, {__index = function() error('no reading') end})", std::nullopt, "test:1: no reading"},
      {"setmetatable({}, {__index = function(_, k) return k == 'port' and 'meta' or nil end})",
       ExtensionScopeRef{"meta", {}, {}}, ""},
  };
  for (const auto& c : cases) {
    const auto got = read(c.table, [](lua_State* s, int i) { return ExtensionScopeRef::from_lua_table(s, i); });
    if (c.scope) {
      // The streamed error() is evaluated only when the assertion fails, that is, only when got
      // holds an error.
      ASSERT_TRUE(got.has_value()) << c.table << ": " << got.error();
      EXPECT_EQ(*got, *c.scope) << c.table;
    } else {
      ASSERT_FALSE(got.has_value()) << c.table;
      EXPECT_EQ(got.error(), c.error) << c.table;
    }
  }
}

// from_legacy trims both ids but, unlike the table reader, accepts a segment id without an output
// id.
TEST(LuaLegacyScope, NormalisesBothIdsAndChecksNothing) {
  EXPECT_EQ(ExtensionScopeRef::from_legacy("p", std::string(" o "), std::string("\t")),
            (ExtensionScopeRef{"p", "o", std::nullopt}));
  EXPECT_EQ(ExtensionScopeRef::from_legacy("p", std::nullopt, std::string("s")),
            (ExtensionScopeRef{"p", std::nullopt, "s"}));
  EXPECT_EQ(normalize_optional_string(std::nullopt), std::nullopt);
  // Unicode spaces such as U+2003 and U+00A0 are trimmed at both ends; the inner space between a
  // and b stays.
  EXPECT_EQ(normalize_optional_string(std::string("\u2003 a b \u00a0")), std::optional<std::string>("a b"));
  EXPECT_EQ(normalize_optional_string(std::string(" \u2028 ")), std::nullopt);
}

TEST_F(LuaReaders, MatrixMaps) {
  using Cells = std::vector<std::int64_t>;
  struct Case {
    std::string table;
    std::optional<interface::MatrixMap> matrix;
  };
  // Cells are read in order and padded with -1: for 2x2 with {0, 1, -5}, -5 becomes -1 and the
  // missing fourth cell is -1. Extra cells are dropped (the 7), fractions truncate, 1e300
  // saturates to the int64 maximum, and NaN, infinity and text become -1. Width and height must be
  // positive integers, an integral float counting as one, and a product that overflows (maxinteger
  // times 3) is rejected.
  const std::vector<Case> cases = {
      {"{width = 2, height = 2, map = {0, 1, -5}}", interface::MatrixMap{2, 2, Cells{0, 1, -1, -1}}},
      {"{width = 0, height = 3, map = {}}", std::nullopt},
      {"{width = 2, height = 1, map = {2.9, -0.5, 7}}", interface::MatrixMap{2, 1, Cells{2, -1}}},
      {"{width = 3, height = 1, map = {1e300, 0/0, 'x'}}",
       interface::MatrixMap{3, 1, Cells{std::numeric_limits<std::int64_t>::max(), -1, -1}}},
      {"{width = 1, height = 1, map = {math.huge}}", interface::MatrixMap{1, 1, Cells{-1}}},
      {"{width = 2.0, height = 1, map = {4, 5}}", interface::MatrixMap{2, 1, Cells{4, 5}}},
      {"{width = 1.5, height = 1, map = {4}}", std::nullopt},
      {"{width = '2', height = 1, map = {4}}", std::nullopt},
      {"{width = 1, height = 1, map = 'cells'}", std::nullopt},
      {"{width = 1, height = 1}", std::nullopt},
      {"{width = -1, height = -1, map = {}}", std::nullopt},
      {"{width = math.maxinteger, height = 3, map = {}}", std::nullopt},
      {"'not a table'", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read(c.table, [](lua_State* s, int i) { return parse_matrix_map(s, i); }), c.matrix) << c.table;
  }
}

TEST_F(LuaReaders, TransitionOptions) {
  struct Case {
    std::string options;
    std::expected<bool, std::string> skip;
  };
  // Four keys are consulted, and any one that is true in Lua terms (0 and 'yes' included) makes
  // the answer true; a false key does not cancel another. A non-table means no options, and an
  // error raised while reading a key comes back naming that key.
  const std::vector<Case> cases = {
      {"nil", false},
      {"{}", false},
      {"{skip_transition = true}", true},
      {"{skipTransition = 0}", true},
      {"{no_transition = false, immediate = 'yes'}", true},
      {"{skip_transition = false, immediate = true}", true},
      {"{immediate = 1}", true},
      {"{immediate = false}", false},
      {"'text'", false},
      {"setmetatable({}, {__index = function(_, k) if k == 'no_transition' then error('bad', 0) end end})",
       std::unexpected(std::string("invalid option 'no_transition': bad"))},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read(c.options, [](lua_State* s, int i) { return parse_scope_transition_options(s, i); }), c.skip)
        << c.options;
  }
  // An absent argument reads as no options.
  EXPECT_EQ(parse_scope_transition_options(L(), 5), (std::expected<bool, std::string>(false)));
}

TEST_F(LuaReaders, LedColorTriplets) {
  struct Case {
    std::string entry;
    LedColorEntry color;
  };
  // An entry is {index, red, green, blue}. Components clamp to 0..255 (300 gives 255, -4 gives 0),
  // and a negative index becomes 0. Text and non-integral floats count as 0 ('3' and 2.5), while
  // 1.0 counts as 1; missing positions and a non-table give zeros.
  const std::vector<Case> cases = {
      {"{3, 300, -4}", {3, 255, 0, 0}},
      {"{1, 10, 20, 30}", {1, 10, 20, 30}},
      {"{0, 1, 2, 3}", {0, 1, 2, 3}},
      {"{-7, 1.0, 2.5, '3'}", {0, 1, 0, 0}},
      {"{}", {0, 0, 0, 0}},
      {"{12}", {12, 0, 0, 0}},
      {"'x'", {0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read(c.entry, [](lua_State* s, int i) { return parse_led_color_triplet(s, i); }), c.color) << c.entry;
  }
}

TEST_F(LuaReaders, LedIndices) {
  using Indices = std::vector<std::size_t>;
  struct Case {
    std::string indices;
    Indices expected;
  };
  // Only non-negative integers are kept, in order and with repeats; every other element is passed
  // over rather than ending the read.
  const std::vector<Case> cases = {
      {"{0, 1, 2}", {0, 1, 2}},
      {"{1, 'x', -3, 2.5, 4}", {1, 4}},
      {"{1, nil, 3}", {1}},  // the sequence ends at the first nil
      {"{2.0, 2, 0}", {2, 2, 0}},  // a float with an integral value is an integer; repeats stay
      {"{{1}, true, 'x', 7}", {7}},
      {"{-0.5, 1e300, math.huge, 0/0, 9}", {9}},
      {"{}", {}},
      {"{[2] = 5, [3] = 6}", {}},  // nothing at 1: an empty sequence
      {"'1,2'", {}},
      {"nil", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read(c.indices, [](lua_State* s, int i) { return parse_led_indices(s, i); }), c.expected) << c.indices;
  }
}

// Which form applies is decided by the type of the first element alone.
TEST_F(LuaReaders, LedColorLists) {
  using Entries = std::vector<LedColorEntry>;
  struct Case {
    std::string colors;
    Entries expected;
  };
  const std::vector<Case> cases = {
      // The flat form: red, green and blue of LED 0, 1, ...; a trailing incomplete group is dropped.
      {"{10, 20, 30, 300, -4, 2.5, 7}", {{0, 10, 20, 30}, {1, 255, 0, 0}}},
      {"{1, 2}", {}},
      {"{1, 2, 3, 4, 5, 6}", {{0, 1, 2, 3}, {1, 4, 5, 6}}},
      {"{'x', {1, 2, 3}, 5.0}", {{0, 0, 0, 5}}},  // the first element decides: not a table
      // The list form: one entry per table element, read by position; other elements are passed over.
      {"{{5, 255, 0, 0}, {0, 0, 255, 0}}", {{5, 255, 0, 0}, {0, 0, 255, 0}}},
      {"{{1, 1, 2, 3}, 'skip', 4, {-2, 9}}", {{1, 1, 2, 3}, {0, 9, 0, 0}}},
      {"{{2, 256, -1, 1.0}, {}}", {{2, 255, 0, 1}, {0, 0, 0, 0}}},
      {"{}", {}},
      {"'red'", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read(c.colors, [](lua_State* s, int i) { return parse_led_colors(s, i); }), c.expected) << c.colors;
  }
}

TEST_F(LuaReaders, ScreenRegions) {
  struct Case {
    std::string region;
    std::string json;  // the region's JSON form, or the error
    bool ok;
  };
  // Errors from an unknown kind or a non-table carry a fixed prefix followed by the reader's own
  // text; a NaN field fails earlier with a complete message of its own.
  const std::vector<Case> cases = {
      {"{kind = 'top'}", R"({"kind":"top"})", true},
      {"{kind = 'custom', x = 1, y = 2, width = 3, height = 4}",
       R"({"height":4,"kind":"custom","width":3,"x":1,"y":2})", true},
      {"{kind = 'diagonal'}", "invalid screen region: ", false},
      {"{kind = 0/0}", "non-finite float", false},
      {"12", "invalid screen region: ", false},
  };
  for (const auto& c : cases) {
    const auto got = read(c.region, [](lua_State* s, int i) { return parse_scope_screen_region(s, i); });
    if (c.ok) {
      ASSERT_TRUE(got.has_value()) << c.region << ": " << got.error();
      EXPECT_EQ(record::to_value(*got).dump(), c.json) << c.region;
    } else {
      ASSERT_FALSE(got.has_value()) << c.region;
      // A trailing ": " marks an expected error that only gives the prefix.
      if (c.json.ends_with(": ")) {
        // The prefix, then the reader's own description of the fault.
        EXPECT_TRUE(got.error().starts_with(c.json)) << c.region << ": " << got.error();
        EXPECT_GT(got.error().size(), c.json.size()) << c.region;
      } else {
        EXPECT_EQ(got.error(), c.json) << c.region;
      }
    }
  }
}

// A bound function that answers a record the WebSocket way.
lua::Outcome answer_region(lua_State*) noexcept {
  // The record reaches the script as a table; the enum kind appears as the text left.
  api::dto::ScreenRegion region;
  region.kind = api::dto::ScreenRegion::Kind::Left;
  return to_lua_response(region);
}
lua::Outcome answer_json(lua_State*) noexcept {
  // JSON null becomes nil, so list[2] reads nil and nested.n is absent even under rawget.
  // 18446744073709551615 does not fit a Lua integer and arrives as a float.
  return json_response(nlohmann::json::parse(R"({"list":[1,null,"x"],"nested":{"n":null,"f":2.5},"big":18446744073709551615})"));
}
// The length is given explicitly because the bytes hold a NUL; the script receives a plain Lua
// string of three bytes, the last being 255.
lua::Outcome answer_bytes(lua_State*) noexcept { return lua::results(lua_binary(std::string("a\0\xff", 3))); }

TEST_F(LuaReaders, RecordsAndBytesReachTheScriptAsLuaValues) {
  // The functions are registered as globals so the evaluated expressions below can call them.
  lua_register(L(), "answer_region", lua::raw_function<&answer_region>());
  lua_register(L(), "answer_json", lua::raw_function<&answer_json>());
  lua_register(L(), "answer_bytes", lua::raw_function<&answer_bytes>());
  EXPECT_EQ(eval("answer_region().kind"), "left");
  EXPECT_EQ(eval("answer_json().list[3]"), "x");
  EXPECT_EQ(eval("answer_json().list[2]"), "nil");
  EXPECT_EQ(eval("answer_json().nested.f"), "2.5");
  EXPECT_EQ(eval("rawget(answer_json().nested, 'n')"), "nil");
  EXPECT_EQ(eval("math.type(answer_json().big)"), "float");
  EXPECT_EQ(eval("type(answer_bytes())"), "string");
  EXPECT_EQ(eval("#answer_bytes() .. ':' .. answer_bytes():byte(3)"), "3:255");
}

}  // namespace
}  // namespace lua_extension
