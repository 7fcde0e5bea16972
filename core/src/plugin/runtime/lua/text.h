#pragma once

// Text helpers of the Lua runtime: the three ways a number becomes text, and UTF-8 checks.
//
// Keep the number rules apart: `print` writes the shortest round-trip decimal without exponent
// (float_print_text), text parameters and float table keys use Lua's own `tostring` form
// (lua_number_text), and numeric strings are read back by `lua_stringtonumber`.

#include <lua.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace lua {

// Lua's `tostring` of an integer: decimal with "-" for negative values.
std::string lua_integer_text(lua_Integer value);

// Lua's `tostring` of a float: "%.14g", with ".0" added when the result looks like an integer
// (2.0 gives "2.0", 1e100 gives "1e+100"); follows the process's decimal point as Lua does.
std::string lua_number_text(lua_Number value);

// The shortest decimal that reads back as the same value, written positionally: 2.0 gives "2",
// 1e21 a 1 and 21 zeros, 1e-7 "0.0000001", -0.0 "-0", NaN "NaN", the infinities "inf" and "-inf".
std::string float_print_text(double value);

// Nothing for valid UTF-8; otherwise what is wrong and where, for example
// "invalid utf-8 sequence of 1 bytes from index 3".
std::optional<std::string> utf8_error(std::string_view text);

}  // namespace lua
