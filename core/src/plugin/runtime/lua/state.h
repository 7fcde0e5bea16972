#pragma once

// Thin RAII helpers over the Lua 5.4 C API, and the protected-call primitive that every binding
// of this runtime goes through. The rule that keeps Lua errors from skipping C++ destructors is
// written once, in binding.h.

#include <lua.hpp>

#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace lua {

// An owned interpreter state; closing it runs every pending finaliser.
class State {
 public:
  State() = default;
  explicit State(lua_State* state) noexcept : state_(state) {}
  State(State&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
  State& operator=(State&& other) noexcept {
    if (this != &other) {
      reset();
      state_ = std::exchange(other.state_, nullptr);
    }
    return *this;
  }
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() { reset(); }

  lua_State* get() const noexcept { return state_; }
  explicit operator bool() const noexcept { return state_ != nullptr; }
  void reset() noexcept {
    if (state_ != nullptr) lua_close(std::exchange(state_, nullptr));
  }

 private:
  lua_State* state_ = nullptr;
};

// A new state with no libraries open, or nothing when memory runs out.
State new_state() noexcept;

// Puts the stack top back where it was when the guard was made.
class StackGuard {
 public:
  explicit StackGuard(lua_State* state) noexcept : state_(state), top_(lua_gettop(state)) {}
  StackGuard(const StackGuard&) = delete;
  StackGuard& operator=(const StackGuard&) = delete;
  ~StackGuard() { lua_settop(state_, top_); }

  int top() const noexcept { return top_; }

 private:
  lua_State* state_;
  int top_;
};

// Protected call of a C++ callable: runs fn(L) inside lua_pcall, so that any Lua error it raises
// unwinds only to here. The top `nargs` values of the stack are fn's arguments (indices 1..nargs
// inside fn); fn returns how many values it left on top as results, like a lua_CFunction.
// `fn` must be noexcept and, like a lua_CFunction, keep no object with a destructor alive across a
// call that may raise. Returns the lua_pcall status; on failure the error object is on top (in the
// one case where not even that slot exists, the stack is left at its old top minus the arguments).
template <class F>
int pcall_function(lua_State* state, int nargs, int nresults, F& fn) noexcept {
  static_assert(std::is_nothrow_invocable_r_v<int, F&, lua_State*>,
                "a protected function must be noexcept and return its result count");
  if (!lua_checkstack(state, 2)) {
    // The stack is at its limit: the arguments make way for a stand-in error object.
    lua_pop(state, nargs);
    if (nargs > 0 || lua_checkstack(state, 1)) lua_pushnil(state);
    return LUA_ERRMEM;
  }
  lua_pushcfunction(state, [](lua_State* inner) -> int {
    auto* callable = static_cast<F*>(lua_touserdata(inner, 1));
    lua_remove(inner, 1);
    return (*callable)(inner);
  });
  lua_pushlightuserdata(state, &fn);
  lua_rotate(state, -(nargs + 2), 2);
  return lua_pcall(state, nargs + 1, nresults, 0);
}

// The text of the error object at `index`: a string as it is, a number in Lua's form, anything
// else through `tostring` (its `__tostring` included) or as "(error object is a <type> value)".
std::string error_text(lua_State* state, int index) noexcept;

// pcall_function with the error taken off the stack as text. On success fn's results stay on top.
template <class F>
std::expected<void, std::string> protect(lua_State* state, int nargs, int nresults, F&& fn) noexcept {
  const int base = lua_gettop(state) - nargs;
  if (pcall_function(state, nargs, nresults, fn) == LUA_OK) return {};
  if (lua_gettop(state) == base) return std::unexpected(std::string("not enough memory"));
  std::string text = error_text(state, -1);
  lua_pop(state, 1);
  return std::unexpected(std::move(text));
}

// Lua's type name of the value at `index`, with numbers told apart: "integer" for an integer,
// "number" for a float; "lightuserdata" for a light userdata; "nil" for an absent value.
std::string_view value_type_name(lua_State* state, int index) noexcept;

// A reference to a value in the registry. Must be released before its state closes.
class RegistryRef {
 public:
  RegistryRef() = default;
  RegistryRef(RegistryRef&& other) noexcept
      : state_(std::exchange(other.state_, nullptr)), ref_(std::exchange(other.ref_, LUA_NOREF)) {}
  RegistryRef& operator=(RegistryRef&& other) noexcept {
    if (this != &other) {
      reset();
      state_ = std::exchange(other.state_, nullptr);
      ref_ = std::exchange(other.ref_, LUA_NOREF);
    }
    return *this;
  }
  RegistryRef(const RegistryRef&) = delete;
  RegistryRef& operator=(const RegistryRef&) = delete;
  ~RegistryRef() { reset(); }

  // Takes the value on top of the stack (popped either way) into the registry.
  static std::expected<RegistryRef, std::string> take(lua_State* state) noexcept;

  // Pushes the referenced value (nil for an empty reference).
  void push(lua_State* state) const noexcept;

  explicit operator bool() const noexcept { return ref_ != LUA_NOREF && ref_ != LUA_REFNIL; }
  void reset() noexcept;

 private:
  lua_State* state_ = nullptr;
  int ref_ = LUA_NOREF;
};

}  // namespace lua
