/*
 * Checks that to_lua_table pushes exactly one Lua table whose contents, read back as JSON, equal
 * the system-info record's JSON with every key turned from camelCase to snake_case. The helpers
 * build that expected JSON recursively before both sides are compared.
 */
#include "plugin/runtime/lua/system_info/lua_table.h"

#include <cctype>
#include <string>

#include <gtest/gtest.h>
#include <lua.hpp>

#include "plugin/runtime/lua/value.h"
#include "resource/system_info/system_info.h"

namespace system_info {
namespace {

// Each uppercase ASCII letter becomes '_' plus its lowercase form, and other characters are
// copied. For example, "totalMemory" gives "total_memory", and a leading capital gives a leading
// underscore.
std::string snake_case(const std::string& key) {
  std::string out;
  for (const char c : key) {
    if (std::isupper(static_cast<unsigned char>(c)) != 0) {
      out += '_';
      out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    } else {
      out += c;
    }
  }
  return out;
}

// Walks into arrays so that objects nested in lists also get converted keys. Scalars are returned
// unchanged.
nlohmann::json with_snake_keys(const nlohmann::json& value) {
  if (value.is_array()) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& item : value) out.push_back(with_snake_keys(item));
    return out;
  }
  if (!value.is_object()) return value;
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [key, item] : value.items()) out[snake_case(key)] = with_snake_keys(item);
  return out;
}

TEST(SystemInfoLua, TableMirrorsTheJsonWithSnakeCaseKeys) {
  lua_State* L = luaL_newstate();
  ASSERT_NE(L, nullptr);
  ASSERT_TRUE(to_lua_table(L).has_value());
  ASSERT_EQ(lua_gettop(L), 1);
  ASSERT_TRUE(lua_istable(L, 1));
  // Reads the pushed table at index 1 back to JSON so it can be compared as a whole.
  auto json = value::lua_value_to_json(L, 1);
  ASSERT_TRUE(json.has_value()) << json.error();

  nlohmann::json expected = with_snake_keys(record::to_value(*get()));
  // Empty lists read back from Lua as empty tables, which the conversion may give as objects.
  for (auto* list : {&expected["gpu"], &expected["ram"]["modules"]}) {
    if (list->empty()) *list = nlohmann::json::object();
  }
  nlohmann::json actual = *json;
  for (auto* list : {&actual["gpu"], &actual["ram"]["modules"]}) {
    if (list->empty()) *list = nlohmann::json::object();
  }
  EXPECT_EQ(actual, expected);
  lua_close(L);
}

}  // namespace
}  // namespace system_info
