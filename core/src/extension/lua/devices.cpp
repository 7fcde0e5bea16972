// The group "devices": the device list and one device, the stored device file, the manual rescan,
// nicknames, the preferred controller, the conflict warning, controller settings, output layouts,
// devices the extension registers itself, and LED edit previews.

#include <array>
#include <cstdint>
#include <utility>

#include <fmt/format.h>

#include "extension/lua/groups.h"
#include "extension/lua/readers.h"
#include "extension/operations/device_registration.h"
#include "extension/operations/devices.h"
#include "logging/logging.h"
#include "manager/operations/device_records.h"
#include "plugin/runtime/lua/value.h"

namespace lua_extension {

namespace {

using extension_ops::KeyRule;

// Bundles the calling extension's id with its lighting and broadcaster handles. Every function
// that changes device state passes this actor, while the read and preview functions use only the
// lighting handle.
extension_ops::DeviceActor actor_of(const ExtensionApiContext& context) {
  return {context.plugin_id, context.lighting, context.broadcaster};
}

// The argument at `index` as JSON; an absent one is null.
std::expected<nlohmann::json, std::string> argument_json(lua_State* state, int index) noexcept {
  // An index above the stack top means the caller passed fewer arguments. For example,
  // update_device_settings("p") gets null settings rather than an error.
  if (index > lua_gettop(state)) return nlohmann::json(nullptr);
  return value::lua_value_to_json(state, index);
}

// A missing argument counts as false. Otherwise Lua truthiness applies, so only nil and false give
// false, while 0 and "" give true.
bool argument_truthy(lua_State* state, int index) noexcept {
  return index <= lua_gettop(state) && lua_toboolean(state, index) != 0;
}

// ---- reading a registration ----

// Pushes t[i] (through its metamethods, under protection).
std::expected<void, std::string> push_element(lua_State* state, int index, lua_Integer i) noexcept {
  // Reserves room for the copied table and for what the protected call pushes before anything is
  // pushed.
  if (!lua_checkstack(state, 4)) return std::unexpected(std::string("stack overflow"));
  // The table is copied to the top so that the protected call receives it as its only argument, at
  // index 1 of the inner function.
  lua_pushvalue(state, index);
  auto read = [i](lua_State* inner) noexcept -> int {
    // lua_geti goes through __index metamethods, which may raise. Running it under lua::protect
    // turns such a raise into the returned error text.
    lua_geti(inner, 1, i);
    return 1;
  };
  return lua::protect(state, 1, 1, read);
}

// Calls `fn` with the stack index of each element of the sequence at `index`, 1, 2, ... up to the
// first nil, and stops at its first error.
template <class F>
std::expected<void, std::string> each_element(lua_State* state, int index, F&& fn) {
  // Reads by integer key rather than by lua_next, so only the run from 1 up to the first nil
  // counts. For example, {1, 2, nil, 4} yields two elements.
  for (lua_Integer i = 1;; ++i) {
    if (auto pushed = push_element(state, index, i); !pushed) return pushed;
    if (lua_isnil(state, -1)) {
      lua_pop(state, 1);
      return {};
    }
    // fn receives the absolute index of the element, which stays valid while fn pushes more. The
    // element is popped before fn's result is checked, so a failing fn leaves the stack as it was.
    auto handled = fn(lua_gettop(state));
    lua_pop(state, 1);
    if (!handled) return handled;
  }
}

// When integer_at finds no integer, the result is empty. Otherwise values at or below zero become
// 0 before the cast, so -5 gives 0 and 12 stays 12, and the unsigned cast never wraps.
std::optional<std::uint64_t> clamped_integer_at(lua_State* state, int index) {
  const auto value = integer_at(state, index);
  if (!value) return std::nullopt;
  return *value <= 0 ? 0 : static_cast<std::uint64_t>(*value);
}

// The debug form of a value that is neither a string nor a table.
std::string debug_form(lua_State* state, int index) {
  // process_names_at handles nil, strings, numbers and tables before calling this, so only the
  // remaining types reach it. A boolean shows its value, e.g. true gives Boolean(true).
  switch (lua_type(state, index)) {
    case LUA_TBOOLEAN: return fmt::format("Boolean({})", lua_toboolean(state, index) != 0);
    case LUA_TFUNCTION: return "Function";
    case LUA_TUSERDATA:
    case LUA_TLIGHTUSERDATA: return "UserData";
    case LUA_TTHREAD: return "Thread";
    default: return std::string(lua::value_type_name(state, index));
  }
}

std::expected<std::vector<std::string>, std::string> process_names_at(lua_State* state, int index) {
  std::vector<std::string> names;
  const int type = lua_type(state, index);
  // Types at or below LUA_TNIL, that is nil and the none of a missing argument, give an empty list
  // rather than an error.
  if (type <= LUA_TNIL) return names;
  // A single string or number becomes a one-element list, so "a" and {"a"} give the same names.
  if (type == LUA_TSTRING || type == LUA_TNUMBER) {
    auto text = lua::text_value(state, index);
    if (!text) return std::unexpected(std::move(text).error());
    names.push_back(std::move(*text));
    return names;
  }
  // Any other type is refused with its debug form, as in "Expected string or string array, got
  // Boolean(true)".
  if (type != LUA_TTABLE) {
    return std::unexpected(fmt::format("Expected string or string array, got {}", debug_form(state, index)));
  }
  // Each element must convert to text. The first element that does not aborts the whole list with
  // that element's error.
  auto read = each_element(state, index, [&](int element) -> std::expected<void, std::string> {
    auto text = lua::text_value(state, element);
    if (!text) return std::unexpected(std::move(text).error());
    names.push_back(std::move(*text));
    return {};
  });
  if (!read) return std::unexpected(std::move(read).error());
  return names;
}

// Fills the field of `out` that the row names, from the value already pushed at `index`, and the
// row's rule decides how that value is read. Only the IntegerList case can return an error, when
// reading an element fails.
std::expected<void, std::string> read_output_key(lua_State* state, int index,
                                                 const extension_ops::KeyRow<extension_ops::OutputKey>& row,
                                                 extension_ops::OutputValues& out) {
  using extension_ops::OutputKey;
  switch (row.lua) {
    case KeyRule::Text:
      if (auto* slot = text_slot(out, row.field)) *slot = optional_text(state, index);
      break;
    case KeyRule::ClampedInteger: {
      const auto value = clamped_integer_at(state, index);
      // One rule serves three fields, so the row's field picks the target. A field not named here
      // is left untouched.
      if (row.field == OutputKey::LedsCount) out.leds_count = value;
      if (row.field == OutputKey::MinTotalLeds) out.min_total_leds = value;
      if (row.field == OutputKey::MaxTotalLeds) out.max_total_leds = value;
      break;
    }
    case KeyRule::OutputTypeLua:
      // When optional_text yields nothing, output_type keeps its previous value. Otherwise the
      // name is resolved with the row's rule.
      if (auto name = optional_text(state, index)) out.output_type = extension_ops::output_type_by_name(*name, row.lua);
      break;
    case KeyRule::Truthy:
      // An absent key pushes nil, so editable becomes false rather than staying unset.
      out.editable = lua_toboolean(state, index) != 0;
      break;
    case KeyRule::IntegerList: {
      // A non-table leaves allowed_total_leds untouched. Inside a table, elements that integer_at
      // rejects or that are negative are skipped rather than clamped, so {10, -1, 20} gives {10,
      // 20}.
      if (lua_type(state, index) != LUA_TTABLE) break;
      std::vector<std::uint64_t> counts;
      auto read = each_element(state, index, [&](int element) -> std::expected<void, std::string> {
        const auto value = integer_at(state, element);
        if (value && *value >= 0) counts.push_back(static_cast<std::uint64_t>(*value));
        return {};
      });
      if (!read) return read;
      // Assigned only after the whole sequence was read, so a failing element leaves the field as
      // it was.
      out.allowed_total_leds = std::move(counts);
      break;
    }
    case KeyRule::LuaMatrix:
      out.matrix = parse_matrix_map(state, index);
      break;
    default:
      break;
  }
  return {};
}

// Walks OUTPUT_KEYS in order: it pushes each key's value from the table at `index`, hands it to
// read_output_key, and pops it whether or not the read succeeded. The first error ends the walk.
std::expected<extension_ops::OutputValues, std::string> read_output(lua_State* state, int index) {
  extension_ops::OutputValues out;
  for (const auto& row : extension_ops::OUTPUT_KEYS) {
    if (auto pushed = push_fields(state, index, std::array{row.key.data()}); !pushed) {
      return std::unexpected(std::move(pushed).error());
    }
    auto read = read_output_key(state, lua_gettop(state), row, out);
    lua_pop(state, 1);
    if (!read) return std::unexpected(std::move(read).error());
  }
  return out;
}

// Works like read_output_key, but for the device-level keys of a registration. Here RequiredText,
// ProcessesSorted and OutputSequence are the cases that can fail.
std::expected<void, std::string> read_device_key(lua_State* state, int index,
                                                 const extension_ops::KeyRow<extension_ops::DeviceKey>& row,
                                                 extension_ops::RegistrationValues& out) {
  switch (row.lua) {
    // Whatever row carries this rule fills controller_port. A value that lua::text_value cannot
    // convert fails the whole registration.
    case KeyRule::RequiredText: {
      auto text = lua::text_value(state, index);
      if (!text) return std::unexpected(std::move(text).error());
      out.controller_port = std::move(*text);
      break;
    }
    case KeyRule::Text:
      if (auto* slot = text_slot(out, row.field)) *slot = optional_text(state, index);
      break;
    case KeyRule::TrimmedText:
      // The text goes through normalize_optional_string before it is stored.
      if (auto* slot = text_slot(out, row.field)) *slot = normalize_optional_string(optional_text(state, index));
      break;
    case KeyRule::DeviceTypeExact:
      if (auto name = optional_text(state, index)) out.device_type = extension_ops::device_type_by_name(*name, row.lua);
      break;
    case KeyRule::ProcessesSorted: {
      auto names = process_names_at(state, index);
      if (!names) return std::unexpected(std::move(names).error());
      // Names, whether given as one string or as a list, are normalized with the row's rule before
      // storing.
      out.conflicting_processes = extension_ops::normalize_process_names(std::move(*names), row.lua);
      break;
    }
    // A non-table gives no outputs. Inside the table, non-table elements are skipped, each table
    // element is read by read_output and appended in order, and the first failing output ends the
    // registration. This case returns directly.
    case KeyRule::OutputSequence: {
      if (lua_type(state, index) != LUA_TTABLE) break;
      return each_element(state, index, [&](int element) -> std::expected<void, std::string> {
        if (lua_type(state, element) != LUA_TTABLE) return {};
        auto output = read_output(state, element);
        if (!output) return std::unexpected(std::move(output).error());
        out.outputs.push_back(std::move(*output));
        return {};
      });
    }
    default:
      break;
  }
  return {};
}

// Uses the same push, read and pop walk as read_output, over DEVICE_KEYS. Any error stops it and
// discards the values read so far.
std::expected<extension_ops::RegistrationValues, std::string> read_registration(lua_State* state, int index) {
  extension_ops::RegistrationValues values;
  for (const auto& row : extension_ops::DEVICE_KEYS) {
    if (auto pushed = push_fields(state, index, std::array{row.key.data()}); !pushed) {
      return std::unexpected(std::move(pushed).error());
    }
    auto read = read_device_key(state, lua_gettop(state), row, values);
    lua_pop(state, 1);
    if (!read) return std::unexpected(std::move(read).error());
  }
  return values;
}

// ---- the functions ----

lua::Outcome get_devices(lua_State* state) noexcept {
  return to_lua_response(manager::get_devices(*api_context(state).lighting));
}

lua::Outcome get_device_info(lua_State* state, lua::Text port) noexcept {
  // A failed lookup goes back to the caller as the call's error.
  auto device = manager::get_device(*api_context(state).lighting, port.value);
  if (!device) return std::unexpected(std::move(device).error());
  return to_lua_response(*device);
}

lua::Outcome get_device_config(lua_State* state, lua::Text port) noexcept {
  auto reply = extension_ops::get_device_config(*api_context(state).lighting, port.value);
  if (!reply) return std::unexpected(std::move(reply).error());
  return json_response(std::move(*reply));
}

lua::Outcome scan_devices(lua_State* state) noexcept {
  // The scan runs as the calling extension, and nothing is returned to Lua whatever the scan did.
  extension_ops::scan_devices(actor_of(api_context(state)));
  return lua::results();
}

// Borrows the text of an optional argument. The view is valid only while `text` lives, so it is
// used within the same call.
std::optional<std::string_view> view_of(const std::optional<lua::Text>& text) {
  if (!text) return std::nullopt;
  return std::string_view(text->value);
}

lua::Outcome set_device_nickname(lua_State* state, lua::Text port, std::optional<lua::Text> nickname) noexcept {
  auto set = extension_ops::set_device_nickname(actor_of(api_context(state)), port.value, view_of(nickname));
  // Only this setter logs its failure. The result, failed or not, is still handed to done.
  if (!set) logging::warn(LOG_TARGET, "set_device_nickname failed", {{"port", port.value}, {"err", set.error()}});
  return done(std::move(set));
}

lua::Outcome set_output_nickname(lua_State* state, lua::Text port, lua::Text output_id,
                                 std::optional<lua::Text> nickname) noexcept {
  return done(
      extension_ops::set_output_nickname(actor_of(api_context(state)), port.value, output_id.value, view_of(nickname)));
}

lua::Outcome set_device_controller(lua_State* state, lua::Text port, std::optional<lua::Text> controller_id) noexcept {
  std::optional<std::string> id;
  // An omitted id is passed on as nullopt.
  if (controller_id) id = std::move(controller_id->value);
  return done(extension_ops::set_device_controller(actor_of(api_context(state)), port.value, std::move(id)));
}

lua::Outcome set_device_conflict_warning_ignored(lua_State* state, lua::Text port) noexcept {
  // The flag is read from argument 2 by truthiness, so omitting it passes false.
  return done(extension_ops::set_device_conflict_warning_ignored(actor_of(api_context(state)), port.value,
                                                                 argument_truthy(state, 2)));
}

lua::Outcome update_device_settings(lua_State* state, lua::Text port) noexcept {
  // Settings are taken as JSON from argument 2, so any Lua value passes this point, and an omitted
  // one becomes null.
  auto settings = argument_json(state, 2);
  if (!settings) return std::unexpected(std::move(settings).error());
  return done(extension_ops::update_device_settings(actor_of(api_context(state)), port.value, *settings));
}

lua::Outcome set_output_leds_count(lua_State* state, lua::Text controller_port, lua::Text output_id,
                                   lua::I64 leds_count) noexcept {
  // Negative counts clamp to 0 before the cast, and nullopt is passed for the matrix.
  const std::uint64_t count = leds_count.value <= 0 ? 0 : static_cast<std::uint64_t>(leds_count.value);
  return done(extension_ops::update_output(actor_of(api_context(state)), controller_port.value, output_id.value, count,
                                           std::nullopt));
}

lua::Outcome update_output(lua_State* state, lua::Text controller_port, lua::Text output_id,
                           lua::Table update) noexcept {
  // Reads leds_count and then matrix from the update table, popping each value after use. A
  // leds_count that integer_at rejects becomes 0, and negatives clamp to 0.
  std::uint64_t count = 0;
  std::optional<interface::MatrixMap> matrix;
  if (auto pushed = push_fields(state, update.index, std::array{"leds_count"}); !pushed) {
    return std::unexpected(std::move(pushed).error());
  }
  count = clamped_integer_at(state, -1).value_or(0);
  lua_pop(state, 1);
  if (auto pushed = push_fields(state, update.index, std::array{"matrix"}); !pushed) {
    return std::unexpected(std::move(pushed).error());
  }
  // Index -1 is the matrix value, because the leds_count value was already popped.
  matrix = parse_matrix_map(state, -1);
  lua_pop(state, 1);
  return done(extension_ops::update_output(actor_of(api_context(state)), controller_port.value, output_id.value, count,
                                           std::move(matrix)));
}

lua::Outcome set_output_segments(lua_State* state, lua::Text port, lua::Text output_id) noexcept {
  // Segments come as JSON from argument 3, the one after the port and the output id.
  auto segments = argument_json(state, 3);
  if (!segments) return std::unexpected(std::move(segments).error());
  return done(extension_ops::set_output_segments(actor_of(api_context(state)), port.value, output_id.value, *segments));
}

lua::Outcome register_device(lua_State* state, lua::Table registration) noexcept {
  const auto& context = api_context(state);
  // The registration table is read completely first, so a malformed entry fails before
  // register_device is called.
  auto values = read_registration(state, registration.index);
  if (!values) return std::unexpected(std::move(values).error());
  // The device is registered with the Lua binding, the extension's frame sender and the Warn
  // nickname policy. The assigned port is the single value returned to Lua.
  auto port = extension_ops::register_device(actor_of(context), std::move(*values), extension_ops::Binding::Lua,
                                             context.frame_tx, extension_ops::NicknameRefusal::Warn);
  if (!port) return std::unexpected(std::move(port).error());
  return lua::results(std::move(*port));
}

lua::Outcome remove_extension_device(lua_State* state, lua::Text controller_port) noexcept {
  return done(extension_ops::remove_extension_device(actor_of(api_context(state)), controller_port.value));
}

// Moves the three texts out, leaving the arguments empty. Each call path uses it at most once, as
// the last use of those arguments.
extension_ops::PreviewTarget preview_target(lua::Text& port, lua::Text& output_id, lua::Text& session_id) {
  return {std::move(port.value), std::move(output_id.value), std::move(session_id.value)};
}

lua::Outcome begin_led_edit_preview(lua_State* state, lua::Text port, lua::Text output_id,
                                    lua::Text session_id) noexcept {
  return done(extension_ops::begin_led_edit_preview(*api_context(state).lighting,
                                                    preview_target(port, output_id, session_id)));
}

lua::Outcome update_led_edit_preview(lua_State* state, lua::Text port, lua::Text output_id, lua::Text session_id,
                                     std::optional<lua::I64> offset) noexcept {
  // An omitted offset is 0. A negative one is refused before any other argument is read.
  const std::int64_t first = offset ? offset->value : 0;
  if (first < 0) return std::unexpected(std::string("offset must be non-negative"));
  // The offset is judged before the colours are converted.
  if (static_cast<std::uint64_t>(first) > extension_ops::MAX_PREVIEW_OFFSET) {
    // Above MAX_PREVIEW_OFFSET the operation receives a null colour pointer, and argument 5 is
    // never converted, even if it is malformed.
    return done(extension_ops::update_led_edit_preview(*api_context(state).lighting,
                                                       preview_target(port, output_id, session_id),
                                                       static_cast<std::uint64_t>(first), nullptr));
  }
  // Colours come from argument 5, after port, output, session and offset. The pointer passed below
  // stays valid because `colors` lives until the return.
  auto colors = argument_json(state, 5);
  if (!colors) return std::unexpected(std::move(colors).error());
  return done(extension_ops::update_led_edit_preview(*api_context(state).lighting,
                                                     preview_target(port, output_id, session_id),
                                                     static_cast<std::uint64_t>(first), &*colors));
}

lua::Outcome keepalive_led_edit_preview(lua_State* state, lua::Text port, lua::Text output_id,
                                        lua::Text session_id) noexcept {
  return done(extension_ops::keepalive_led_edit_preview(*api_context(state).lighting,
                                                        preview_target(port, output_id, session_id)));
}

lua::Outcome end_led_edit_preview(lua_State* state, lua::Text port, lua::Text output_id,
                                  lua::Text session_id) noexcept {
  return done(extension_ops::end_led_edit_preview(*api_context(state).lighting,
                                                  preview_target(port, output_id, session_id)));
}

}  // namespace

std::expected<void, std::string> register_devices(const Installer& ext) {
  return ext.functions({
      {"get_devices", lua::function<&get_devices>()},
      {"get_device_info", lua::function<&get_device_info>()},
      {"get_device_config", lua::function<&get_device_config>()},
      {"scan_devices", lua::function<&scan_devices>()},
      {"set_device_nickname", lua::function<&set_device_nickname>()},
      {"set_output_nickname", lua::function<&set_output_nickname>()},
      {"set_device_controller", lua::function<&set_device_controller>()},
      {"set_device_conflict_warning_ignored", lua::function<&set_device_conflict_warning_ignored>()},
      {"update_device_settings", lua::function<&update_device_settings>()},
      {"set_output_leds_count", lua::function<&set_output_leds_count>()},
      {"update_output", lua::function<&update_output>()},
      {"set_output_segments", lua::function<&set_output_segments>()},
      {"register_device", lua::function<&register_device>()},
      {"remove_extension_device", lua::function<&remove_extension_device>()},
      {"begin_led_edit_preview", lua::function<&begin_led_edit_preview>()},
      {"update_led_edit_preview", lua::function<&update_led_edit_preview>()},
      {"keepalive_led_edit_preview", lua::function<&keepalive_led_edit_preview>()},
      {"end_led_edit_preview", lua::function<&end_led_edit_preview>()},
  });
}

}  // namespace lua_extension
