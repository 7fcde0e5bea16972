// The group "scopes": effect selection and tuning, power, brightness, layout flips, screen and
// audio sources of a scope, and linked control. Each function reads its arguments by the Lua
// binding's rules, takes its route from the table of extension changes (linked control read once)
// and leaves the change and what follows it to the binding-neutral operations.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "extension/lua/groups.h"
#include "extension/lua/readers.h"
#include "extension/operations/scope_changes.h"
#include "manager/operations/device_records.h"
#include "plugin/runtime/lua/value.h"
#include "resource/audio/processing.h"

namespace lua_extension {

namespace scopes {

using extension_ops::ChangeOp;
using extension_ops::Route;
using extension_ops::RoutedScope;

// A brightness argument: a whole number 0 to 255 (a number above -1 and below 256 loses its
// fraction).
struct Brightness {
  // Always 0 to 255 once convert has accepted it, but kept in the width the binding's unsigned
  // conversion produced.
  std::uint64_t value;
};

// Any number the binding's unsigned 64-bit conversion accepts is taken, and that conversion's own
// error text is passed through unchanged. Only the upper bound is added here: 255 gives
// Brightness{255}, while 300 fails with the binding's "u8", "out of range" cause for this stack
// index.
std::expected<Brightness, std::string> convert(lua_State* state, int index, std::type_identity<Brightness>) {
  auto wide = lua::convert(state, index, std::type_identity<lua::U64>{});
  if (!wide) return std::unexpected(std::move(wide.error()));
  if (wide->value > 255) return std::unexpected(lua::conversion_cause(state, index, "u8", "out of range"));
  return Brightness{wide->value};
}

namespace {

// A fresh sink is built for every call from the API context's lighting and broadcaster, tagged as
// coming from the Lua binding, so that what follows a change is attributed to Lua.
extension_ops::ChangeSink sink(lua_State* state) {
  const auto& context = api_context(state);
  return {context.lighting, context.broadcaster, extension_ops::Binding::Lua, nullptr};
}

// The route of the operation with linked control as it is now.
Route route_now(lua_State* state, ChangeOp op) {
  // Callers compute the route once and hand the same value to the operation, so the decision
  // whether to read the scope and the operation itself see the same linked-control flag.
  return extension_ops::route(op, extension_ops::Binding::Lua, api_context(state).lighting->is_linked_control());
}

std::expected<extension_ops::ScopeRef, std::string> scope_from_table(lua_State* state, int index) {
  // Errors of the shared reader, such as a segment given without an output, come back unchanged as
  // the script's error.
  auto scope = ExtensionScopeRef::from_lua_table(state, index);
  if (!scope) return std::unexpected(std::move(scope.error()));
  return extension_ops::ScopeRef{std::move(scope->port), std::move(scope->output_id), std::move(scope->segment_id)};
}

extension_ops::ScopeRef scope_from_legacy(std::string port, std::optional<std::string> output_id) {
  // The older functions never address a segment, so the segment is none whichever way the ids were
  // normalised.
  auto scope = ExtensionScopeRef::from_legacy(std::move(port), std::move(output_id), std::nullopt);
  return {std::move(scope.port), std::move(scope.output_id), std::nullopt};
}

// An argument that was not passed at all has no stack index (0); it reads as nil.
bool absent_or_nil(lua_State* state, const lua::Any& value) {
  // lua_type gives LUA_TNONE (-1) for an index past the top and LUA_TNIL (0) for nil, so this
  // single comparison covers both.
  return value.index == 0 || lua_type(state, value.index) <= LUA_TNIL;
}

// A Lua value as JSON (nil as null).
std::expected<nlohmann::json, std::string> to_json(lua_State* state, const lua::Any& value) {
  // An argument that was not passed converts to JSON null without the stack being touched.
  if (value.index == 0) return nlohmann::json(nullptr);
  return value::lua_value_to_json(state, value.index);
}

// A Lua value as JSON; nil is none.
std::expected<std::optional<nlohmann::json>, std::string> optional_json(lua_State* state, const lua::Any& value) {
  // Unlike to_json, nil gives an empty optional here rather than JSON null, so the operation can
  // tell that no params were given.
  if (absent_or_nil(state, value)) return std::optional<nlohmann::json>();
  auto json = to_json(state, value);
  if (!json) return std::unexpected(std::move(json.error()));
  return std::optional<nlohmann::json>(std::move(*json));
}

// A screen region argument, as the shared reader reads it.
std::expected<api::dto::ScreenRegion, std::string> region_argument(lua_State* state, const lua::Any& value) {
  // When no region was passed, the DTO's own conversion from JSON null decides whether that is
  // accepted, and a refusal gets the same prefix the shared reader uses.
  if (value.index != 0) return parse_scope_screen_region(state, value.index);
  auto region = record::from_value<api::dto::ScreenRegion>(nlohmann::json(nullptr));
  if (!region) return std::unexpected("invalid screen region: " + region.error());
  return std::move(*region);
}

// An index argument that may not be negative: "<name> must be >= 0".
std::expected<std::optional<std::uint64_t>, std::string> index_argument(const std::optional<lua::I64>& index,
                                                                         std::string_view name) {
  // Example: none stays none, -1 fails with "screen_index must be >= 0", and 3 becomes 3.
  if (!index) return std::optional<std::uint64_t>();
  if (index->value < 0) return std::unexpected(std::string(name) + " must be >= 0");
  return std::optional<std::uint64_t>(static_cast<std::uint64_t>(index->value));
}

}  // namespace

// The shape of every Lua scope change: the scope table read when the route reads it (its error
// raised before anything happens), then the operation, which changes, saves and announces.
template <class Op>
lua::Outcome with_persisted_scope_change(lua_State* state, const lua::Table& table, const Route& route, Op&& op) {
  // Stays default-constructed when the route does not read the scope, so an unreadable scope table
  // is no error on such a route.
  RoutedScope scope;
  if (route.reads_scope) {
    auto read = scope_from_table(state, table.index);
    if (!read) return std::unexpected(std::move(read.error()));
    scope = std::move(*read);
  }
  // done turns success into no results and a failure into its text.
  return done(op(scope));
}

namespace {

// ---- reads ---------------------------------------------------------------------------------------

template <auto Reader>
lua::Outcome scope_query(lua_State* state, lua::Table table) {
  // A query always reads the scope table, since there is no route to consult. The reader gets
  // port, output and segment as separate arguments, and its record goes back through the shared
  // JSON form.
  auto scope = scope_from_table(state, table.index);
  if (!scope) return std::unexpected(std::move(scope.error()));
  auto record = Reader(*api_context(state).lighting, scope->port, scope->output_id, scope->segment_id);
  if (!record) return std::unexpected(std::move(record.error()));
  return to_lua_response(*record);
}

lua::Outcome get_linked_control(lua_State* state) {
  // The reply is built from the lighting state alone and returned as its Lua form.
  return json_response(extension_ops::linked_control_reply(*api_context(state).lighting));
}

// ---- linked control --------------------------------------------------------------------------------

lua::Outcome set_linked_control(lua_State* state, lua::Any enabled, std::optional<lua::Table> source) {
  // Without a source table the default LinkedSource is passed; with one, the scope table's errors
  // are raised before anything changes.
  extension_ops::LinkedSource from;
  if (source) {
    auto scope = scope_from_table(state, source->index);
    if (!scope) return std::unexpected(std::move(scope.error()));
    from = {std::move(scope->port), std::move(scope->output_id), std::move(scope->segment_id)};
  }
  // An enabled argument that was not passed counts as false.
  return json_response(extension_ops::set_linked_control(sink(state), truthy(state, enabled), from));
}

// ---- power and layout ----------------------------------------------------------------------------

lua::Outcome set_all_devices_power(lua_State* state, lua::Any off) {
  // The operation's result is wrapped as JSON before being handed back.
  return json_response(nlohmann::json(extension_ops::set_all_devices_power(sink(state), truthy(state, off))));
}

lua::Outcome flip_scope_layout(lua_State* state, lua::Table table, lua::Text axis) {
  // Unlike most changes, the scope is read whether or not the route reads it. Its error comes
  // before the axis check, so a bad table wins over a bad axis.
  const auto route = route_now(state, ChangeOp::FlipScopeLayout);
  auto scope = scope_from_table(state, table.index);
  if (!scope) return std::unexpected(std::move(scope.error()));
  if (axis.value != "vertical" && axis.value != "horizontal") {
    return std::unexpected("invalid axis: " + axis.value);
  }
  // "vertical" maps to true and "horizontal" to false; nothing else gets this far.
  return done(extension_ops::flip_layout(sink(state), route, *scope, axis.value == "vertical"));
}

lua::Outcome set_scope_power(lua_State* state, lua::Table table, lua::Any off,
                             std::optional<lua::Table>) {
  // The options parameter is unnamed, so it is read at its stack position: table is 1, off is 2,
  // options is 3. An invalid option is raised before the route or the scope is looked at.
  auto skip = parse_scope_transition_options(state, 3);
  if (!skip) return std::unexpected(std::move(skip.error()));
  const auto route = route_now(state, ChangeOp::SetScopePower);
  // Read outside the lambda so that an absent argument is settled before the scope is read.
  const bool is_off = truthy(state, off);
  return with_persisted_scope_change(state, table, route, [&](const RoutedScope& scope) {
    return extension_ops::set_scope_power(sink(state), route, *scope, is_off, *skip);
  });
}

lua::Outcome set_scope_brightness(lua_State* state, lua::Table table, Brightness brightness) {
  const auto route = route_now(state, ChangeOp::SetScopeBrightness);
  return with_persisted_scope_change(state, table, route, [&](const RoutedScope& scope) {
    return extension_ops::set_brightness(sink(state), route, scope, brightness.value);
  });
}

lua::Outcome set_brightness(lua_State* state, lua::Text port, Brightness brightness) {
  const auto route = route_now(state, ChangeOp::SetBrightness);
  RoutedScope scope;
  // The port is converted only when the route will use it; otherwise the operation gets a default
  // scope.
  if (route.reads_scope) scope = scope_from_legacy(std::move(port.value), std::nullopt);
  return done(extension_ops::set_brightness(sink(state), route, scope, brightness.value));
}

// ---- sources -------------------------------------------------------------------------------------

template <ChangeOp op, auto Change>
lua::Outcome set_scope_index(lua_State* state, lua::Table table, std::optional<lua::I64> index,
                             const char* name) {
  // A negative index fails before the route is computed or the scope table is read.
  auto checked = index_argument(index, name);
  if (!checked) return std::unexpected(std::move(checked.error()));
  const auto route = route_now(state, op);
  return with_persisted_scope_change(
      state, table, route, [&](const RoutedScope& scope) { return Change(sink(state), route, scope, *checked); });
}

lua::Outcome set_scope_screen_index(lua_State* state, lua::Table table, std::optional<lua::I64> index) {
  // The name given here is what appears in the "must be >= 0" error text.
  return set_scope_index<ChangeOp::SetScopeScreenIndex, &extension_ops::set_screen_index>(state, table, index,
                                                                                          "screen_index");
}

lua::Outcome set_scope_audio_device_index(lua_State* state, lua::Table table, std::optional<lua::I64> index) {
  return set_scope_index<ChangeOp::SetScopeAudioDeviceIndex, &extension_ops::set_audio_device_index>(
      state, table, index, "audio_device_index");
}

lua::Outcome set_scope_screen_region(lua_State* state, lua::Table table, lua::Any region) {
  // The region is converted before the route, so a bad region is reported even when the scope
  // table is bad too.
  auto parsed = region_argument(state, region);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  const auto route = route_now(state, ChangeOp::SetScopeScreenRegion);
  return with_persisted_scope_change(state, table, route, [&](const RoutedScope& scope) {
    return extension_ops::set_screen_region(sink(state), route, scope, *parsed);
  });
}

lua::Outcome set_scope_audio_processing_settings(lua_State* state, lua::Table table, lua::Any settings) {
  // While audio settings are locked, the lock's text is the result and no argument is read.
  if (auto unlocked = extension_ops::audio_settings_unlocked(); !unlocked) return done(std::move(unlocked));
  // An absent settings argument becomes JSON null, so the record conversion, not this code,
  // decides whether that is valid.
  auto json = to_json(state, settings);
  if (!json) return std::unexpected(std::move(json.error()));
  auto parsed = record::from_value<processing::AudioProcessingSettings>(*json);
  if (!parsed) return std::unexpected("invalid audio settings: " + parsed.error());
  const auto route = route_now(state, ChangeOp::SetScopeAudioProcessingSettings);
  return with_persisted_scope_change(state, table, route, [&](const RoutedScope& scope) {
    return extension_ops::set_audio_processing_settings(sink(state), route, scope, *parsed);
  });
}

lua::Outcome reset_scope_audio_processing_settings(lua_State* state, lua::Table table) {
  if (auto unlocked = extension_ops::audio_settings_unlocked(); !unlocked) return done(std::move(unlocked));
  const auto route = route_now(state, ChangeOp::ResetScopeAudioProcessingSettings);
  return with_persisted_scope_change(state, table, route, [&](const RoutedScope& scope) {
    return extension_ops::reset_audio_processing_settings(sink(state), route, scope);
  });
}

// ---- effects -------------------------------------------------------------------------------------

// Steps 2 to 4 of a selection, after the scope and the options are read: the params converted and
// checked, the switch, the merge, the persisting.
lua::Outcome select_effect(lua_State* state, ChangeOp op, const extension_ops::ScopeRef& scope,
                           std::optional<std::string> effect_id, const lua::Any& params, bool skip) {
  // Nil params become none here; the route is computed only after the params converted.
  auto json = optional_json(state, params);
  if (!json) return std::unexpected(std::move(json.error()));
  const auto route = route_now(state, op);
  return done(extension_ops::set_scope_effect(sink(state), route, scope, effect_id, *json, skip));
}

lua::Outcome set_scope_effect(lua_State* state, lua::Table table, std::optional<lua::Text> effect_id, lua::Any params,
                              std::optional<lua::Table>) {
  // Unlike with_persisted_scope_change, the scope is always read, and it is read before the
  // options table at stack position 4 (table 1, effect_id 2, params 3).
  auto scope = scope_from_table(state, table.index);
  if (!scope) return std::unexpected(std::move(scope.error()));
  auto skip = parse_scope_transition_options(state, 4);
  if (!skip) return std::unexpected(std::move(skip.error()));
  std::optional<std::string> effect;
  // A nil effect id reaches the operation as none; set_effect, by contrast, always has one.
  if (effect_id) effect = std::move(effect_id->value);
  return select_effect(state, ChangeOp::SetScopeEffect, *scope, std::move(effect), params, *skip);
}

lua::Outcome set_effect(lua_State* state, lua::Text port, std::optional<lua::Text> output_id, lua::Text effect_id,
                        lua::Any params, std::optional<lua::Table>) {
  // Options sit at stack position 5 (port 1, output_id 2, effect_id 3, params 4) and are read
  // before anything else.
  auto skip = parse_scope_transition_options(state, 5);
  if (!skip) return std::unexpected(std::move(skip.error()));
  std::optional<std::string> output;
  if (output_id) output = std::move(output_id->value);
  // A legacy scope has port and optional output and never a segment.
  return select_effect(state, ChangeOp::SetEffect, scope_from_legacy(std::move(port.value), std::move(output)),
                       std::move(effect_id.value), params, *skip);
}

// The params of the scope's effect, or of the root's while linked control is on.
lua::Outcome update_params(lua_State* state, const Route& route, const RoutedScope& scope, const lua::Any& params) {
  // Here an absent argument becomes JSON null rather than none, so the update always carries a
  // value.
  auto json = to_json(state, params);
  if (!json) return std::unexpected(std::move(json.error()));
  return done(extension_ops::update_effect_params(sink(state), route, scope, *json));
}

lua::Outcome update_scope_effect_params(lua_State* state, lua::Table table, lua::Any params) {
  // The same shape as with_persisted_scope_change, with the params update as its body.
  const auto route = route_now(state, ChangeOp::UpdateScopeEffectParams);
  RoutedScope scope;
  if (route.reads_scope) {
    auto read = scope_from_table(state, table.index);
    if (!read) return std::unexpected(std::move(read.error()));
    scope = std::move(*read);
  }
  return update_params(state, route, scope, params);
}

lua::Outcome update_effect_params(lua_State* state, lua::Text port, lua::Any params) {
  const auto route = route_now(state, ChangeOp::UpdateEffectParams);
  RoutedScope scope;
  // Only a port is given, so the scope has neither output nor segment.
  if (route.reads_scope) scope = scope_from_legacy(std::move(port.value), std::nullopt);
  return update_params(state, route, scope, params);
}

lua::Outcome reset_scope_effect_params(lua_State* state, lua::Table table) {
  // A reset takes no argument beyond the scope, which is read only if the route reads it.
  const auto route = route_now(state, ChangeOp::ResetScopeEffectParams);
  return with_persisted_scope_change(state, table, route, [&](const RoutedScope& scope) {
    return extension_ops::reset_effect_params(sink(state), route, scope);
  });
}

lua::Outcome set_scope_mode_paused(lua_State* state, lua::Table table, lua::Any paused) {
  const auto route = route_now(state, ChangeOp::SetScopeModePaused);
  // Truth is read before the scope, so an absent argument means false.
  const bool pause = truthy(state, paused);
  return with_persisted_scope_change(state, table, route, [&](const RoutedScope& scope) {
    return extension_ops::set_mode_paused(sink(state), route, scope, pause);
  });
}

}  // namespace

std::expected<void, std::string> register_group(const Installer& ext) {
  // get_scope_audio_device_state and get_scope_audio_device_index are bound to the same reader, so
  // both names return the same record.
  return ext.functions({
      {"get_scope_screen_state", lua::function<&scope_query<&manager::get_scope_screen_state>>()},
      {"get_scope_audio_device_state", lua::function<&scope_query<&manager::get_scope_audio_device_index>>()},
      {"get_scope_audio_device_index", lua::function<&scope_query<&manager::get_scope_audio_device_index>>()},
      {"get_scope_audio_processing_settings",
       lua::function<&scope_query<&manager::get_scope_audio_processing_settings>>()},
      {"get_linked_control", lua::function<&get_linked_control>()},
      {"set_linked_control", lua::function<&set_linked_control>()},
      {"set_all_devices_power", lua::function<&set_all_devices_power>()},
      {"flip_scope_layout", lua::function<&flip_scope_layout>()},
      {"set_scope_screen_index", lua::function<&set_scope_screen_index>()},
      {"set_scope_screen_region", lua::function<&set_scope_screen_region>()},
      {"set_scope_audio_device_index", lua::function<&set_scope_audio_device_index>()},
      {"set_scope_audio_processing_settings", lua::function<&set_scope_audio_processing_settings>()},
      {"reset_scope_audio_processing_settings", lua::function<&reset_scope_audio_processing_settings>()},
      {"set_scope_effect", lua::function<&set_scope_effect>()},
      {"update_scope_effect_params", lua::function<&update_scope_effect_params>()},
      {"update_effect_params", lua::function<&update_effect_params>()},
      {"reset_scope_effect_params", lua::function<&reset_scope_effect_params>()},
      {"set_scope_mode_paused", lua::function<&set_scope_mode_paused>()},
      {"set_scope_power", lua::function<&set_scope_power>()},
      {"set_scope_brightness", lua::function<&set_scope_brightness>()},
      {"set_brightness", lua::function<&set_brightness>()},
      {"set_effect", lua::function<&set_effect>()},
  });
}

}  // namespace scopes

// The only entry point of this group; it forwards to the group's own registration.
std::expected<void, std::string> register_scopes(const Installer& ext) { return scopes::register_group(ext); }

}  // namespace lua_extension
