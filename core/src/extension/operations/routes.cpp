/*
 * Holds the table that maps each change operation, binding and linked-control state to a Route,
 * and runs the step a route names. A handler picks its row with route(), applies the change, then
 * passes the same Route and the addressed scope to run_step. The table is a constexpr array
 * searched linearly, and the first matching row wins, so a duplicate row would be shadowed. An
 * operation a binding lacks has no row: find_route gives none, while route() logs the operation's
 * name and aborts.
 */
#include "extension/operations/routes.h"

#include <array>
#include <cstdlib>

#include "logging/logging.h"

namespace extension_ops {

namespace {

// Named routes are shared by many rows, so editing one changes every operation that uses it.
constexpr Route SCOPE_SAVE{Target::Scope, Step::SaveAndAnnounce, true};
// Each row using this runs persist_with_reseed, which re-seeds the root from the scope only while
// linked control is on.
constexpr Route SCOPE_RESEED{Target::Scope, Step::PersistWithReseed, true};
// To the root without looking at the scope, and after reading it.
constexpr Route ROOT_UNREAD{Target::Root, Step::LinkedRootChange, false};
// ROOT_READ has the same target and step as ROOT_UNREAD. Only reads_scope differs, so the two
// compare unequal under Route's defaulted ==.
constexpr Route ROOT_READ{Target::Root, Step::LinkedRootChange, true};
// reads_scope is false because this route addresses every device rather than one scope, and
// run_step does nothing for it.
constexpr Route ALL_DEVICES{Target::AllDevices, Step::ManagerPersists, false};
// The switch alters linked control itself, so only "core.json" and the announcement follow; no
// device file is saved by this step.
constexpr Route SWITCH{Target::LinkedControl, Step::CoreAndAnnounce, true};

// Short aliases keep each table row on one line.
constexpr Binding LUA = Binding::Lua;
constexpr Binding NATIVE = Binding::Native;

// Rows are keyed by operation, binding and linked flag. The three Lua-only port forms have just
// their two Lua rows, so asking for them with NATIVE finds nothing. Example:
// UpdateScopeEffectParams with LUA and linked on gives ROOT_UNREAD, and run_step calls
// linked_root_change. With NATIVE and linked on it gives SCOPE_RESEED, and run_step calls
// persist_with_reseed.
constexpr std::array ROWS{
    // Effect selection: the re-seed carries a selection into the root.
    RouteRow{ChangeOp::SetScopeEffect, LUA, false, SCOPE_RESEED},
    RouteRow{ChangeOp::SetScopeEffect, LUA, true, SCOPE_RESEED},
    RouteRow{ChangeOp::SetScopeEffect, NATIVE, false, SCOPE_RESEED},
    RouteRow{ChangeOp::SetScopeEffect, NATIVE, true, SCOPE_RESEED},
    RouteRow{ChangeOp::SetEffect, LUA, false, SCOPE_RESEED},
    RouteRow{ChangeOp::SetEffect, LUA, true, SCOPE_RESEED},
    // Params: Lua tunes the root itself, native tunes the scope and re-seeds.
    RouteRow{ChangeOp::UpdateScopeEffectParams, LUA, false, SCOPE_RESEED},
    RouteRow{ChangeOp::UpdateScopeEffectParams, LUA, true, ROOT_UNREAD},
    RouteRow{ChangeOp::UpdateScopeEffectParams, NATIVE, false, SCOPE_RESEED},
    RouteRow{ChangeOp::UpdateScopeEffectParams, NATIVE, true, SCOPE_RESEED},
    RouteRow{ChangeOp::UpdateEffectParams, LUA, false, SCOPE_RESEED},
    RouteRow{ChangeOp::UpdateEffectParams, LUA, true, ROOT_UNREAD},
    RouteRow{ChangeOp::ResetScopeEffectParams, LUA, false, SCOPE_RESEED},
    RouteRow{ChangeOp::ResetScopeEffectParams, LUA, true, ROOT_READ},
    RouteRow{ChangeOp::ResetScopeEffectParams, NATIVE, false, SCOPE_RESEED},
    RouteRow{ChangeOp::ResetScopeEffectParams, NATIVE, true, SCOPE_RESEED},
    RouteRow{ChangeOp::SetScopeModePaused, LUA, false, SCOPE_SAVE},
    RouteRow{ChangeOp::SetScopeModePaused, LUA, true, ROOT_UNREAD},
    RouteRow{ChangeOp::SetScopeModePaused, NATIVE, false, SCOPE_SAVE},
    RouteRow{ChangeOp::SetScopeModePaused, NATIVE, true, ROOT_READ},
    // Power and layout never go to the root.
    RouteRow{ChangeOp::SetScopePower, LUA, false, SCOPE_SAVE},
    RouteRow{ChangeOp::SetScopePower, LUA, true, SCOPE_SAVE},
    RouteRow{ChangeOp::SetScopePower, NATIVE, false, SCOPE_SAVE},
    RouteRow{ChangeOp::SetScopePower, NATIVE, true, SCOPE_SAVE},
    RouteRow{ChangeOp::SetAllDevicesPower, LUA, false, ALL_DEVICES},
    RouteRow{ChangeOp::SetAllDevicesPower, LUA, true, ALL_DEVICES},
    RouteRow{ChangeOp::SetAllDevicesPower, NATIVE, false, ALL_DEVICES},
    RouteRow{ChangeOp::SetAllDevicesPower, NATIVE, true, ALL_DEVICES},
    RouteRow{ChangeOp::SetScopeBrightness, LUA, false, SCOPE_SAVE},
    RouteRow{ChangeOp::SetScopeBrightness, LUA, true, ROOT_UNREAD},
    RouteRow{ChangeOp::SetScopeBrightness, NATIVE, false, SCOPE_SAVE},
    RouteRow{ChangeOp::SetScopeBrightness, NATIVE, true, ROOT_READ},
    RouteRow{ChangeOp::SetBrightness, LUA, false, SCOPE_SAVE},
    RouteRow{ChangeOp::SetBrightness, LUA, true, ROOT_UNREAD},
    RouteRow{ChangeOp::FlipScopeLayout, LUA, false, SCOPE_SAVE},
    RouteRow{ChangeOp::FlipScopeLayout, LUA, true, SCOPE_SAVE},
    RouteRow{ChangeOp::FlipScopeLayout, NATIVE, false, SCOPE_SAVE},
    RouteRow{ChangeOp::FlipScopeLayout, NATIVE, true, SCOPE_SAVE},
    // Sources: the root while linked control is on.
    RouteRow{ChangeOp::SetScopeScreenIndex, LUA, false, SCOPE_SAVE},
    RouteRow{ChangeOp::SetScopeScreenIndex, LUA, true, ROOT_UNREAD},
    RouteRow{ChangeOp::SetScopeScreenIndex, NATIVE, false, SCOPE_SAVE},
    RouteRow{ChangeOp::SetScopeScreenIndex, NATIVE, true, ROOT_READ},
    RouteRow{ChangeOp::SetScopeScreenRegion, LUA, false, SCOPE_SAVE},
    RouteRow{ChangeOp::SetScopeScreenRegion, LUA, true, ROOT_UNREAD},
    RouteRow{ChangeOp::SetScopeScreenRegion, NATIVE, false, SCOPE_SAVE},
    RouteRow{ChangeOp::SetScopeScreenRegion, NATIVE, true, ROOT_READ},
    RouteRow{ChangeOp::SetScopeAudioDeviceIndex, LUA, false, SCOPE_SAVE},
    RouteRow{ChangeOp::SetScopeAudioDeviceIndex, LUA, true, ROOT_UNREAD},
    RouteRow{ChangeOp::SetScopeAudioDeviceIndex, NATIVE, false, SCOPE_SAVE},
    RouteRow{ChangeOp::SetScopeAudioDeviceIndex, NATIVE, true, ROOT_READ},
    RouteRow{ChangeOp::SetScopeAudioProcessingSettings, LUA, false, SCOPE_SAVE},
    RouteRow{ChangeOp::SetScopeAudioProcessingSettings, LUA, true, ROOT_UNREAD},
    RouteRow{ChangeOp::SetScopeAudioProcessingSettings, NATIVE, false, SCOPE_SAVE},
    RouteRow{ChangeOp::SetScopeAudioProcessingSettings, NATIVE, true, ROOT_READ},
    RouteRow{ChangeOp::ResetScopeAudioProcessingSettings, LUA, false, SCOPE_SAVE},
    RouteRow{ChangeOp::ResetScopeAudioProcessingSettings, LUA, true, ROOT_UNREAD},
    RouteRow{ChangeOp::ResetScopeAudioProcessingSettings, NATIVE, false, SCOPE_SAVE},
    RouteRow{ChangeOp::ResetScopeAudioProcessingSettings, NATIVE, true, ROOT_READ},
    // The switch itself.
    RouteRow{ChangeOp::SetLinkedControl, LUA, false, SWITCH},
    RouteRow{ChangeOp::SetLinkedControl, LUA, true, SWITCH},
    RouteRow{ChangeOp::SetLinkedControl, NATIVE, false, SWITCH},
    RouteRow{ChangeOp::SetLinkedControl, NATIVE, true, SWITCH},
};

}  // namespace

// The span views a static array, so it stays valid for the life of the program.
std::span<const RouteRow> route_table() { return ROWS; }

std::optional<Route> find_route(ChangeOp op, Binding binding, bool linked) {
  // A linear scan over the 62 rows; all three keys must match, and the first match is returned.
  for (const auto& row : ROWS) {
    if (row.op == op && row.binding == binding && row.linked == linked) return row.route;
  }
  // Reached for a Lua-only port form asked for with the native binding, or for any other
  // combination the table lacks.
  return std::nullopt;
}

Route route(ChangeOp op, Binding binding, bool linked) {
  if (auto found = find_route(op, binding, linked)) return *found;
  // The error is logged before aborting so that the offending operation's name reaches the log;
  // there is no recovery path.
  logging::error(PERSIST_LOG_TARGET, "extension change without a route", {{"op", op_name(op)}});
  // std::abort ends the process without unwinding the stack or running atexit handlers.
  std::abort();
}

// Every enumerator has a case, so each name matches the operation's name in ext.
std::string_view op_name(ChangeOp op) {
  switch (op) {
    case ChangeOp::SetScopeEffect: return "set_scope_effect";
    case ChangeOp::SetEffect: return "set_effect";
    case ChangeOp::UpdateScopeEffectParams: return "update_scope_effect_params";
    case ChangeOp::UpdateEffectParams: return "update_effect_params";
    case ChangeOp::ResetScopeEffectParams: return "reset_scope_effect_params";
    case ChangeOp::SetScopeModePaused: return "set_scope_mode_paused";
    case ChangeOp::SetScopePower: return "set_scope_power";
    case ChangeOp::SetAllDevicesPower: return "set_all_devices_power";
    case ChangeOp::SetScopeBrightness: return "set_scope_brightness";
    case ChangeOp::SetBrightness: return "set_brightness";
    case ChangeOp::FlipScopeLayout: return "flip_scope_layout";
    case ChangeOp::SetScopeScreenIndex: return "set_scope_screen_index";
    case ChangeOp::SetScopeScreenRegion: return "set_scope_screen_region";
    case ChangeOp::SetScopeAudioDeviceIndex: return "set_scope_audio_device_index";
    case ChangeOp::SetScopeAudioProcessingSettings: return "set_scope_audio_processing_settings";
    case ChangeOp::ResetScopeAudioProcessingSettings: return "reset_scope_audio_processing_settings";
    case ChangeOp::SetLinkedControl: return "set_linked_control";
  }
  // Reached only by a ChangeOp whose value lies outside its enumerators, such as one produced by a
  // cast.
  return "?";
}

// Dispatch looks at the step alone; the route's target and reads_scope play no part here.
void run_step(const ChangeSink& sink, const Route& route, const std::optional<manager::dto::ScopeRef>& scope) {
  switch (route.step) {
    case Step::SaveAndAnnounce:
      // The device steps need a scope. Without one they do nothing at all, not even the
      // announcement.
      if (scope) sink.save_and_announce(*scope);
      return;
    case Step::PersistWithReseed:
      if (scope) sink.persist_with_reseed(*scope);
      return;
    case Step::LinkedRootChange:
      // Root changes ignore the scope argument entirely.
      sink.linked_root_change();
      return;
    case Step::ManagerPersists:
      // Nothing runs here, so a handler on ALL_DEVICES gets no save or announcement from this
      // call.
      return;
    case Step::CoreAndAnnounce:
      // The save is attempted before announcing, so listeners hear "devices-changed" only after
      // "core.json" has been written or its failure logged.
      sink.save_core_settings();
      sink.announce();
      return;
  }
}

}  // namespace extension_ops
