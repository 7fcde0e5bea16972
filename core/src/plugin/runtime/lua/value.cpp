/*
 * Converts between Lua values and nlohmann::json, and renders Lua values as `print` text. ToJson
 * walks a value recursively, reading tables raw with lua_next and lua_rawgeti, counting nesting
 * depth and keeping the chain of tables being entered in path_ to refuse cycles. lua_value_to_json
 * wraps that walk in a StackGuard and turns exceptions into error text. push_json goes the other
 * way and raises on failure, so json_value_to_lua runs it under lua::protect. render and
 * stringify_lua_args build the tab-joined text, sending tables, functions, threads and full
 * userdata through a protected luaL_tolstring.
 */
#include "plugin/runtime/lua/value.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "plugin/runtime/lua/binding.h"
#include "plugin/runtime/lua/state.h"
#include "plugin/runtime/lua/text.h"

namespace value {
namespace {

// Depth is raised once per table entered, so the outermost table is depth 1: 128 nested tables
// convert, and a 129th fails.
constexpr int max_depth = 128;
// 2^24 = 16777216 elements.
constexpr lua_Integer max_array_length = lua_Integer{1} << 24;

using Json = nlohmann::json;

// One converter per call, since path_ must start empty.
class ToJson {
 public:
  explicit ToJson(lua_State* state) : state_(state) {}

  std::expected<Json, std::string> convert(int index, int depth) {
    switch (lua_type(state_, index)) {
      case LUA_TNIL:
      case LUA_TNONE:
        // An index past the top converts like nil.
        return Json(nullptr);
      case LUA_TBOOLEAN:
        return Json(lua_toboolean(state_, index) != 0);
      case LUA_TNUMBER:
        return number(index);
      case LUA_TSTRING:
        return string(index);
      case LUA_TTABLE:
        return table(index, depth + 1);
      default:
        // Functions, threads and both kinds of userdata become null without an error.
        return Json(nullptr);
    }
  }

 private:
  std::expected<Json, std::string> number(int index) {
    if (lua_isinteger(state_, index)) {
      const lua_Integer integer = lua_tointeger(state_, index);
      // Non-negative integers are stored unsigned and negative ones signed; both keep all 64 bits.
      if (integer >= 0) return Json(static_cast<std::uint64_t>(integer));
      return Json(static_cast<std::int64_t>(integer));
    }
    const lua_Number number = lua_tonumber(state_, index);
    // JSON has no NaN or infinity, so these are refused rather than written.
    if (!std::isfinite(number)) return std::unexpected(std::string("non-finite float"));
    return Json(number);
  }

  std::expected<Json, std::string> string(int index) {
    std::size_t length = 0;
    const char* data = lua_tolstring(state_, index, &length);
    const std::string_view text(data, length);
    if (auto error = lua::utf8_error(text)) {
      return std::unexpected(lua::conversion_cause(state_, index, "String", *error));
    }
    return Json(std::string(text));
  }

  std::expected<std::string, std::string> key_text(int index) {
    switch (lua_type(state_, index)) {
      case LUA_TSTRING: {
        std::size_t length = 0;
        const char* data = lua_tolstring(state_, index, &length);
        const std::string_view text(data, length);
        if (auto error = lua::utf8_error(text)) {
          return std::unexpected(lua::conversion_cause(state_, index, "String", *error));
        }
        return std::string(text);
      }
      case LUA_TNUMBER:
        // Number keys are formatted from copies, because lua_tolstring would change the key in
        // place and break the lua_next traversal; integer key 3 gives "3", float key 1.5 gives
        // "1.5".
        return lua_isinteger(state_, index) ? lua::lua_integer_text(lua_tointeger(state_, index))
                                            : lua::lua_number_text(lua_tonumber(state_, index));
      default:
        return std::unexpected(lua::conversion_cause(state_, index, "string", "expected string or number"));
    }
  }

