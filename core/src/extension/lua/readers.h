#pragma once

// The arguments that many `ext` functions share, read from Lua values, and the one way records go
// back to a script. Every reader raises nothing: the parts that may run script code (a field read
// through a metamethod) run under protection and their failures come back as texts.

#include <lua.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/dto/core_config.h"
#include "interface/geometry.h"
#include "plugin/runtime/lua/binding.h"
#include "plugin/runtime/lua/value.h"
#include "record/record.h"

namespace lua_extension {

// Pushes t[name] of the table at `index` for each name, in order, reading through metamethods under
// protection; nothing is pushed on failure.
std::expected<void, std::string> push_fields(lua_State* state, int index, std::span<const char* const> names) noexcept;

// The text of a string or number at `index` (a number in the interpreter's text form); none for any
// other value.
std::optional<std::string> optional_text(lua_State* state, int index);

// The value of a number at `index` that is an integer, a float with an integral value included;
// none otherwise.
std::optional<lua_Integer> integer_at(lua_State* state, int index);

// None stays none; a text is trimmed of Unicode white space and is none when nothing is left.
std::optional<std::string> normalize_optional_string(std::optional<std::string> text);

// The scope an operation addresses: a device port, optionally an output and a segment of it.
struct ExtensionScopeRef {
  std::string port;
  std::optional<std::string> output_id;
  std::optional<std::string> segment_id;
  bool operator==(const ExtensionScopeRef&) const = default;

  // From a scope table: "port" (a string or number), "output_id" else "outputId", "segment_id"
  // else "segmentId", ids normalised; a segment without an output is refused.
  static std::expected<ExtensionScopeRef, std::string> from_lua_table(lua_State* state, int index) noexcept;
  // From separate arguments of the older functions: ids normalised, nothing checked.
  static ExtensionScopeRef from_legacy(std::string port, std::optional<std::string> output_id,
                                       std::optional<std::string> segment_id);
};

// {width, height, map}: none unless both sizes are integers of at least 1 with at most 2^20 cells
// and map is a table; exactly width × height cells, each a non-negative LED index or -1. Never fails.
std::optional<interface::MatrixMap> parse_matrix_map(lua_State* state, int index) noexcept;

// Whether the options table (nil or absent: none) asks to skip the transition: the first of
// "skip_transition", "skipTransition", "no_transition", "immediate" that is truthy. A failing field
// read: "invalid option '<name>': <error>".
std::expected<bool, std::string> parse_scope_transition_options(lua_State* state, int index) noexcept;

struct LedColorEntry {
  std::uint64_t index = 0;
  std::uint8_t r = 0, g = 0, b = 0;
  bool operator==(const LedColorEntry&) const = default;
};

// {index, r, g, b} read by position; missing or non-integer elements read as 0, an index below 1
// as 0, each colour clamped to 0..255.
LedColorEntry parse_led_color_triplet(lua_State* state, int index) noexcept;

// The LED indices of a sequence (index 1 up to the first nil): the elements that are integers of 0
// or more, in order; every other element is passed over.
std::vector<std::size_t> parse_led_indices(lua_State* state, int index) noexcept;

// An LED colour list: when the first element is a table, one entry per table element (by
// position); otherwise a flat list of red, green, blue bytes for LED 0, 1, ... (a trailing
// incomplete group is ignored), each clamped to 0..255, a missing or non-integer value 0.
std::vector<LedColorEntry> parse_led_colors(lua_State* state, int index) noexcept;

// A screen region from its JSON form: the conversion's error text, or "invalid screen region: "
// and the reader's text.
std::expected<api::dto::ScreenRegion, std::string> parse_scope_screen_region(lua_State* state, int index) noexcept;

// A handle given by a script: a negative integer names the unsigned number with the same bits,
// which no handle table ever hands out.
inline std::uint64_t handle_of(lua::I64 handle) noexcept { return static_cast<std::uint64_t>(handle.value); }

// Bytes handed to a script: a Lua string holding exactly them.
inline lua::Value lua_binary(std::string bytes) { return lua::Value(std::move(bytes)); }

// Lua truth of an argument: nil, false and an argument not passed at all (no stack index) are false.
inline bool truthy(lua_State* state, const lua::Any& value) noexcept {
  return value.index != 0 && lua_toboolean(state, value.index) != 0;
}

// No results for a script, or the failure's text.
inline lua::Outcome done(std::expected<void, std::string> result) {
  if (!result) return std::unexpected(std::move(result).error());
  return lua::results();
}

// A JSON value handed to a script as its Lua form.
lua::Outcome json_response(nlohmann::json value);

// A record handed to a script: its JSON form as on the WebSocket API, then as Lua values; a record
// that cannot be written fails with the writer's text.
template <class T>
lua::Outcome to_lua_response(const T& record) {
  nlohmann::json json;
  try {
    json = record::to_value(record);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  return json_response(std::move(json));
}

}  // namespace lua_extension
