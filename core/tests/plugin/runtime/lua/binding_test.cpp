/*
 * Tests the layer that binds C++ functions to Lua. lua::method and lua::function wrap functions
 * whose typed parameters (I64, U64, the narrow integers, Text, Bytes, Table, Any, optional ones)
 * are converted from Lua arguments. A failed conversion raises an error text that names the
 * argument and the reason. Probe is a userdata type whose method table marks each method Shared or
 * Exclusive. A call borrows self in that mode for its whole body, so a script metamethod that
 * re-enters the same object is refused, just as a host-side lua::borrow would be. The LuaBinding
 * fixture places one Probe as global p and three plain functions as globals, and the tests drive
 * them from script through LuaTest's eval, run and error_of.
 */
#include "plugin/runtime/lua/binding.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lua_support.h"
#include "util/synchronized.h"

namespace {

using lua::test::LuaTest;

// Reads `t.x` with ordinary indexing, so that an __index metamethod of the script runs.
std::expected<std::string, std::string> read_x(lua_State* L, int table) {
  // Copies the table to the top so that it becomes the only argument of the protected call, where
  // read finds it at index 1.
  lua_pushvalue(L, table);
  // lua_getfield can run a script __index that raises; running it under lua::protect turns that
  // raise into an error value for the caller instead of a Lua error.
  auto read = [](lua_State* inner) noexcept -> int {
    lua_getfield(inner, 1, "x");
    // luaL_tolstring turns any value into text and pushes it; a copy is pushed again so that the
    // single returned value is that text.
    lua_pushstring(inner, luaL_tolstring(inner, -1, nullptr));
    return 1;
  };
  // One argument in and one result out; on failure only the error text comes back.
  if (auto done = lua::protect(L, 1, 1, read); !done) return std::unexpected(done.error());
  // Copied into a std::string before the pop, because the pop lets Lua free the string.
  std::string text = lua_tostring(L, -1);
  lua_pop(L, 1);
  return text;
}

// Lock-guarded counter shared by probe_locked_read and the failure test; its count shows how many
// times the lock was taken.
util::Synchronized<int> guarded_counter{"Probe lock", 0};

// lua_name supplies the type name in error texts such as `Probe.get` and in tostring output, and
// lua_methods supplies the method table.
struct Probe {
  static constexpr const char* lua_name = "Probe";
  static std::span<const lua::Method> lua_methods();
  lua_Integer value = 0;
};

lua::Outcome probe_get(lua_State*, Probe& self) noexcept { return lua::results(self.value); }

// I64 conversion truncates toward zero and rejects NaN and values outside i64, so p:set(-2.7)
// stores -2 while p:set(2^63) fails.
lua::Outcome probe_set(lua_State*, Probe& self, lua::I64 value) noexcept {
  self.value = value.value;
  return lua::results();
}

// count is cast back to lua_Integer, so a u64 of 2^63 comes out as the integer
// -9223372036854775808. A missing scale gives a nil third result, so p:take(2.0, 2.9) yields
// "2.0", 2 and nil.
lua::Outcome probe_take(lua_State*, Probe&, lua::Text text, lua::U64 count, std::optional<lua::F32> scale) noexcept {
  return lua::results(text.value, static_cast<lua_Integer>(count.value),
                      scale ? lua::Value(static_cast<lua_Number>(scale->value)) : lua::Value(lua::Nil{}));
}

// Reads through read_x so that the table's __index runs while this method holds self exclusively.
lua::Outcome probe_read(lua_State* L, Probe&, lua::Table table) noexcept {
  auto text = read_x(L, table.index);
  if (!text) return std::unexpected(text.error());
  return lua::results(*text);
}

// Same body under Shared use, so the tests can compare how nested calls are refused under each
// mode.
lua::Outcome probe_peek(lua_State* L, Probe& self, lua::Table table) noexcept { return probe_read(L, self, table); }

// Holds strings and the lock while a script metamethod fails underneath it.
lua::Outcome probe_locked_read(lua_State* L, Probe&, lua::Table table) noexcept {
  // read_x returns a script failure as a value, so the lambda returns normally, and held, more and
  // the lock are released on every path. The error is raised to Lua only after with_lock has
  // returned.
  auto outcome = guarded_counter.with_lock([&](int& count) -> std::expected<std::string, std::string> {
    ++count;
    std::string held(512, 'h');
    std::vector<std::string> more(8, held);
    auto text = read_x(L, table.index);
    if (!text) return std::unexpected("locked read failed: " + text.error());
    // The result is "h" followed by x's text; for example, {x = 'y'} gives "hy".
    return held.substr(0, 1) + *text;
  });
  if (!outcome) return std::unexpected(outcome.error());
  return lua::results(*outcome);
}

// index is 0 only when no second argument was passed. An explicit nil still takes a stack slot, so
// p:bytes('', nil) reports true, while p:bytes('\xff\0') reports false.
lua::Outcome probe_bytes(lua_State*, Probe&, lua::Bytes bytes, lua::Any any) noexcept {
  return lua::results(std::string(bytes.view()), any.index != 0);
}

// A free function with no self, so its errors name only the argument number, with no `Type.method`
// part.
lua::Outcome plain_sizes(lua_State*, lua::U64 width, lua::I64 average) noexcept {
  return lua::results(static_cast<lua_Integer>(width.value), static_cast<lua_Integer>(average.value));
}

// Values are truncated toward zero before the range check, so 4294967295.9 becomes 4294967295,
// while 4294967296 is out of range.
lua::Outcome narrow_u32(lua_State*, lua::U32 wide, lua::U8 small) noexcept {
  return lua::results(static_cast<lua_Integer>(wide.value), static_cast<lua_Integer>(small.value));
}

// An absent signed_word becomes 7, which is how the tests tell "not given" apart from 0.
lua::Outcome narrow(lua_State*, lua::U16 word, lua::U8 byte, std::optional<lua::I32> signed_word) noexcept {
  return lua::results(static_cast<lua_Integer>(word.value), static_cast<lua_Integer>(byte.value),
                      static_cast<lua_Integer>(signed_word ? signed_word->value : 7));
}

// get, peek, locked_read and bytes take self shared, so they may overlap. set, take and read take
// it exclusively and admit no other use during the call.
constexpr lua::Method probe_methods[] = {
    lua::method<&probe_get, lua::Use::Shared>("get"),
    lua::method<&probe_set, lua::Use::Exclusive>("set"),
    lua::method<&probe_take, lua::Use::Exclusive>("take"),
    lua::method<&probe_read, lua::Use::Exclusive>("read"),
    lua::method<&probe_peek, lua::Use::Shared>("peek"),
    lua::method<&probe_locked_read, lua::Use::Shared>("locked_read"),
    lua::method<&probe_bytes, lua::Use::Shared>("bytes"),
};

std::span<const lua::Method> Probe::lua_methods() { return probe_methods; }

class LuaBinding : public LuaTest {
 protected:
  // new_userdata pushes the Probe, and lua_setglobal pops it into p; each pushed function is
  // likewise popped into its global, so the stack ends as it began.
  LuaBinding() {
    EXPECT_TRUE(lua::new_userdata<Probe>(L()).has_value());
    lua_setglobal(L(), "p");
    lua_pushcfunction(L(), (lua::function<&plain_sizes>()));
    lua_setglobal(L(), "sizes");
    lua_pushcfunction(L(), (lua::function<&narrow>()));
    lua_setglobal(L(), "narrow");
    lua_pushcfunction(L(), (lua::function<&narrow_u32>()));
    lua_setglobal(L(), "narrow_u32");
  }
};

}  // namespace

