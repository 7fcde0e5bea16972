#pragma once

// Filling a table of `ext` under construction: functions that carry the extension's context as
// their first upvalue, and plain fields. Every step runs under protection and reports the
// interpreter's error text instead of raising.

#include <lua.hpp>

#include <expected>
#include <initializer_list>
#include <string>

#include <nlohmann/json.hpp>

namespace lua_extension {

// A function of `ext` and the name it goes under.
struct NamedFunction {
  const char* name;
  lua_CFunction function;
};

class Installer {
 public:
  // `table` and `context` are stack indices of the table being filled and of the context userdata.
  Installer(lua_State* state, int table, int context) noexcept
      : state_(state), table_(lua_absindex(state, table)), context_(lua_absindex(state, context)) {}

  lua_State* state() const noexcept { return state_; }
  int table() const noexcept { return table_; }
  int context() const noexcept { return context_; }

  // The same context, another table (a nested one such as `ext.net.tcp`).
  Installer into(int table) const noexcept { return Installer(state_, table, context_); }

  // table[name] = a closure of `function` with the context as its upvalue.
  std::expected<void, std::string> function(const char* name, lua_CFunction function) const noexcept;
  // `function` for each entry in order; stops at the first that fails.
  std::expected<void, std::string> functions(std::initializer_list<NamedFunction> entries) const noexcept;
  // table[name] = a closure of `function` with the context as its first upvalue and the value at
  // stack index `upvalue` (a handle table's userdata, typically) as its second.
  std::expected<void, std::string> function_with(const char* name, lua_CFunction function, int upvalue) const noexcept;
  // table[first] and table[second] = one closure of `function`: the same function under both names.
  std::expected<void, std::string> function_aliases(const char* first, const char* second,
                                                    lua_CFunction function) const noexcept;
  // table[name] = the value on top of the stack (popped either way).
  std::expected<void, std::string> field_from_top(const char* name) const noexcept;
  // table[name] = the Lua form of the JSON value.
  std::expected<void, std::string> json_field(const char* name, const nlohmann::json& value) const noexcept;
  // table[name] = a text.
  std::expected<void, std::string> text_field(const char* name, const std::string& text) const noexcept;
  // table[name] = a new empty table, left on top of the stack.
  std::expected<void, std::string> new_table(const char* name) const noexcept;

 private:
  lua_State* state_;
  int table_;
  int context_;
};

}  // namespace lua_extension
