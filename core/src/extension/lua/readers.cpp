/*
 * Readers that turn Lua values into the extension's C++ inputs: optional text and integers, option
 * tables, scope references, matrix maps, LED indices and colours, and screen regions, with
 * json_response for the way back. Named fields are read through push_fields, which does the
 * lookups inside a protected call so that a failing lookup becomes an error value. Sequence
 * elements are read with raw access, so no script code runs. Most readers leave the stack as they
 * found it.
 */
#include "extension/lua/readers.h"

#include <array>
#include <cmath>
#include <limits>
#include <utility>

#include "extension/operations/device_registration.h"
#include "interface/identity.h"

namespace lua_extension {

namespace {

// The first of the two fields (at `first` and `first + 1`) that reads as text.
std::optional<std::string> either_text(lua_State* state, int first) {
  // A field that holds no text falls back to the second one. With output_id = {} and outputId =
  // "a", the result is "a".
  if (auto text = optional_text(state, first)) return text;
  return optional_text(state, first + 1);
}

std::int64_t matrix_cell(lua_State* state, int index) {
  if (lua_type(state, index) != LUA_TNUMBER) return -1;
  if (lua_isinteger(state, index)) {
    const lua_Integer value = lua_tointeger(state, index);
    return value >= 0 ? value : -1;
  }
  const lua_Number value = lua_tonumber(state, index);
  if (!std::isfinite(value) || value < 0) return -1;
  if (value >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(value);
}

}  // namespace

std::optional<std::string> optional_text(lua_State* state, int index) {
  const int type = lua_type(state, index);
  // Only strings and numbers count; booleans, tables and nil give no value instead of an error.
  if (type != LUA_TSTRING && type != LUA_TNUMBER) return std::nullopt;
  auto text = lua::text_value(state, index);
  if (!text) return std::nullopt;
  return std::move(*text);
}

std::optional<lua_Integer> integer_at(lua_State* state, int index) {
  if (lua_type(state, index) != LUA_TNUMBER) return std::nullopt;
  int is_integer = 0;
  // A float with an integral value counts, so 3.0 gives 3 while 3.5 gives no value.
  const lua_Integer value = lua_tointegerx(state, index, &is_integer);
  if (is_integer == 0) return std::nullopt;
  return value;
}

// Needs count + 3 slots. The copy of the table is the one argument of the protected call, where it
// sits at index 1. On success, the count values are left on the caller's stack in the order of
// names, and the caller must pop them.
std::expected<void, std::string> push_fields(lua_State* state, int index, std::span<const char* const> names) noexcept {
  const int count = static_cast<int>(names.size());
  if (!lua_checkstack(state, count + 3)) return std::unexpected(std::string("stack overflow"));
  lua_pushvalue(state, index);
  auto read = [names](lua_State* inner) noexcept -> int {
    for (const char* name : names) lua_getfield(inner, 1, name);
    return static_cast<int>(names.size());
  };
  return lua::protect(state, 1, count, read);
}

// A blank text becomes no value; otherwise the result is the trimmed copy.
std::optional<std::string> normalize_optional_string(std::optional<std::string> text) {
  if (!text) return std::nullopt;
  const auto trimmed = interface::trim_white_space(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::expected<ExtensionScopeRef, std::string> ExtensionScopeRef::from_lua_table(lua_State* state, int index) noexcept {
  try {
    // Made absolute because push_fields pushes values, which would shift a relative index.
    index = lua_absindex(state, index);
    if (!lua_istable(state, index)) return std::unexpected(lua::conversion_cause(state, index, "table"));
    constexpr std::array<const char*, 5> names = {"port", "output_id", "outputId", "segment_id", "segmentId"};
    if (auto got = push_fields(state, index, names); !got) return std::unexpected(std::move(got.error()));
    // Five fields were pushed, so top - 4 is the first of them, port.
    const int base = lua_gettop(state) - 4;
    ExtensionScopeRef scope;
    auto port = lua::text_value(state, base);
    if (!port) {
      // No guard is used here, so both the error path and the success path pop the five fields by
      // hand.
      lua_pop(state, 5);
      return std::unexpected(std::move(port.error()));
    }
    scope.port = std::move(*port);
    // The first field that reads as text wins, even if it is blank. So output_id = " " with
    // outputId = "a" gives no output id at all.
    scope.output_id = normalize_optional_string(either_text(state, base + 1));
    scope.segment_id = normalize_optional_string(either_text(state, base + 3));
    lua_pop(state, 5);
    // The check runs after normalization, so a blank segment_id never needs an output.
    if (scope.segment_id && !scope.output_id) {
      return std::unexpected(std::string("segment_id requires output_id in extension scope"));
    }
    return scope;
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

// Applies the same trimming, but skips the rule that a segment needs an output.
ExtensionScopeRef ExtensionScopeRef::from_legacy(std::string port, std::optional<std::string> output_id,
                                                 std::optional<std::string> segment_id) {
  return ExtensionScopeRef{std::move(port), normalize_optional_string(std::move(output_id)),
                           normalize_optional_string(std::move(segment_id))};
}

std::optional<interface::MatrixMap> parse_matrix_map(lua_State* state, int index) noexcept {
  try {
    index = lua_absindex(state, index);
    if (!lua_istable(state, index)) return std::nullopt;
    constexpr std::array<const char*, 3> names = {"width", "height", "map"};
    const lua::StackGuard pop(state);  // the fields
    if (!push_fields(state, index, names)) return std::nullopt;
    const int base = pop.top() + 1;
    const auto width = integer_at(state, base);
    const auto height = integer_at(state, base + 1);
    // Width and height must be integers of at least 1 (3.0 counts), and map must be a table;
    // anything else gives no matrix.
    if (!width || !height || *width < 1 || *height < 1 || !lua_istable(state, base + 2)) return std::nullopt;
    const auto w = static_cast<std::uint64_t>(*width);
    const auto h = static_cast<std::uint64_t>(*height);
    // A grid too large to be an output's is no matrix.
    if (w > extension_ops::MAX_MATRIX_CELLS / h) return std::nullopt;
    const std::uint64_t cells = w * h;
    if (!lua_checkstack(state, 1)) return std::nullopt;
    interface::MatrixMap matrix{w, h, {}};
    matrix.map.reserve(static_cast<std::size_t>(cells));
    // Reads exactly w * h cells with raw gets. A missing cell becomes -1, and entries past the
    // count are ignored.
    for (std::uint64_t i = 1; i <= cells; ++i) {
      lua_rawgeti(state, base + 2, static_cast<lua_Integer>(i));
      matrix.map.push_back(matrix_cell(state, -1));
      lua_pop(state, 1);
    }
    return matrix;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::expected<bool, std::string> parse_scope_transition_options(lua_State* state, int index) noexcept {
  // A non-table, nil included, means no skip, without an error.
  if (lua_type(state, index) != LUA_TTABLE) return false;
  index = lua_absindex(state, index);
  // The keys are tried in this order, and the first truthy one wins. Each key is read on its own
  // so that an error can name it.
  for (const char* name : {"skip_transition", "skipTransition", "no_transition", "immediate"}) {
    auto got = push_fields(state, index, std::array{name});
    if (!got) return std::unexpected(std::string("invalid option '").append(name).append("': ").append(got.error()));
    const bool set = lua_toboolean(state, -1) != 0;
    lua_pop(state, 1);
    if (set) return true;
  }
  return false;
}

// Reads {index, r, g, b}. A missing or non-integer element is 0, an index below 1 becomes 0, and
// colours are clamped. For example, {5, 300, -4, 7.5} gives index 5 with r 255, g 0, b 0.
LedColorEntry parse_led_color_triplet(lua_State* state, int index) noexcept {
  LedColorEntry entry;
  if (!lua_istable(state, index) || !lua_checkstack(state, 1)) return entry;
  index = lua_absindex(state, index);
  std::array<lua_Integer, 4> values{};
  for (int i = 0; i < 4; ++i) {
    lua_rawgeti(state, index, i + 1);
    values[static_cast<std::size_t>(i)] = integer_at(state, -1).value_or(0);
    lua_pop(state, 1);
  }
  entry.index = values[0] < 1 ? 0 : static_cast<std::uint64_t>(values[0]);
  const auto clamp = [](lua_Integer v) { return static_cast<std::uint8_t>(std::clamp<lua_Integer>(v, 0, 255)); };
  entry.r = clamp(values[1]);
  entry.g = clamp(values[2]);
  entry.b = clamp(values[3]);
  return entry;
}

// Stops at the first nil. Negative and non-integer elements are skipped silently, so the result
// can be shorter than the table.
std::vector<std::size_t> parse_led_indices(lua_State* state, int index) noexcept {
  std::vector<std::size_t> out;
  if (!lua_istable(state, index) || !lua_checkstack(state, 1)) return out;
  index = lua_absindex(state, index);
  for (lua_Integer i = 1;; ++i) {
    if (lua_rawgeti(state, index, i) == LUA_TNIL) {
      lua_pop(state, 1);
      break;
    }
    const auto value = integer_at(state, -1);
    lua_pop(state, 1);
    if (value && *value >= 0) out.push_back(static_cast<std::size_t>(*value));
  }
  return out;
}

std::vector<LedColorEntry> parse_led_colors(lua_State* state, int index) noexcept {
  std::vector<LedColorEntry> out;
  if (!lua_istable(state, index) || !lua_checkstack(state, 1)) return out;
  index = lua_absindex(state, index);
  // The form is chosen by element 1 alone: a table there means a list of triplets, anything else
  // means flat r, g, b values.
  const bool list_form = lua_rawgeti(state, index, 1) == LUA_TTABLE;
  lua_pop(state, 1);
  const auto length = static_cast<lua_Integer>(lua_rawlen(state, index));
  if (list_form) {
    for (lua_Integer i = 1; i <= length; ++i) {
      // In list form, elements that are not tables are skipped.
      if (lua_rawgeti(state, index, i) == LUA_TTABLE) out.push_back(parse_led_color_triplet(state, -1));
      lua_pop(state, 1);
    }
    return out;
  }
  const auto byte_at = [&](lua_Integer position) {
    lua_rawgeti(state, index, position);
    const lua_Integer value = integer_at(state, -1).value_or(0);
    lua_pop(state, 1);
    return static_cast<std::uint8_t>(std::clamp<lua_Integer>(value, 0, 255));
  };
  // The flat form yields length / 3 LEDs whose indices are their zero-based positions. Seven
  // values give LEDs 0 and 1, and the seventh value is dropped.
  for (lua_Integer led = 0; led < length / 3; ++led) {
    LedColorEntry entry;
    entry.index = static_cast<std::uint64_t>(led);
    entry.r = byte_at(3 * led + 1);
    entry.g = byte_at(3 * led + 2);
    entry.b = byte_at(3 * led + 3);
    out.push_back(entry);
  }
  return out;
}

std::expected<api::dto::ScreenRegion, std::string> parse_scope_screen_region(lua_State* state, int index) noexcept {
  try {
    // The value goes through JSON and is then decoded as a record; a decoding failure gets the
    // "invalid screen region" prefix.
    auto json = value::lua_value_to_json(state, index);
    if (!json) return std::unexpected(std::move(json.error()));
    auto region = record::from_value<api::dto::ScreenRegion>(*json);
    if (!region) return std::unexpected("invalid screen region: " + region.error());
    return std::move(*region);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

// The JSON is moved into the pusher, which pushes it as exactly one Lua value.
lua::Outcome json_response(nlohmann::json value) {
  return lua::results(lua::Pusher([json = std::move(value)](lua_State* inner) noexcept -> int {
    value::push_json(inner, json);
    return 1;
  }));
}

}  // namespace lua_extension
