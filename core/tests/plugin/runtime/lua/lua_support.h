#pragma once

// Shared by the Lua runtime tests: a state with the standard libraries and helpers that run
// chunks in it.

#include <gtest/gtest.h>

#include <expected>
#include <string>
#include <string_view>

#include "plugin/runtime/lua/state.h"

namespace lua::test {

class LuaTest : public ::testing::Test {
 protected:
  LuaTest() : state_(lua::new_state()) { luaL_openlibs(L()); }

  lua_State* L() const { return state_.get(); }

  // Runs `code`; its results stay on the stack, or the error text comes back.
  std::expected<int, std::string> run(std::string_view code) {
    const int base = lua_gettop(L());
    if (luaL_loadbuffer(L(), code.data(), code.size(), "=test") != LUA_OK ||
        lua_pcall(L(), 0, LUA_MULTRET, 0) != LUA_OK) {
      std::string text = lua::error_text(L(), -1);
      lua_settop(L(), base);
      return std::unexpected(text);
    }
    return lua_gettop(L()) - base;
  }

  // The error text of a chunk that must fail.
  std::string error_of(std::string_view code) {
    auto result = run(code);
    EXPECT_FALSE(result.has_value()) << code;
    return result ? std::string() : result.error();
  }

  // The value of an expression as a string (through tostring); the stack is left as it was.
  std::string eval(std::string_view expression) {
    auto result = run("return tostring(" + std::string(expression) + ")");
    if (!result) return "error: " + result.error();
    std::string text = lua_tostring(L(), -1);
    lua_pop(L(), *result);
    return text;
  }

  lua::State state_;
};

}  // namespace lua::test
