#pragma once

// The one conversion between Lua values and JSON values, and the text form of Lua values that
// every `print` of the runtime writes.

#include <lua.hpp>

#include <expected>
#include <nlohmann/json.hpp>
#include <string>

namespace value {

// Pushes the Lua form of `json`: null gives nil, integers up to 2^63-1 Lua integers, larger ones
// and every floating-point number Lua floats, arrays and objects new tables in which null
// elements and members leave no entry. Fails only when the interpreter cannot allocate (nothing
// is pushed then).
std::expected<void, std::string> json_value_to_lua(lua_State* state, const nlohmann::json& json) noexcept;

// The same, raising the interpreter's error instead: only for callers already under protection.
void push_json(lua_State* state, const nlohmann::json& json);

// The JSON form of the Lua value at `index`, which stays where it is. Tables are read raw (no
// metamethod runs): positive integer keys alone give an array up to the largest key (holes are
// null), any string key an object (integer and float keys as their text), anything else {}.
// Functions, threads and userdata give null. Fails with "non-finite float", a conversion cause for
// bad keys or invalid UTF-8, "cannot convert cyclic table", "table nested too deeply" (beyond 128
// levels) or "table too large to convert" (an array beyond 2^24 elements). Raises nothing.
std::expected<nlohmann::json, std::string> lua_value_to_json(lua_State* state, int index) noexcept;

// The `count` values from stack index `first` rendered as text and joined with tabs: nil, booleans,
// integers in decimal, floats as the shortest round-trip decimal without exponent, strings as they
// are (valid UTF-8), light userdata as "null" or "lightuserdata: 0x...", everything else through
// Lua's `tostring`. A value that cannot be rendered becomes
// "<failed to stringify lua value: <reason>>". Raises nothing.
std::string stringify_lua_args(lua_State* state, int first, int count) noexcept;

}  // namespace value
