/*
 * Tests the Lua/JSON bridge in value.h on a fresh Lua state with the standard libraries:
 * lua_value_to_json, json_value_to_lua and stringify_lua_args. Each case runs a Lua expression as
 * a chunk, converts the result and compares it with expected JSON text or error text. The fixture
 * helpers leave the stack as they found it, so cases can share one state.
 */
#include "plugin/runtime/lua/value.h"

#include <gtest/gtest.h>

#include <string>

#include "lua_support.h"

namespace {

using Json = nlohmann::json;

class LuaValue : public lua::test::LuaTest {
 protected:
  // The JSON text of the Lua value an expression gives, or "error: <text>".
  std::string to_json(const std::string& expression) {
    // `run` leaves every result on the stack. Only the top one is converted, and all of them are
    // popped afterwards, so the next case starts from the same height.
    auto pushed = run("return " + expression);
    if (!pushed) return "lua error: " + pushed.error();
    const int top = lua_gettop(L());
    auto json = value::lua_value_to_json(L(), -1);
    // The conversion must not change the stack height.
    EXPECT_EQ(lua_gettop(L()), top);
    lua_pop(L(), *pushed);
    if (!json) return "error: " + json.error();
    return json->dump();
  }

  // Sets the global `v` from JSON text.
  void set_global(const std::string& json_text) {
    ASSERT_TRUE(value::json_value_to_lua(L(), Json::parse(json_text)).has_value());
    lua_setglobal(L(), "v");
  }
};

// The cases pin down the shape rule. Positive integer keys give an array with null in the gaps, so
// {[1] = 1, [3] = 3} gives [1,null,3], and other non-string keys are then dropped. Any string key
// gives an object in which numeric keys become text and boolean or table keys are an error. With
// neither kind of key, the result is {}. Functions, coroutines and files give null. A shared
// subtable is allowed, but a cycle is not. Non-finite floats and invalid UTF-8 fail at any depth,
// and an index of 2^24 + 1 is too large.
TEST_F(LuaValue, LuaToJson) {
  struct Case {
    const char* lua;
    const char* json;
  };
  const Case cases[] = {
      {"nil", "null"},
      {"true", "true"},
      {"-5", "-5"},
      {"math.maxinteger", "9223372036854775807"},
      {"2.0", "2.0"},
      {"'text'", "\"text\""},
      {"{}", "{}"},
      {"{1, 2, 3}", "[1,2,3]"},
      {"{[1] = 1, [3] = 3}", "[1,null,3]"},
      {"{[2] = true}", "[null,true]"},
      {"{1, 2, x = 'y'}", "{\"1\":1,\"2\":2,\"x\":\"y\"}"},
      {"{[0] = 1}", "{}"},
      {"{[-1] = 1}", "{}"},
      {"{[1.5] = 1}", "{}"},
      {"{[true] = 1}", "{}"},
      {"{[1.5] = 1, x = 2}", "{\"1.5\":1,\"x\":2}"},
      {"{[1e100] = 1, x = 2}", "{\"1e+100\":1,\"x\":2}"},
      {"{1, [-1] = 2, [0.5] = 3}", "[1]"},
      {"{print, x = 1}", "{\"1\":null,\"x\":1}"},
      {"{print, coroutine.create(print), io.stdout}", "[null,null,null]"},
      {"{a = {b = {1.5, {}}}}", "{\"a\":{\"b\":[1.5,{}]}}"},
      {"(function() local s = {1} return {a = s, b = s} end)()", "{\"a\":[1],\"b\":[1]}"},
      {"setmetatable({}, {__index = function() return 1 end, __pairs = error})", "{}"},
      {"{true, {true, {true}}}", "[true,[true,[true]]]"},
      {"{[true] = 1, x = 1}", "error: error converting Lua boolean to string (expected string or number)"},
      {"{[{}] = 1, x = 1}", "error: error converting Lua table to string (expected string or number)"},
      {"math.huge", "error: non-finite float"},
      {"-math.huge", "error: non-finite float"},
      {"0/0", "error: non-finite float"},
      {"{a = {1, {-math.huge}}}", "error: non-finite float"},
      {"'bad\\xff'", "error: error converting Lua string to String (invalid utf-8 sequence of 1 bytes from index 3)"},
      {"{['\\xc3'] = 1}", "error: error converting Lua string to String (incomplete utf-8 byte sequence from index 0)"},
      {"(function() local t = {} t.self = t return t end)()", "error: cannot convert cyclic table"},
      {"(function() local a, b = {}, {} a[1] = b b[1] = a return a end)()", "error: cannot convert cyclic table"},
      {"{[2^24 + 1] = 1}", "error: table too large to convert"},
      {"{[math.maxinteger] = 1}", "error: table too large to convert"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lua);
    EXPECT_EQ(to_json(c.lua), c.json);
  }
}

// nest(n) builds n nested tables. 128 levels convert and 129 fail, and 100000 levels fail with the
// same error.
TEST_F(LuaValue, NestingLimit) {
  const std::string nest =
      "(function(n) local t = {} for i = 2, n do t = {t} end return t end)";
  const std::string ok = to_json(nest + "(128)");
  EXPECT_EQ(ok.substr(0, 4), "[[[[");
  EXPECT_EQ(to_json(nest + "(129)"), "error: table nested too deeply");
  EXPECT_EQ(to_json(nest + "(100000)"), "error: table nested too deeply");
}

// Both keys render as "1", so only one member survives. Which value wins is left open.
TEST_F(LuaValue, IntegerAndStringKeyGiveOneMember) {
  const auto json = Json::parse(to_json("{[1] = 'a', ['1'] = 'b'}"));
  ASSERT_EQ(json.size(), 1u);
  EXPECT_TRUE(json["1"] == "a" || json["1"] == "b");
}

// For JSON to Lua, integers that fit int64 stay integers, and larger ones become floats, so 2^63
// comes back as 9.223372036854776e+18. A null array element becomes a hole with no metatable. An
// empty array comes back as {}, because an empty Lua table converts to an object. A null object
// member is left out.
TEST_F(LuaValue, JsonToLuaAndBack) {
  struct Case {
    const char* json;
    const char* check;  // a Lua expression over `v` that must be true
    const char* back;   // the JSON that converting `v` back gives
  };
  const Case cases[] = {
      {"null", "v == nil", "null"},
      {"false", "v == false", "false"},
      {"9223372036854775807", "math.type(v) == 'integer' and v == math.maxinteger", "9223372036854775807"},
      {"9223372036854775808", "math.type(v) == 'float' and v == 2^63", "9.223372036854776e+18"},
      {"18446744073709551615", "math.type(v) == 'float'", "1.8446744073709552e+19"},
      {"-9223372036854775808", "v == math.mininteger", "-9223372036854775808"},
      {"1.0", "math.type(v) == 'float' and v == 1", "1.0"},
      {"\"x\\u00e9\"", "v == 'x\\u{e9}'", "\"x\u00e9\""},
      {"[1,null,3]", "v[1] == 1 and v[2] == nil and v[3] == 3 and getmetatable(v) == nil", "[1,null,3]"},
      {"[null,null,7]", "v[3] == 7 and next(v) == 3", "[null,null,7]"},
      {"[]", "next(v) == nil", "{}"},
      {"{\"a\":null,\"b\":1}", "v.a == nil and v.b == 1", "{\"b\":1}"},
      {"{\"z\":{\"y\":[true,\"s\",{}]}}", "v.z.y[2] == 's'", "{\"z\":{\"y\":[true,\"s\",{}]}}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    set_global(c.json);
    EXPECT_EQ(eval(c.check), "true");
    EXPECT_EQ(to_json("v"), c.back);
  }
  // Signed and unsigned storage of a non-negative integer give the same Lua integer.
  ASSERT_TRUE(value::json_value_to_lua(L(), Json(std::int64_t{5})).has_value());
  ASSERT_TRUE(value::json_value_to_lua(L(), Json(std::uint64_t{5})).has_value());
  // Both pushes give Lua integers, and lua_rawequal compares them without metamethods.
  EXPECT_TRUE(lua_isinteger(L(), -1) && lua_isinteger(L(), -2) && lua_rawequal(L(), -1, -2));
  lua_pop(L(), 2);
}

// Arguments are joined with tabs. Floats are written without exponents, so 1e21 gives twenty-one
// digits, -0.0 gives "-0" and 0/0 gives "NaN". __tostring and __name are honoured. An argument
// that fails is replaced in place by a "<failed to stringify lua value: ...>" message, and the
// other arguments still render.
TEST_F(LuaValue, StringifyRendersEveryType) {
  struct Case {
    const char* args;
    const char* text;
  };
  const Case cases[] = {
      {"", ""},
      {"1, 2.0, nil, true, 'x'", "1\t2\tnil\ttrue\tx"},
      {"0.1, -0.0, 1e21, 1e-7, 123.456, -2.5e-3", "0.1\t-0\t1000000000000000000000\t0.0000001\t123.456\t-0.0025"},
      {"0/0, math.huge, -math.huge, math.mininteger", "NaN\tinf\t-inf\t-9223372036854775808"},
      {"false, 'a\\tb'", "false\ta\tb"},
      {"setmetatable({}, {__tostring = function() return 'custom' end})", "custom"},
      {"setmetatable({}, {__name = 'Named'})", "Named: 0x"},
      {"'ok', 'bad\\xff', 3", "ok\t<failed to stringify lua value: invalid utf-8 sequence of 1 bytes from index 3>\t3"},
      {"setmetatable({}, {__tostring = function() error('nope', 0) end}), 1",
       "<failed to stringify lua value: nope>\t1"},
      {"setmetatable({}, {__tostring = function() return {} end})",
       "<failed to stringify lua value: '__tostring' must return a string>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    // An empty argument list runs "return nil", which still pushes one value. So n is forced to 0,
    // while count still pops that value.
    auto count = run(std::string("return ") + (*c.args ? c.args : "nil"));
    ASSERT_TRUE(count.has_value()) << count.error();
    const int n = *c.args ? *count : 0;
    const std::string text = value::stringify_lua_args(L(), lua_gettop(L()) - *count + 1, n);
    lua_pop(L(), *count);
    // The __name case includes an address, so only its prefix is compared.
    if (std::string_view(c.text).ends_with("0x")) {
      EXPECT_TRUE(text.starts_with(c.text)) << text;
    } else {
      EXPECT_EQ(text, c.text);
    }
  }
  // A null light userdata prints "null", and any other prints "lightuserdata:" with a lowercase
  // hex address. A count of 0 yields an empty string.
  lua_pushlightuserdata(L(), nullptr);
  lua_pushlightuserdata(L(), reinterpret_cast<void*>(0xABCD));
  EXPECT_EQ(value::stringify_lua_args(L(), -2, 2), "null\tlightuserdata: 0xabcd");
  lua_pop(L(), 2);
  EXPECT_TRUE(value::stringify_lua_args(L(), 1, 0).empty());
}

}  // namespace
