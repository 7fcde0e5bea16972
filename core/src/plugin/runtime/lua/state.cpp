/*
 * Implements the interpreter factory, error-object text, type naming and registry references
 * declared in state.h. new_state builds a bare interpreter on a realloc-based allocator with a
 * panic handler that prints and aborts. error_text turns any error object into a string, and runs
 * a `__tostring` metamethod only through pcall_function. RegistryRef::take stores the stack top
 * with luaL_ref inside protect, and reset frees that slot while the state pointer is still set.
 */
#include "plugin/runtime/lua/state.h"

#include <fmt/format.h>

#include <cstdlib>

#include "plugin/runtime/lua/text.h"

namespace lua {
namespace {

// Lua's allocator contract: a zero size frees the block and must return null, and otherwise
// realloc both allocates (null block) and resizes; a null result makes Lua raise a memory error.
void* allocate(void*, void* block, std::size_t, std::size_t size) noexcept {
  if (size == 0) {
    std::free(block);
    return nullptr;
  }
  return std::realloc(block, size);
}

// Reports what a failing finaliser or a missed protected call would otherwise hide.
int on_panic(lua_State* state) {
  // The message is null when the error object is neither a string nor a number.
  const char* message = lua_tostring(state, -1);
  std::fprintf(stderr, "corvane-core: unprotected Lua error: %s\n", message ? message : "(not a string)");
  std::abort();
}

}  // namespace

State new_state() noexcept {
  lua_State* state = lua_newstate(allocate, nullptr);
  if (state == nullptr) return State();
  lua_atpanic(state, on_panic);
  // A null warning function makes Lua discard everything sent to `warn`.
  lua_setwarnf(state, nullptr, nullptr);
  return State(state);
}

std::string error_text(lua_State* state, int index) noexcept {
  try {
    // Made absolute because the pushes below shift relative indices such as -1.
    index = lua_absindex(state, index);
    switch (lua_type(state, index)) {
      case LUA_TSTRING: {
        std::size_t length = 0;
        // Taking the length keeps any embedded zero bytes.
        const char* text = lua_tolstring(state, index, &length);
        return std::string(text, length);
      }
      case LUA_TNUMBER:
        // Numbers are converted here, because lua_tolstring would rewrite the number slot in place
        // as a string.
        return lua_isinteger(state, index) ? lua_integer_text(lua_tointeger(state, index))
                                           : lua_number_text(lua_tonumber(state, index));
      default:
        break;
    }
    // Three slots: the copy, plus the function and light userdata that pcall_function pushes.
    if (lua_checkstack(state, 3)) {
      lua_pushvalue(state, index);
      auto to_text = [](lua_State* inner) noexcept -> int {
        // Without `__tostring` nothing is returned; lua_pcall pads the one result with nil, so the
        // type message is used instead of an address text.
        if (luaL_getmetafield(inner, 1, "__tostring") == LUA_TNIL) return 0;
        lua_pop(inner, 1);
        luaL_tolstring(inner, 1, nullptr);
        return 1;
      };
      // The copy is the single argument, index 1 inside to_text; a raising `__tostring` gives a
      // non-OK status.
      const bool converted = pcall_function(state, 1, 1, to_text) == LUA_OK;
      if (converted && lua_type(state, -1) == LUA_TSTRING) {
        std::size_t length = 0;
        const char* text = lua_tolstring(state, -1, &length);
        std::string result(text, length);
        lua_pop(state, 1);
        return result;
      }
      lua_pop(state, 1);
    }
    return fmt::format("(error object is a {} value)", luaL_typename(state, index));
  } catch (...) {
    // Reached when building a std::string or the formatted text throws, for example on allocation
    // failure.
    return "(error object could not be read)";
  }
}

std::string_view value_type_name(lua_State* state, int index) noexcept {
  const int type = lua_type(state, index);
  // An index past the top is LUA_TNONE; it reports "nil" rather than Lua's "no value".
  if (type == LUA_TNUMBER) return lua_isinteger(state, index) ? "integer" : "number";
  if (type == LUA_TNONE) return "nil";
  if (type == LUA_TLIGHTUSERDATA) return "lightuserdata";
  return lua_typename(state, type);
}

std::expected<RegistryRef, std::string> RegistryRef::take(lua_State* state) noexcept {
  int ref = LUA_NOREF;
  auto store = [&ref](lua_State* inner) noexcept -> int {
    // luaL_ref pops the argument and may allocate, so it runs protected; pcall removes the
    // argument on failure too, so the value is popped either way.
    ref = luaL_ref(inner, LUA_REGISTRYINDEX);
    return 0;
  };
  if (auto stored = protect(state, 1, 0, store); !stored) return std::unexpected(stored.error());
  RegistryRef result;
  result.state_ = state;
  result.ref_ = ref;
  return result;
}

void RegistryRef::push(lua_State* state) const noexcept {
  // LUA_REFNIL is what luaL_ref returns for a nil value, so no registry slot backs it.
  if (ref_ == LUA_NOREF || ref_ == LUA_REFNIL) {
    lua_pushnil(state);
  } else {
    lua_rawgeti(state, LUA_REGISTRYINDEX, ref_);
  }
}

void RegistryRef::reset() noexcept {
  // Freeing a slot writes only keys that already exist: it never allocates, so it cannot raise.
  if (state_ != nullptr && ref_ != LUA_NOREF && lua_checkstack(state_, 2)) {
    luaL_unref(state_, LUA_REGISTRYINDEX, ref_);
  }
  // Both fields are cleared even when the slot was not freed, so a second reset does nothing.
  state_ = nullptr;
  ref_ = LUA_NOREF;
}

}  // namespace lua
