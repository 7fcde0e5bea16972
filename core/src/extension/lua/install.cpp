/*
 * Adds fields and functions to a table under construction on the Lua stack. Each Installer method
 * pushes one value and then hands it to field_from_top, which runs the actual lua_setfield under
 * lua::protect so that an interpreter error comes back as text. Stack indices are made absolute in
 * the constructor, so the values pushed during a call do not shift the table or the context. Every
 * method checks stack room first and leaves the stack as it found it, whether it succeeds or
 * fails.
 */
#include "extension/lua/install.h"

#include "plugin/runtime/lua/binding.h"
#include "plugin/runtime/lua/state.h"
#include "plugin/runtime/lua/value.h"

namespace lua_extension {

std::expected<void, std::string> Installer::field_from_top(const char* name) const noexcept {
  // The value is popped even on this early exit, so that the caller sees the same stack effect as
  // on every other path.
  if (!lua_checkstack(state_, 2)) {
    lua_pop(state_, 1);
    return std::unexpected(std::string("stack overflow"));
  }
  lua_pushvalue(state_, table_);
  // After the rotation the table and the value are the two arguments of the protected call, in
  // that order. lua_setfield on index 1 then takes the value from the top.
  lua_rotate(state_, -2, 1);  // table below the value
  auto set = [name](lua_State* inner) noexcept -> int {
    lua_setfield(inner, 1, name);
    return 0;
  };
  return lua::protect(state_, 2, 0, set);
}

std::expected<void, std::string> Installer::function(const char* name, lua_CFunction function) const noexcept {
  if (!lua_checkstack(state_, 3)) return std::unexpected(std::string("stack overflow"));
  // This copy of the context is taken by push_closure as the closure's only upvalue.
  lua_pushvalue(state_, context_);
  if (auto pushed = lua::push_closure(state_, function, 1); !pushed) return pushed;
  return field_from_top(name);
}

std::expected<void, std::string> Installer::functions(std::initializer_list<NamedFunction> entries) const noexcept {
  for (const auto& [name, fn] : entries) {
    if (auto set = function(name, fn); !set) return set;
  }
  return {};
}

std::expected<void, std::string> Installer::function_with(const char* name, lua_CFunction function,
                                                         int upvalue) const noexcept {
  if (!lua_checkstack(state_, 4)) return std::unexpected(std::string("stack overflow"));
  // The index is made absolute before anything is pushed. For example, with upvalue -1 naming the
  // box, after the context is pushed -1 would name the context instead.
  const int value = lua_absindex(state_, upvalue);
  lua_pushvalue(state_, context_);
  lua_pushvalue(state_, value);
  if (auto pushed = lua::push_closure(state_, function, 2); !pushed) return pushed;
  return field_from_top(name);
}

std::expected<void, std::string> Installer::function_aliases(const char* first, const char* second,
                                                            lua_CFunction function) const noexcept {
  if (!lua_checkstack(state_, 4)) return std::unexpected(std::string("stack overflow"));
  lua_pushvalue(state_, context_);
  if (auto pushed = lua::push_closure(state_, function, 1); !pushed) return pushed;
  // The copy is stored under the first name and the original under the second, so both names hold
  // one closure.
  lua_pushvalue(state_, -1);
  if (auto set = field_from_top(first); !set) {
    // field_from_top already popped the copy, so this removes the original that is still left
    // over.
    lua_pop(state_, 1);
    return set;
  }
  return field_from_top(second);
}

std::expected<void, std::string> Installer::json_field(const char* name, const nlohmann::json& value) const noexcept {
  if (auto pushed = value::json_value_to_lua(state_, value); !pushed) return pushed;
  return field_from_top(name);
}

std::expected<void, std::string> Installer::text_field(const char* name, const std::string& text) const noexcept {
  if (!lua_checkstack(state_, 3)) return std::unexpected(std::string("stack overflow"));
  // The push itself runs under protection because creating a string can raise a memory error.
  auto push = [&text](lua_State* inner) noexcept -> int {
    lua_pushlstring(inner, text.data(), text.size());
    return 1;
  };
  if (auto pushed = lua::protect(state_, 0, 1, push); !pushed) return pushed;
  return field_from_top(name);
}

std::expected<void, std::string> Installer::new_table(const char* name) const noexcept {
  if (!lua_checkstack(state_, 4)) return std::unexpected(std::string("stack overflow"));
  auto make = [](lua_State* inner) noexcept -> int {
    lua_newtable(inner);
    return 1;
  };
  if (auto made = lua::protect(state_, 0, 1, make); !made) return made;
  // The copy is what field_from_top consumes, which leaves the new table on top for the caller.
  lua_pushvalue(state_, -1);
  if (auto set = field_from_top(name); !set) {
    // The table left behind is dropped as well, so a failure pushes nothing.
    lua_pop(state_, 1);
    return set;
  }
  return {};
}

}  // namespace lua_extension
