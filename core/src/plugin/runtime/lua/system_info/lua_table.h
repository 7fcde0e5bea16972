#pragma once

// The system report for Lua plug-ins: the same records as the JSON form, with snake_case keys.

#include <expected>
#include <string>

struct lua_State;

namespace system_info {

// Pushes a new table built from the report (collected first if needed) onto the stack; on a Lua
// failure (memory) nothing is pushed and the interpreter's error text is returned.
std::expected<void, std::string> to_lua_table(lua_State* state);

}  // namespace system_info