  std::expected<Json, std::string> table(int index, int depth) {
    if (depth > max_depth) return std::unexpected(std::string("table nested too deeply"));
    // Only tables on the current path count, so one table reached twice as siblings is converted
    // twice without error.
    const void* identity = lua_topointer(state_, index);
    if (std::ranges::find(path_, identity) != path_.end()) {
      return std::unexpected(std::string("cannot convert cyclic table"));
    }
    // Room for the key and value of lua_next plus one element read by the nested conversion.
    if (!lua_checkstack(state_, 4)) return std::unexpected(std::string("not enough memory"));
    // Made absolute because lua_next pushes shift relative indices.
    index = lua_absindex(state_, index);

    // First pass: the largest positive integer key, and whether any key is a string.
    lua_Integer length = 0;
    bool has_string_key = false;
    lua_pushnil(state_);
    // First pass, e.g. {10, 20, [5]=50} gives length 5, later an array with null at positions 3
    // and 4; zero, negative and float keys do not raise the length, so {[0]="x"} becomes {}.
    while (lua_next(state_, index) != 0) {
      if (lua_type(state_, -2) == LUA_TSTRING) {
        has_string_key = true;
      } else if (lua_isinteger(state_, -2)) {
        length = std::max(length, lua_tointeger(state_, -2));
      }
      lua_pop(state_, 1);
    }

    // Pushed only after the first pass, so the check above covers ancestors alone.
    path_.push_back(identity);
    auto result = has_string_key ? object(index, depth) : length > 0 ? array(index, length, depth)
                                                                      : Json::object();
    path_.pop_back();
    return result;
  }

  std::expected<Json, std::string> array(int index, lua_Integer length, int depth) {
    // Checked before reserve, so a single key such as 2^30 cannot force a huge allocation.
    if (length > max_array_length) return std::unexpected(std::string("table too large to convert"));
    Json result = Json::array();
    auto& elements = result.get_ref<Json::array_t&>();
    elements.reserve(static_cast<std::size_t>(length));
    for (lua_Integer i = 1; i <= length; ++i) {
      // lua_rawgeti skips `__index`; a missing position gives nil and so null.
      lua_rawgeti(state_, index, i);
      auto element = convert(-1, depth);
      lua_pop(state_, 1);
      if (!element) return element;
      elements.push_back(std::move(*element));
    }
    return result;
  }

  std::expected<Json, std::string> object(int index, int depth) {
    Json result = Json::object();
    lua_pushnil(state_);
    while (lua_next(state_, index) != 0) {
      // lua_next leaves the key at -2 and the value at -1.
      auto key = key_text(-2);
      if (!key) {
        // Both key and value are popped, since the traversal ends early.
        lua_pop(state_, 2);
        return std::unexpected(std::move(key.error()));
      }
      auto member = convert(-1, depth);
      lua_pop(state_, 1);
      if (!member) {
        // The value is already gone; this removes the key.
        lua_pop(state_, 1);
        return member;
      }
      // An integer key 1 and a string key "1" share the text "1"; whichever lua_next visits later
      // overwrites the other.
      result[std::move(*key)] = std::move(*member);
    }
    return result;
  }

