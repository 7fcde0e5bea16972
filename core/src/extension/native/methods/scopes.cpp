// The scope methods of native extensions: effect selection and tuning, power, brightness, layout
// flips, screen and audio sources, and linked control. Each reads its arguments by the native
// binding's rules (the scope object first), takes its route from the table of extension changes
// and leaves the change and what follows it to the binding-neutral operations. No permission is
// needed.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "extension/native/dispatch/args.h"
#include "extension/native/dispatch/scope.h"
#include "extension/native/host.h"
#include "extension/native/methods/areas.h"
#include "extension/operations/scope_changes.h"
#include "manager/operations/device_records.h"
#include "record/record.h"

namespace plugin::extension::native::methods {

namespace {

using extension_ops::ChangeOp;
using extension_ops::Status;
using nlohmann::json;

// Bundles lighting, broadcaster, the Native binding tag and the shortcuts into the sink the
// operations report through; a new one is built for each call.
extension_ops::ChangeSink sink(const NativeExtensionHost& host) {
  return {host.lighting, host.broadcaster, extension_ops::Binding::Native, host.shortcuts};
}

// The route is computed at call time from the operation, the Native binding and whether linked
// control is on right now, so toggling linked control changes the route of the very next call.
extension_ops::Route route_now(const NativeExtensionHost& host, ChangeOp op) {
  return extension_ops::route(op, extension_ops::Binding::Native, host.lighting->is_linked_control());
}

// Maps a Status to a method reply: its error text unchanged, success as JSON null.
MethodResult reply(Status status) {
  if (!status) return std::unexpected(std::move(status.error()));
  return nullptr;
}

// The off flag of the power methods: "is_off" when present, else "off"; a boolean.
std::expected<bool, std::string> off_flag(const json& args) {
  // When "is_off" is present it is used even if not a boolean, so {"is_off":1,"off":true} fails
  // rather than using "off".
  const json* value = args::first_member(args, {"is_off", "off"});
  // The same "missing is_off" text is replied when the key exists with a non-boolean value.
  if (value == nullptr || !value->is_boolean()) return std::unexpected(std::string("missing is_off"));
  return value->get<bool>();
}

// ---- reads ---------------------------------------------------------------------------------------

template <auto Reader>
MethodResult scope_query(NativeExtensionHost& host, const json& args) {
  // Reader is a manager function fixed at compile time; the scope's port, output id and segment id
  // go to it as read, and its record is converted to JSON for the reply.
  auto scope = scope_from_json(args);
  if (!scope) return std::unexpected(std::move(scope.error()));
  auto record = Reader(*host.lighting, scope->port, scope->output_id, scope->segment_id);
  if (!record) return std::unexpected(std::move(record.error()));
  return record::to_value(*record);
}

MethodResult get_linked_control(NativeExtensionHost& host, const json&) {
  // The argument object is ignored.
  return extension_ops::linked_control_reply(*host.lighting);
}

// ---- linked control --------------------------------------------------------------------------------

MethodResult set_linked_control(NativeExtensionHost& host, const json& args) {
  // "enabled" must be a boolean and is checked before any source field is read.
  auto enabled = args::bool_field(args, "enabled");
  if (!enabled) return std::unexpected(std::move(enabled.error()));
  // The source ids come from a nested "source" or "source_scope" member, "source" first; without
  // either, they are read from the argument object itself.
  const json* source = args::first_member(args, {"source", "source_scope"});
  if (source == nullptr) source = &args;
  // The port accepts three spellings, tried as "source_port", "sourcePort", then "port"; every
  // part of the source is optional.
  extension_ops::LinkedSource from{args::optional_string_any(*source, {"source_port", "sourcePort", "port"}),
                                   args::optional_string_any(*source, {"output_id", "outputId"}),
                                   args::optional_string_any(*source, {"segment_id", "segmentId"})};
  // The check runs whether enabling or disabling: {"segment_id":"s"} fails, while
  // {"output_id":"o"} alone or no source at all passes.
  if (from.segment_id && !from.output_id) return std::unexpected(std::string("segment_id requires output_id"));
  // No route is taken here: linked control is changed through the sink only, and the operation's
  // result is the reply.
  return extension_ops::set_linked_control(sink(host), *enabled, from);
}

// ---- effects -------------------------------------------------------------------------------------

MethodResult set_scope_effect(NativeExtensionHost& host, const json& args) {
  auto scope = scope_from_json(args);
  // As in every scope method, a bad scope is replied before any other argument is read.
  if (!scope) return std::unexpected(std::move(scope.error()));
  std::optional<std::string> effect_id;
  // A non-string effect value counts as absent rather than as an error, leaving effect_id empty.
  if (const json* value = args::first_member(args, {"effect_id", "effectId", "effect"}); value && value->is_string()) {
    effect_id = value->get<std::string>();
  }
  std::optional<json> params;
  // "params" is copied whatever it holds, JSON null included, so a null params differs from an
  // absent one, which leaves the optional empty.
  if (const json* value = args::member(args, "params")) params = *value;
  const bool skip = transition_options(args).skip_transition;
  return reply(extension_ops::set_scope_effect(sink(host), route_now(host, ChangeOp::SetScopeEffect),
                                               scope->to_scope_ref(), effect_id, params, skip));
}

MethodResult update_scope_effect_params(NativeExtensionHost& host, const json& args) {
  auto scope = scope_from_json(args);
  if (!scope) return std::unexpected(std::move(scope.error()));
  const json* params = args::member(args, "params");
  // Only presence is checked here; any JSON type is handed to update_effect_params.
  if (params == nullptr) return std::unexpected(std::string("missing params"));
  return reply(extension_ops::update_effect_params(sink(host), route_now(host, ChangeOp::UpdateScopeEffectParams),
                                                   scope->to_scope_ref(), *params));
}

MethodResult reset_scope_effect_params(NativeExtensionHost& host, const json& args) {
  auto scope = scope_from_json(args);
  if (!scope) return std::unexpected(std::move(scope.error()));
  // Takes only the scope; no other argument is read.
  return reply(extension_ops::reset_effect_params(sink(host), route_now(host, ChangeOp::ResetScopeEffectParams),
                                                  scope->to_scope_ref()));
}

MethodResult set_scope_mode_paused(NativeExtensionHost& host, const json& args) {
  auto scope = scope_from_json(args);
  if (!scope) return std::unexpected(std::move(scope.error()));
  // "paused" must be a JSON boolean.
  auto paused = args::bool_field(args, "paused");
  if (!paused) return std::unexpected(std::move(paused.error()));
  return reply(extension_ops::set_mode_paused(sink(host), route_now(host, ChangeOp::SetScopeModePaused),
                                              scope->to_scope_ref(), *paused));
}

// ---- power, brightness, layout -------------------------------------------------------------------

MethodResult set_scope_power(NativeExtensionHost& host, const json& args) {
  auto scope = scope_from_json(args);
  if (!scope) return std::unexpected(std::move(scope.error()));
  auto off = off_flag(args);
  if (!off) return std::unexpected(std::move(off.error()));
  // The skip flag comes from transition_options, as in set_scope_effect.
  const bool skip = transition_options(args).skip_transition;
  return reply(extension_ops::set_scope_power(sink(host), route_now(host, ChangeOp::SetScopePower),
                                              scope->to_scope_ref(), *off, skip));
}

MethodResult set_all_devices_power(NativeExtensionHost& host, const json& args) {
  auto off = off_flag(args);
  if (!off) return std::unexpected(std::move(off.error()));
  // No scope and no route: the change covers every device, and the reply is an object whose
  // "affected_ports" holds the operation's result.
  return json{{"affected_ports", extension_ops::set_all_devices_power(sink(host), *off)}};
}

MethodResult set_scope_brightness(NativeExtensionHost& host, const json& args) {
  auto scope = scope_from_json(args);
  if (!scope) return std::unexpected(std::move(scope.error()));
  // Read through usize_field; this method applies no bound of its own, so the value goes to
  // set_brightness as read.
  auto brightness = args::usize_field(args, "brightness");
  if (!brightness) return std::unexpected(std::move(brightness.error()));
  return reply(extension_ops::set_brightness(sink(host), route_now(host, ChangeOp::SetScopeBrightness),
                                             scope->to_scope_ref(), *brightness));
}

MethodResult flip_scope_layout(NativeExtensionHost& host, const json& args) {
  auto scope = scope_from_json(args);
  if (!scope) return std::unexpected(std::move(scope.error()));
  auto axis = args::string_field(args, "axis");
  if (!axis) return std::unexpected(std::move(axis.error()));
  // The comparison is exact and case-sensitive: "Vertical" fails with "invalid axis: Vertical";
  // the accepted text becomes true for vertical, false for horizontal.
  if (*axis != "vertical" && *axis != "horizontal") return std::unexpected("invalid axis: " + *axis);
  return reply(extension_ops::flip_layout(sink(host), route_now(host, ChangeOp::FlipScopeLayout),
                                          scope->to_scope_ref(), *axis == "vertical"));
}

// ---- sources -------------------------------------------------------------------------------------

MethodResult set_scope_screen_index(NativeExtensionHost& host, const json& args) {
  auto scope = scope_from_json(args);
  if (!scope) return std::unexpected(std::move(scope.error()));
  // A missing index is not an error here; the empty optional is passed to set_screen_index.
  return reply(extension_ops::set_screen_index(sink(host), route_now(host, ChangeOp::SetScopeScreenIndex),
                                               scope->to_scope_ref(),
                                               args::optional_u64_any(args, {"screen_index", "screenIndex"})));
}

MethodResult set_scope_audio_device_index(NativeExtensionHost& host, const json& args) {
  auto scope = scope_from_json(args);
  if (!scope) return std::unexpected(std::move(scope.error()));
  // Same as the screen index: both key spellings are optional, and an empty value is passed on.
  return reply(extension_ops::set_audio_device_index(sink(host), route_now(host, ChangeOp::SetScopeAudioDeviceIndex),
                                                     scope->to_scope_ref(),
                                                     args::optional_u64_any(args, {"audio_device_index", "audioDeviceIndex"})));
}

MethodResult set_scope_screen_region(NativeExtensionHost& host, const json& args) {
  auto scope = scope_from_json(args);
  if (!scope) return std::unexpected(std::move(scope.error()));
  const json* value = args::member(args, "region");
  if (value == nullptr) return std::unexpected(std::string("missing region"));
  // The region must parse as a ScreenRegion; the parse error is replied after the "invalid region:
  // " prefix.
  auto region = record::from_value<api::dto::ScreenRegion>(*value);
  if (!region) return std::unexpected("invalid region: " + region.error());
  return reply(extension_ops::set_screen_region(sink(host), route_now(host, ChangeOp::SetScopeScreenRegion),
                                                scope->to_scope_ref(), *region));
}

MethodResult set_scope_audio_processing_settings(NativeExtensionHost& host, const json& args) {
  // The lock is checked before the scope is read, so a locked call fails with the lock's error
  // even when the scope is also invalid.
  if (auto unlocked = extension_ops::audio_settings_unlocked(); !unlocked) return reply(std::move(unlocked));
  auto scope = scope_from_json(args);
  if (!scope) return std::unexpected(std::move(scope.error()));
  const json* value = args::member(args, "settings");
  if (value == nullptr) return std::unexpected(std::string("missing settings"));
  // The settings must parse as AudioProcessingSettings; the parse error is replied after the
  // "invalid audio settings: " prefix.
  auto settings = record::from_value<processing::AudioProcessingSettings>(*value);
  if (!settings) return std::unexpected("invalid audio settings: " + settings.error());
  return reply(extension_ops::set_audio_processing_settings(
      sink(host), route_now(host, ChangeOp::SetScopeAudioProcessingSettings), scope->to_scope_ref(), *settings));
}

MethodResult reset_scope_audio_processing_settings(NativeExtensionHost& host, const json& args) {
  // Same lock check as the setter, again ahead of the scope.
  if (auto unlocked = extension_ops::audio_settings_unlocked(); !unlocked) return reply(std::move(unlocked));
  auto scope = scope_from_json(args);
  if (!scope) return std::unexpected(std::move(scope.error()));
  return reply(extension_ops::reset_audio_processing_settings(
      sink(host), route_now(host, ChangeOp::ResetScopeAudioProcessingSettings), scope->to_scope_ref()));
}

}  // namespace

// An alias list registers every name to the same handler, e.g. "set_effect" and "set_scope_effect"
// behave identically.
void add_scope_methods(MethodTable& table) {
  table.add("get_linked_control", {nullptr, &get_linked_control});
  table.add("set_linked_control", {nullptr, &set_linked_control});
  table.add_aliases({"set_scope_effect", "set_effect"}, {nullptr, &set_scope_effect});
  table.add_aliases({"update_scope_effect_params", "update_effect_params"}, {nullptr, &update_scope_effect_params});
  table.add("reset_scope_effect_params", {nullptr, &reset_scope_effect_params});
  table.add("set_scope_mode_paused", {nullptr, &set_scope_mode_paused});
  table.add("set_scope_power", {nullptr, &set_scope_power});
  table.add("set_all_devices_power", {nullptr, &set_all_devices_power});
  table.add_aliases({"set_scope_brightness", "set_brightness"}, {nullptr, &set_scope_brightness});
  table.add("flip_scope_layout", {nullptr, &flip_scope_layout});
  // The three reads are scope_query instantiations over manager functions;
  // "get_scope_audio_device_state" and "get_scope_audio_device_index" reach the same one.
  table.add("get_scope_screen_state", {nullptr, &scope_query<&manager::get_scope_screen_state>});
  table.add("get_scope_audio_processing_settings",
            {nullptr, &scope_query<&manager::get_scope_audio_processing_settings>});
  table.add_aliases({"get_scope_audio_device_state", "get_scope_audio_device_index"},
                    {nullptr, &scope_query<&manager::get_scope_audio_device_index>});
  table.add("set_scope_screen_index", {nullptr, &set_scope_screen_index});
  table.add("set_scope_screen_region", {nullptr, &set_scope_screen_region});
  table.add("set_scope_audio_device_index", {nullptr, &set_scope_audio_device_index});
  table.add("set_scope_audio_processing_settings", {nullptr, &set_scope_audio_processing_settings});
  table.add("reset_scope_audio_processing_settings", {nullptr, &reset_scope_audio_processing_settings});
}

}  // namespace plugin::extension::native::methods
