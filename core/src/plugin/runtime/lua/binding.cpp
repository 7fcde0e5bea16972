/*
 * Converts Lua stack values into the typed argument wrappers used by bindings, and carries results
 * and errors back to Lua. Numbers and numeric strings go through `number_at`; integer targets are
 * then range-checked as integers, or truncated inside exclusive bounds when they are floats. Text
 * and byte targets accept both strings and numbers. The `detail` part builds per-type metatables
 * keyed by a registry pointer, checks userdata against them, tracks shared and exclusive borrows,
 * and pushes results or error messages inside protected calls.
 */
#include "plugin/runtime/lua/binding.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "plugin/runtime/lua/text.h"

namespace lua {
namespace {

constexpr std::string_view expected_number = "expected number or string coercible to number";
constexpr std::string_view expected_text = "expected string or number";
constexpr std::string_view out_of_range = "out of range";

// The number at `index`, a numeric string read the way Lua reads it, or nothing.
struct NumberValue {
  bool is_integer;
  lua_Integer integer;
  lua_Number number;
};
// Only numbers and strings count. A string is handed to `lua_stringtonumber`, so "10" gives
// integer 10 and "2.5" gives float 2.5, while "abc" or a table gives nothing.
std::optional<NumberValue> number_at(lua_State* state, int index) {
  const int type = lua_type(state, index);
  if (type == LUA_TNUMBER) {
    if (lua_isinteger(state, index)) return NumberValue{true, lua_tointeger(state, index), 0};
    return NumberValue{false, 0, lua_tonumber(state, index)};
  }
  // `lua_checkstack` is needed because a successful parse pushes one value; without room, the
  // string is treated as not numeric.
  if (type != LUA_TSTRING || !lua_checkstack(state, 1)) return std::nullopt;
  // lua_stringtonumber pushes the number on success and raises nothing.
  if (lua_stringtonumber(state, lua_tostring(state, index)) == 0) return std::nullopt;
  std::optional<NumberValue> result;
  if (lua_isinteger(state, -1)) {
    result = NumberValue{true, lua_tointeger(state, -1), 0};
  } else {
    result = NumberValue{false, 0, lua_tonumber(state, -1)};
  }
  lua_pop(state, 1);
  return result;
}

// The test is written as a negated conjunction, so NaN, which fails both comparisons, is rejected
// as out of range.
std::expected<lua_Number, std::string> truncated(lua_State* state, int index, lua_Number value, double low,
                                                 double high, std::string_view target) {
  // Both bounds exclusive: -1 < x < 2^64 keeps every value whose fraction dropped fits.
  if (!(value > low && value < high)) return std::unexpected(conversion_cause(state, index, target, out_of_range));
  return std::trunc(value);
}

// An integer of [low, high]: integers as they are, floats with their fraction dropped.
std::expected<std::int64_t, std::string> bounded(lua_State* state, int index, std::int64_t low, std::int64_t high,
                                                 std::string_view target) {
  const auto number = number_at(state, index);
  if (!number) return std::unexpected(conversion_cause(state, index, target, expected_number));
  if (number->is_integer) {
    if (number->integer < low || number->integer > high) {
      return std::unexpected(conversion_cause(state, index, target, out_of_range));
    }
    return number->integer;
  }
  // Floats are checked against low minus one and high plus one, both exclusive. For u8 the bounds
  // are -1 and 256, so 255.9 truncates to 255, -0.5 becomes zero and 256.0 is rejected, while
  // integer 300 is rejected by the exact check above.
  auto value = truncated(state, index, number->number, static_cast<double>(low) - 1.0,
                         static_cast<double>(high) + 1.0, target);
  if (!value) return std::unexpected(std::move(value.error()));
  return static_cast<std::int64_t>(*value);
}

}  // namespace

// An empty detail drops the parenthesised part of the message.
std::string conversion_cause(lua_State* state, int index, std::string_view target, std::string_view detail) {
  if (detail.empty()) return fmt::format("error converting Lua {} to {}", value_type_name(state, index), target);
  return fmt::format("error converting Lua {} to {} ({})", value_type_name(state, index), target, detail);
}

std::expected<std::string, std::string> text_value(lua_State* state, int index, std::string_view target) {
  switch (lua_type(state, index)) {
    case LUA_TSTRING: {
      std::size_t length = 0;
      const char* data = lua_tolstring(state, index, &length);  // a string: no conversion, no raise
      const std::string_view text(data, length);
      // Strings must be valid UTF-8, and the text `utf8_error` returns becomes the detail.
      if (auto error = utf8_error(text)) return std::unexpected(conversion_cause(state, index, target, *error));
      return std::string(text);
    }
    case LUA_TNUMBER:
      // Numbers are accepted and turned into text, with integers and floats going through separate
      // formatters.
      return lua_isinteger(state, index) ? lua_integer_text(lua_tointeger(state, index))
                                         : lua_number_text(lua_tonumber(state, index));
    default:
      return std::unexpected(conversion_cause(state, index, target, expected_text));
  }
}

std::expected<Text, std::string> convert(lua_State* state, int index, std::type_identity<Text>) {
  auto text = text_value(state, index);
  if (!text) return std::unexpected(std::move(text.error()));
  return Text{std::move(*text)};
}

std::expected<U64, std::string> convert(lua_State* state, int index, std::type_identity<U64>) {
  constexpr std::string_view target = "u64";
  const auto number = number_at(state, index);
  if (!number) return std::unexpected(conversion_cause(state, index, target, expected_number));
  if (number->is_integer) {
    // A Lua integer is signed, so integers reach only 2^63 - 1 here; larger u64 values can arrive
    // only as floats.
    if (number->integer < 0) return std::unexpected(conversion_cause(state, index, target, out_of_range));
    return U64{static_cast<std::uint64_t>(number->integer)};
  }
  // For example, -0.7 truncates to zero and is accepted, while -1.0 fails the exclusive lower
  // bound.
  auto value = truncated(state, index, number->number, -1.0, 18446744073709551616.0, target);
  if (!value) return std::unexpected(std::move(value.error()));
  return U64{static_cast<std::uint64_t>(*value)};
}

std::expected<U32, std::string> convert(lua_State* state, int index, std::type_identity<U32>) {
  auto value = bounded(state, index, 0, std::numeric_limits<std::uint32_t>::max(), "u32");
  if (!value) return std::unexpected(std::move(value.error()));
  return U32{static_cast<std::uint32_t>(*value)};
}

std::expected<I64, std::string> convert(lua_State* state, int index, std::type_identity<I64>) {
  constexpr std::string_view target = "i64";
  const auto number = number_at(state, index);
  if (!number) return std::unexpected(conversion_cause(state, index, target, expected_number));
  // Every Lua integer fits an i64, so no range check is needed.
  if (number->is_integer) return I64{number->integer};
  // -2^63 itself is representable; anything at or above 2^63 is not.
  auto value = truncated(state, index, number->number, -9223372036854777856.0, 9223372036854775808.0, target);
  if (!value) return std::unexpected(std::move(value.error()));
  return I64{static_cast<std::int64_t>(*value)};
}

std::expected<U16, std::string> convert(lua_State* state, int index, std::type_identity<U16>) {
  auto value = bounded(state, index, 0, std::numeric_limits<std::uint16_t>::max(), "u16");
  if (!value) return std::unexpected(std::move(value.error()));
  return U16{static_cast<std::uint16_t>(*value)};
}

std::expected<U8, std::string> convert(lua_State* state, int index, std::type_identity<U8>) {
  auto value = bounded(state, index, 0, std::numeric_limits<std::uint8_t>::max(), "u8");
  if (!value) return std::unexpected(std::move(value.error()));
  return U8{static_cast<std::uint8_t>(*value)};
}

std::expected<I32, std::string> convert(lua_State* state, int index, std::type_identity<I32>) {
  auto value = bounded(state, index, std::numeric_limits<std::int32_t>::min(),
                       std::numeric_limits<std::int32_t>::max(), "i32");
  if (!value) return std::unexpected(std::move(value.error()));
  return I32{static_cast<std::int32_t>(*value)};
}

std::expected<F32, std::string> convert(lua_State* state, int index, std::type_identity<F32>) {
  const auto number = number_at(state, index);
  if (!number) return std::unexpected(conversion_cause(state, index, "f32", expected_number));
  // Integers are widened to double first. Values beyond the float range saturate to an infinity of
  // the same sign instead of failing, so this conversion errs only for values that are not
  // numbers.
  const double value = number->is_integer ? static_cast<double>(number->integer) : number->number;
  constexpr double largest = std::numeric_limits<float>::max();
  if (value > largest) return F32{std::numeric_limits<float>::infinity()};
  if (value < -largest) return F32{-std::numeric_limits<float>::infinity()};
  return F32{static_cast<float>(value)};
}

std::expected<Table, std::string> convert(lua_State* state, int index, std::type_identity<Table>) {
  if (lua_type(state, index) != LUA_TTABLE) return std::unexpected(conversion_cause(state, index, "table"));
  // The absolute index keeps naming the same slot after later pushes, which a negative relative
  // index would not.
  return Table{lua_absindex(state, index)};
}

std::expected<Any, std::string> convert(lua_State* state, int index, std::type_identity<Any>) {
  // An absent argument is recorded as index 0, which no real stack slot uses; any other value, nil
  // included, keeps its absolute index.
  return Any{lua_type(state, index) == LUA_TNONE ? 0 : lua_absindex(state, index)};
}

std::expected<Bytes, std::string> convert(lua_State* state, int index, std::type_identity<Bytes>) {
  switch (lua_type(state, index)) {
    case LUA_TSTRING: {
      std::size_t length = 0;
      const char* data = lua_tolstring(state, index, &length);
      // A string is borrowed as a view into Lua's own buffer, valid only while that value stays on
      // the stack.
      return Bytes{std::string_view(data, length), {}, false};
    }
    case LUA_TNUMBER:
      // A number is formatted into owned text, and the final flag marks this case.
      return Bytes{{},
                   lua_isinteger(state, index) ? lua_integer_text(lua_tointeger(state, index))
                                               : lua_number_text(lua_tonumber(state, index)),
                   true};
    default:
      return std::unexpected(conversion_cause(state, index, "bytes", expected_text));
  }
}

std::expected<void, std::string> push_closure(lua_State* state, lua_CFunction function, int upvalues) noexcept {
  auto push = [function, upvalues](lua_State* inner) noexcept -> int {
    lua_pushcclosure(inner, function, upvalues);
    return 1;
  };
  // Building the closure can allocate, so it runs through `protect` with the `upvalues` stack
  // values as inputs and one result, and a failure comes back as error text.
  return protect(state, upvalues, 1, push);
}

namespace detail {

// On true the metatable is left on the stack for the caller. On false nothing is left, whether the
// stack was full or the tag is unregistered.
bool push_metatable(lua_State* state, const void* tag) noexcept {
  if (!lua_checkstack(state, 1)) return false;
  if (lua_rawgetp(state, LUA_REGISTRYINDEX, tag) == LUA_TTABLE) return true;
  lua_pop(state, 1);
  return false;
}

std::expected<void, std::string> register_type(lua_State* state, const void* tag, const char* name,
                                               std::span<const Method> methods, lua_CFunction gc) noexcept {
  // Registering the same tag again does nothing, so the first name, methods and `__gc` stay in
  // force.
  if (push_metatable(state, tag)) {
    lua_pop(state, 1);
    return {};
  }
  auto build = [&](lua_State* inner) noexcept -> int {
    lua_createtable(inner, 0, 3);
    lua_pushstring(inner, name);
    lua_setfield(inner, -2, "__name");
    lua_createtable(inner, 0, static_cast<int>(methods.size()));
    for (const Method& entry : methods) {
      // Each method closure gets a light userdata pointing at its `Method` entry as its only
      // upvalue, so the span's elements must outlive every closure created here.
      lua_pushlightuserdata(inner, const_cast<Method*>(&entry));
      lua_pushcclosure(inner, entry.function, 1);
      lua_setfield(inner, -2, entry.name);
    }
    lua_setfield(inner, -2, "__index");
    lua_pushcfunction(inner, gc);
    lua_setfield(inner, -2, "__gc");
    // Pops the finished metatable into the registry under `tag`, leaving the stack as it was; this
    // is the table that `push_metatable` and `userdata_with_tag` look up later.
    lua_rawsetp(inner, LUA_REGISTRYINDEX, tag);
    return 0;
  };
  return protect(state, 0, 0, build);
}

void* userdata_with_tag(lua_State* state, int index, const void* tag) noexcept {
  // Two slots are needed because the value's metatable and the registered one are compared side by
  // side.
  if (lua_type(state, index) != LUA_TUSERDATA || !lua_checkstack(state, 2)) return nullptr;
  void* block = lua_touserdata(state, index);
  // A userdata without a metatable pushes nothing, so returning here leaves the stack unchanged.
  if (!lua_getmetatable(state, index)) return nullptr;
  lua_rawgetp(state, LUA_REGISTRYINDEX, tag);
  // A raw identity comparison: a userdata matches only when its metatable is the very table
  // registered for `tag`. An unregistered tag pushes nil and never matches.
  const bool matches = lua_rawequal(state, -1, -2) != 0;
  lua_pop(state, 2);
  return matches ? block : nullptr;
}

// Shared uses can stack up while there is no exclusive holder, and an exclusive use needs both no
// holder and a shared count of zero. For example, after two shared acquisitions an exclusive one
// fails until both are released.
std::expected<void, std::string> acquire(UseState& use, Use kind, const void* holder) noexcept {
  if (kind == Use::Shared) {
    if (use.exclusive != nullptr) return std::unexpected(std::string("error borrowing userdata"));
    ++use.shared;
    return {};
  }
  if (use.exclusive != nullptr || use.shared != 0) {
    return std::unexpected(std::string("error mutably borrowing userdata"));
  }
  use.exclusive = holder;
  return {};
}

// Nothing records who released, so each call must match one successful `acquire` of the same kind.
void release(UseState& use, Use kind) noexcept {
  if (kind == Use::Shared) {
    --use.shared;
  } else {
    use.exclusive = nullptr;
  }
}

// Returns -1 rather than a result count. The value left on top (the message, or nil when the
// failed call left nothing) is what gets raised.
int fail(lua_State* state, std::string text) noexcept {
  auto push = [&text](lua_State* inner) noexcept -> int {
    lua_pushlstring(inner, text.data(), text.size());
    return 1;
  };
  // On failure the memory error object is on top instead, which is raised the same way.
  const int base = lua_gettop(state);
  if (pcall_function(state, 0, 1, push) != LUA_OK && lua_gettop(state) == base) lua_pushnil(state);
  return -1;
}

int deliver(lua_State* state, Outcome&& outcome) noexcept {
  if (!outcome) return fail(state, std::move(outcome.error()));
  Results& values = *outcome;
  auto push = [&values](lua_State* inner) noexcept -> int {
    int pushed = 0;
    // Reserves one slot per value plus a spare. `luaL_checkstack` raises if it cannot, and the
    // protected call catches that.
    luaL_checkstack(inner, static_cast<int>(values.size()) + 1, "too many results");
    for (Value& value : values) {
      if (auto* pusher = std::get_if<Pusher>(&value)) {
        // A `Pusher` reports how many values it pushed, so its count is added instead of one.
        pushed += (*pusher)(inner);
        continue;
      }
      std::visit(
          [inner](const auto& v) {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, Nil>) {
              lua_pushnil(inner);
            } else if constexpr (std::is_same_v<V, bool>) {
              lua_pushboolean(inner, v ? 1 : 0);
            } else if constexpr (std::is_same_v<V, lua_Integer>) {
              lua_pushinteger(inner, v);
            } else if constexpr (std::is_same_v<V, lua_Number>) {
              lua_pushnumber(inner, v);
            } else if constexpr (std::is_same_v<V, std::string>) {
              lua_pushlstring(inner, v.data(), v.size());
            }
          },
          value);
      ++pushed;
    }
    return pushed;
  };
  const int base = lua_gettop(state);
  // Results are pushed in a protected call that allows any number of returns; on success, the
  // count is how far the stack grew from `base`.
  if (pcall_function(state, 0, LUA_MULTRET, push) != LUA_OK) {
    // Leaves something to raise even when the failed call pushed nothing, and returns -1 as `fail`
    // does.
    if (lua_gettop(state) == base) lua_pushnil(state);
    return -1;
  }
  return lua_gettop(state) - base;
}

// Messages take the form "bad argument #2 to `Type.method`: cause", with `self` in place of the
// number for the receiver.
std::string self_error(std::string_view type, std::string_view method, std::string_view cause) {
  return fmt::format("bad argument `self` to `{}.{}`: {}", type, method, cause);
}

std::string method_argument_error(int position, std::string_view type, std::string_view method,
                                  std::string_view cause) {
  return fmt::format("bad argument #{} to `{}.{}`: {}", position, type, method, cause);
}

std::string function_argument_error(int position, std::string_view cause) {
  return fmt::format("bad argument #{}: {}", position, cause);
}

}  // namespace detail
}  // namespace lua