  lua_State* state_;
  std::vector<const void*> path_;
};

// Renders one value; the error is the reason for the "<failed to stringify ...>" piece.
std::expected<std::string, std::string> render(lua_State* state, int index) {
  switch (lua_type(state, index)) {
    case LUA_TNIL:
    case LUA_TNONE:
      return std::string("nil");
    case LUA_TBOOLEAN:
      return std::string(lua_toboolean(state, index) ? "true" : "false");
    case LUA_TNUMBER:
      // Floats use the print form, not `tostring`: 2.0 prints "2".
      return lua_isinteger(state, index) ? lua::lua_integer_text(lua_tointeger(state, index))
                                         : lua::float_print_text(lua_tonumber(state, index));
    case LUA_TLIGHTUSERDATA: {
      const void* pointer = lua_touserdata(state, index);
      // A null light userdata prints "null".
      if (pointer == nullptr) return std::string("null");
      return fmt::format("lightuserdata: {}", pointer);
    }
    case LUA_TSTRING:
      // Strings leave the switch and are checked at the end.
      break;
    default: {
      // Tables, functions, threads and full userdata: Lua's own conversion, which may run a
      // __tostring metamethod and so must run protected.
      if (!lua_checkstack(state, 1)) return std::unexpected(std::string("stack overflow"));
      lua_pushvalue(state, index);
      auto to_text = [](lua_State* inner) noexcept -> int {
        luaL_tolstring(inner, 1, nullptr);
        return 1;
      };
      // The copy is the one argument; on success the text is on top, on failure the reason (a
      // raising `__tostring`, for instance) becomes the piece's error.
      if (auto converted = lua::protect(state, 1, 1, to_text); !converted) {
        return std::unexpected(std::move(converted.error()));
      }
      std::size_t length = 0;
      const char* data = lua_tolstring(state, -1, &length);
      std::string text(data, length);
      lua_pop(state, 1);
      // A `__tostring` result that is not valid UTF-8 is refused like a raw string.
      if (auto error = lua::utf8_error(text)) return std::unexpected(std::move(*error));
      return text;
    }
  }
  std::size_t length = 0;
  const char* data = lua_tolstring(state, index, &length);
  const std::string_view text(data, length);
  if (auto error = lua::utf8_error(text)) return std::unexpected(std::move(*error));
  return std::string(text);
}

}  // namespace

void push_json(lua_State* state, const Json& json) {
  // Checked at every level of recursion, so deeply nested JSON raises this message instead of
  // running out of stack; three slots cover table, key and value.
  luaL_checkstack(state, 3, "JSON value nested too deeply");
  switch (json.type()) {
    case Json::value_t::boolean:
      lua_pushboolean(state, json.get_ref<const Json::boolean_t&>() ? 1 : 0);
      return;
    case Json::value_t::number_integer:
      lua_pushinteger(state, json.get_ref<const Json::number_integer_t&>());
      return;
    case Json::value_t::number_unsigned: {
      const std::uint64_t number = json.get_ref<const Json::number_unsigned_t&>();
      // Above 2^63-1 the value becomes a float and may lose precision, e.g. 2^64-1 turns into
      // about 1.8446744073709552e19.
      if (number <= static_cast<std::uint64_t>(LUA_MAXINTEGER)) {
        lua_pushinteger(state, static_cast<lua_Integer>(number));
      } else {
        lua_pushnumber(state, static_cast<lua_Number>(number));
      }
      return;
    }
    case Json::value_t::number_float:
      lua_pushnumber(state, json.get_ref<const Json::number_float_t&>());
      return;
    case Json::value_t::string: {
      const auto& text = json.get_ref<const Json::string_t&>();
      lua_pushlstring(state, text.data(), text.size());
      return;
    }
    case Json::value_t::array: {
      lua_createtable(state, 0, 0);
      lua_Integer position = 0;
      for (const Json& element : json.get_ref<const Json::array_t&>()) {
        ++position;
        // The position still advances on null, so [1, null, 3] leaves a hole at 2 and 3 stays at
        // index 3.
        if (element.is_null()) continue;
        push_json(state, element);
        lua_rawseti(state, -2, position);
      }
      return;
    }
    case Json::value_t::object: {
      lua_createtable(state, 0, 0);
      for (const auto& member : json.get_ref<const Json::object_t&>()) {
        if (member.second.is_null()) continue;
        lua_pushlstring(state, member.first.data(), member.first.size());
        push_json(state, member.second);
        // lua_rawset pops key and value and stores them without any metamethod.
        lua_rawset(state, -3);
      }
      return;
    }
    default:
      // Covers null and any other JSON kind without a Lua form.
      lua_pushnil(state);
      return;
  }
}

std::expected<void, std::string> json_value_to_lua(lua_State* state, const Json& json) noexcept {
  auto push = [&json](lua_State* inner) noexcept -> int {
    push_json(inner, json);
    return 1;
  };
  // Nothing is consumed and one value, the pushed result, is kept on success.
  return lua::protect(state, 0, 1, push);
}

std::expected<Json, std::string> lua_value_to_json(lua_State* state, int index) noexcept {
  // Restores the stack top on every exit, including a traversal abandoned midway or an exception.
  const lua::StackGuard guard(state);
  try {
    return ToJson(state).convert(lua_absindex(state, index), 0);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::string stringify_lua_args(lua_State* state, int first, int count) noexcept {
  try {
    std::string out;
    for (int i = 0; i < count; ++i) {
      // Values are tab-separated: print(1, nil) gives "1\tnil".
      if (i > 0) out += '\t';
      auto piece = render(state, first + i);
      if (piece) {
        out += *piece;
      } else {
        // A failure replaces only that value's piece; the others are still rendered.
        out += fmt::format("<failed to stringify lua value: {}>", piece.error());
      }
    }
    return out;
  } catch (...) {
    // Reached when building the output itself throws, such as on allocation failure.
    return "<failed to stringify lua value: out of memory>";
  }
}

}  // namespace value