namespace {

// self is argument #1, so the first script argument is reported as #2. A self that is missing gets
// the "missing argument" text; any other non-Probe value gets "not expected type". The self check
// runs before the other arguments are converted.
TEST_F(LuaBinding, CallingConventionTexts) {
  struct Case {
    const char* code;
    const char* error;
  };
  const Case cases[] = {
      {"Probe_get = p.get; return Probe_get()",
       "bad argument `self` to `Probe.get`: error converting Lua missing argument to userdata"},
      {"return p.get(42)", "bad argument `self` to `Probe.get`: userdata is not expected type"},
      {"return p.get(io.stdout)", "bad argument `self` to `Probe.get`: userdata is not expected type"},
      {"return p.get({})", "bad argument `self` to `Probe.get`: userdata is not expected type"},
      // The self error wins over an argument that does not convert.
      {"return p.set('x', 'not a number')", "bad argument `self` to `Probe.set`: userdata is not expected type"},
      {"return p:set()",
       "bad argument #2 to `Probe.set`: error converting Lua nil to i64 (expected number or string coercible to number)"},
      {"return p:set('ten')",
       "bad argument #2 to `Probe.set`: error converting Lua string to i64 (expected number or string coercible to number)"},
      {"return p:set(2^63)", "bad argument #2 to `Probe.set`: error converting Lua number to i64 (out of range)"},
      {"return p:set(0/0)", "bad argument #2 to `Probe.set`: error converting Lua number to i64 (out of range)"},
      {"return p:take({}, 1)",
       "bad argument #2 to `Probe.take`: error converting Lua table to String (expected string or number)"},
      {"return p:take(nil, 1)",
       "bad argument #2 to `Probe.take`: error converting Lua nil to String (expected string or number)"},
      {"return p:take('a\\xff', 1)",
       "bad argument #2 to `Probe.take`: error converting Lua string to String (invalid utf-8 sequence of 1 bytes "
       "from index 1)"},
      {"return p:take('a', -1)", "bad argument #3 to `Probe.take`: error converting Lua integer to u64 (out of range)"},
      {"return p:take('a', -1.0)", "bad argument #3 to `Probe.take`: error converting Lua number to u64 (out of range)"},
      {"return p:take('a', 2^64)", "bad argument #3 to `Probe.take`: error converting Lua number to u64 (out of range)"},
      {"return p:take('a', '-3')", "bad argument #3 to `Probe.take`: error converting Lua string to u64 (out of range)"},
      {"return p:take('a', true)",
       "bad argument #3 to `Probe.take`: error converting Lua boolean to u64 (expected number or string coercible to "
       "number)"},
      {"return p:take('a', 1, {})",
       "bad argument #4 to `Probe.take`: error converting Lua table to f32 (expected number or string coercible to "
       "number)"},
      {"return p:read(5)", "bad argument #2 to `Probe.read`: error converting Lua integer to table"},
      {"return p:bytes(false)",
       "bad argument #2 to `Probe.bytes`: error converting Lua boolean to bytes (expected string or number)"},
      {"return sizes()",
       "bad argument #1: error converting Lua nil to u64 (expected number or string coercible to number)"},
      {"return sizes(3, 2^63)", "bad argument #2: error converting Lua number to i64 (out of range)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    // SCOPED_TRACE labels any failure with the script that produced it.
    EXPECT_EQ(error_of(c.code), c.error);
  }
}

TEST_F(LuaBinding, ConvertersAcceptWhatTheRulesAllow) {
  struct Case {
    const char* code;
    const char* result;
  };
  // The cases show the conversion rules. Strings may be hexadecimal or padded with spaces, and
  // numbers are truncated toward zero ('-0.5' gives 0). 1e300 overflows f32 to inf, and Bytes
  // accepts a number as its text.
  const Case cases[] = {
      // Numbers become text as tostring writes them; extra arguments are ignored.
      {"local a, b, c = p:take(12, '0x10', '2.5', 'extra') return a .. '|' .. b .. '|' .. c", "12|16|2.5"},
      {"local a, b, c = p:take(2.0, 2.9) return a .. '|' .. b .. '|' .. tostring(c)", "2.0|2|nil"},
      {"local a, b = p:take('x', -0.5) return b", "0"},
      {"local a, b = p:take('x', 2^63) return math.type(b) .. b", "integer-9223372036854775808"},
      {"local a, b, c = p:take('x', 1, 1e300) return c", "inf"},
      {"p:set(-2.7) return p:get()", "-2"},
      {"p:set(' 7 ') return p:get()", "7"},
      {"return p:bytes(123)", "123"},
      {"return select(2, p:bytes('\\xff\\0'))", "false"},
      {"return select(2, p:bytes('', nil))", "true"},
      {"local a, b = sizes('16', -3.5) return a .. '|' .. b", "16|-3"},
      {"return p.missing == nil and p.lua_name == nil and p.__gc == nil", "true"},
      {"return tostring(p):match('^Probe: ') ~= nil", "true"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    // Wrapping the code in a function lets a bare return statement hand its value to eval.
    EXPECT_EQ(eval("(function() " + std::string(c.code) + " end)()"), c.result);
  }
}

TEST_F(LuaBinding, NarrowConvertersKeepToTheirRanges) {
  struct Case {
    const char* call;
    const char* result;  // the results joined by '|', or the error
  };
  // Every narrow type follows the same order. A string is first coerced to a number, the number is
  // truncated toward zero, and only then is the range checked; for example, 255.9 becomes 255 and
  // passes as u8, while 256.0 fails.
  const Case cases[] = {
      {"narrow_u32(0, 0)", "0|0"},
      {"narrow_u32(4294967295, 255)", "4294967295|255"},
      {"narrow_u32(4294967295.9, 255.9)", "4294967295|255"},
      {"narrow_u32(-0.5, '7')", "0|7"},
      {"narrow_u32(' 12 ', '0x10')", "12|16"},
      {"narrow_u32(4294967296, 0)", "bad argument #1: error converting Lua integer to u32 (out of range)"},
      {"narrow_u32(2^32, 0)", "bad argument #1: error converting Lua number to u32 (out of range)"},
      {"narrow_u32(-1, 0)", "bad argument #1: error converting Lua integer to u32 (out of range)"},
      {"narrow_u32(-1.0, 0)", "bad argument #1: error converting Lua number to u32 (out of range)"},
      {"narrow_u32(0, 256)", "bad argument #2: error converting Lua integer to u8 (out of range)"},
      {"narrow_u32(0, 256.0)", "bad argument #2: error converting Lua number to u8 (out of range)"},
      {"narrow_u32(0, '-1')", "bad argument #2: error converting Lua string to u8 (out of range)"},
      {"narrow_u32('many', 0)",
       "bad argument #1: error converting Lua string to u32 (expected number or string coercible to number)"},
      {"narrow_u32(0, {})",
       "bad argument #2: error converting Lua table to u8 (expected number or string coercible to number)"},
      {"narrow(0, 0)", "0|0|7"},
      {"narrow(65535, 255, -2147483648)", "65535|255|-2147483648"},
      {"narrow('0x10', 2.9, 2147483647.5)", "16|2|2147483647"},
      {"narrow(-0.5, 255.9, -2147483648.9)", "0|255|-2147483648"},
      {"narrow(65536, 0)", "bad argument #1: error converting Lua integer to u16 (out of range)"},
      {"narrow(-1, 0)", "bad argument #1: error converting Lua integer to u16 (out of range)"},
      {"narrow(65536.0, 0)", "bad argument #1: error converting Lua number to u16 (out of range)"},
      {"narrow(1, 256)", "bad argument #2: error converting Lua integer to u8 (out of range)"},
      {"narrow(1, -1.0)", "bad argument #2: error converting Lua number to u8 (out of range)"},
      {"narrow(1, 'x')",
       "bad argument #2: error converting Lua string to u8 (expected number or string coercible to number)"},
      {"narrow(1, 1, 2147483648)", "bad argument #3: error converting Lua integer to i32 (out of range)"},
      {"narrow(1, 1, -2147483649)", "bad argument #3: error converting Lua integer to i32 (out of range)"},
      {"narrow(1, 1, 0/0)", "bad argument #3: error converting Lua number to i32 (out of range)"},
      {"narrow(1, 1, {})",
       "bad argument #3: error converting Lua table to i32 (expected number or string coercible to number)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    // table.concat joins all results with '|'. On success the joined string is left on the stack,
    // so it is read and then cleared; on failure run returns the error text instead.
    const auto got = run(std::string("return table.concat({") + c.call + "}, '|')");
    if (got) {
      EXPECT_EQ(std::string(lua_tostring(L(), -1)), c.result);
      lua_settop(L(), 0);
    } else {
      EXPECT_EQ(got.error(), c.result);
    }
  }
}

// Each outer method is called through pcall with a table whose __index makes the nested call while
// the outer borrow is held. Exclusive read refuses every nested use, and a nested call to read
// itself gets the recursion text. Shared peek refuses only exclusive uses.
TEST_F(LuaBinding, NestedCallsThroughMetamethodsAreRefused) {
  struct Case {
    const char* method;
    const char* nested;
    const char* result;
  };
  const Case cases[] = {
      {"read", "p:read({})", "mutable callback called recursively"},
      {"read", "p:get()", "bad argument `self` to `Probe.get`: error borrowing userdata"},
      {"read", "p:set(1)", "bad argument `self` to `Probe.set`: error mutably borrowing userdata"},
      {"peek", "p:set(1)", "bad argument `self` to `Probe.set`: error mutably borrowing userdata"},
      {"peek", "p:read({})", "bad argument `self` to `Probe.read`: error mutably borrowing userdata"},
      // Two shared uses may overlap.
      {"peek", "p:get()", "ok 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " / " + c.nested);
    // pcall's second result is the error text, or, when the nested call succeeds, the text the
    // outer method read from __index.
    const std::string code = std::string("local t = setmetatable({}, {__index = function() return 'ok ' .. ") +
                             c.nested + " end}) local ok, e = pcall(p." + c.method + ", p, t) return e";
    EXPECT_EQ(eval("(function() " + code + " end)()"), c.result);
    // The refused call changed nothing and every use was given back.
    EXPECT_EQ(eval("(function() p:set(5) local v = p:get() p:set(0) return v end)()"), "5");
  }
}

// A host borrow from lua::borrow holds its mode until it leaves scope, and it blocks script calls
// as well as further host borrows.
TEST_F(LuaBinding, HostBorrowFollowsTheSameRules) {
  lua_getglobal(L(), "p");
  {
    auto shared = lua::borrow<Probe>(L(), -1, lua::Use::Shared);
    ASSERT_TRUE(shared.has_value());
    EXPECT_EQ(lua::borrow<Probe>(L(), -1, lua::Use::Exclusive).error(), "error mutably borrowing userdata");
    EXPECT_EQ(eval("(function() return select(2, pcall(p.set, p, 1)) end)()"),
              "bad argument `self` to `Probe.set`: error mutably borrowing userdata");
    EXPECT_EQ(eval("p:get()"), "0");
  }
  {
    auto exclusive = lua::borrow<Probe>(L(), -1, lua::Use::Exclusive);
    ASSERT_TRUE(exclusive.has_value());
    (*exclusive)->value = 9;
    EXPECT_EQ(lua::borrow<Probe>(L(), -1, lua::Use::Shared).error(), "error borrowing userdata");
  }
  EXPECT_EQ(eval("p:get()"), "9");
  lua_pushinteger(L(), 1);
  // A plain integer is not a Probe, so borrow fails and to_userdata returns null, while p, now one
  // slot lower, is still found.
  EXPECT_EQ(lua::borrow<Probe>(L(), -1, lua::Use::Shared).error(), "userdata is not expected type");
  EXPECT_EQ(lua::to_userdata<Probe>(L(), -1), nullptr);
  EXPECT_NE(lua::to_userdata<Probe>(L(), -2), nullptr);
  lua_pop(L(), 2);
}

TEST_F(LuaBinding, FinaliserCalledByHandIsHarmless) {
  // The first call destroys the value; the method then refuses the dead userdata, and neither a
  // second call nor the real finaliser touches it again.
  EXPECT_EQ(eval("(function() local gc = getmetatable(p).__gc gc(p) gc(p) gc(42) return select(2, pcall(p.get, p)) end)()"),
            "bad argument `self` to `Probe.get`: userdata is not expected type");
  // While a method holds it, a finaliser call does nothing.
  EXPECT_EQ(lua::new_userdata<Probe>(L()).has_value(), true);
  lua_setglobal(L(), "q");
  // q:peek holds a shared borrow while __index calls __gc, so the finaliser leaves q alone,
  // q:get() still reads 0, and the result is "x0".
  EXPECT_EQ(eval("(function() local t = setmetatable({}, {__index = function() getmetatable(q).__gc(q) return 'x' end}) "
                 "return q:peek(t) .. q:get() end)()"),
            "x0");
}

TEST_F(LuaBinding, FailingBodyReleasesLockAndMemory) {
  // Under the sanitizer build a skipped destructor would show as a leak or a lock held for good.
  const std::string code =
      "local t = setmetatable({}, {__index = function() error('script failure', 0) end}) "
      "local failures = 0 "
      "for i = 1, 2000 do local ok, e = pcall(p.locked_read, p, t) "
      "  if not ok and e == 'locked read failed: script failure' then failures = failures + 1 end end "
      "return failures";
  // Each of the 2000 calls fails inside the lock, and every one must report the wrapped error
  // text.
  EXPECT_EQ(eval("(function() " + code + " end)()"), "2000");
  // try_with_lock succeeds only if no failed call left the lock held, and the count has grown by
  // at least one per call.
  auto taken = guarded_counter.try_with_lock([](int& count) { return count; });
  ASSERT_TRUE(taken.has_value());
  ASSERT_TRUE(taken->has_value());
  EXPECT_GE(**taken, 2000);
  // The success path still works afterwards: "h" followed by the field's "y".
  EXPECT_EQ(eval("p:locked_read({x = 'y'})"), "hy");
}

TEST_F(LuaBinding, ProtectReportsErrorsAndKeepsTheStack) {
  const int top = lua_gettop(L());
  auto failing = [](lua_State* inner) noexcept -> int { return luaL_error(inner, "boom %d", 7); };
  // The message of luaL_error is returned without a location prefix.
  EXPECT_EQ(lua::protect(L(), 0, 0, failing).error(), "boom 7");
  lua_newtable(L());
  auto table_error = [](lua_State* inner) noexcept -> int {
    lua_error(inner);  // raises the table given as argument
    return 0;
  };
  // The one argument is consumed by the call, and an error object that is not a string is
  // described by its type.
  EXPECT_EQ(lua::protect(L(), 1, 0, table_error).error(), "(error object is a table value)");
  // After both failures, including the one that took the pushed table as its argument, the stack
  // is back at its starting height.
  EXPECT_EQ(lua_gettop(L()), top);
}

}  // namespace
