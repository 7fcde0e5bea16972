#pragma once

// Where each change an extension makes lands and what follows it, per operation, binding and
// linked-control state: one table, which the handlers of both bindings read instead of deciding
// for themselves. Linked control is read once, before the change.

#include <optional>
#include <span>
#include <string_view>

#include "extension/operations/persist.h"

namespace extension_ops {

// The operations that change lighting or linked control; the names are those of `ext`.
enum class ChangeOp {
  SetScopeEffect,
  SetEffect,                 // Lua only: the port form
  UpdateScopeEffectParams,
  UpdateEffectParams,        // Lua only: the port form
  ResetScopeEffectParams,
  SetScopeModePaused,
  SetScopePower,
  SetAllDevicesPower,
  SetScopeBrightness,
  SetBrightness,             // Lua only: the port form
  FlipScopeLayout,
  SetScopeScreenIndex,
  SetScopeScreenRegion,
  SetScopeAudioDeviceIndex,
  SetScopeAudioProcessingSettings,
  ResetScopeAudioProcessingSettings,
  SetLinkedControl,
};

// What the change alters.
enum class Target {
  Scope,          // the addressed scope of one device
  Root,           // the linked-control root
  AllDevices,     // every device, each whole
  LinkedControl,  // the linked-control switch (and the root it seeds)
};

// What follows a change that the manager made.
enum class Step {
  SaveAndAnnounce,    // the scope's device file, "devices-changed"
  PersistWithReseed,  // the same; with linked control on, the root re-seeded and "core.json" saved between
  LinkedRootChange,   // the root pushed to every device, "core.json", "devices-changed"
  ManagerPersists,    // the manager saves the devices it switched and announces them itself
  CoreAndAnnounce,    // "core.json", "devices-changed"
};

struct Route {
  Target target = Target::Scope;
  Step step = Step::SaveAndAnnounce;
  // Whether the binding reads the scope argument beyond its type on this route (the Lua binding
  // leaves it unread on most routes to the root).
  bool reads_scope = true;
  bool operator==(const Route&) const = default;
};

struct RouteRow {
  ChangeOp op;
  Binding binding;
  bool linked;
  Route route;
};

// Every row: each operation of each binding that has it, with linked control off and on.
std::span<const RouteRow> route_table();

// The row of the operation; none for an operation the binding does not have.
std::optional<Route> find_route(ChangeOp op, Binding binding, bool linked);

// The same for an operation the binding has (a missing row is a programming error and aborts).
Route route(ChangeOp op, Binding binding, bool linked);

// The operation's name in `ext`.
std::string_view op_name(ChangeOp op);

// Runs the step of the route after a change; `scope` is the addressed scope (needed by the device
// steps). ManagerPersists does nothing here.
void run_step(const ChangeSink& sink, const Route& route, const std::optional<manager::dto::ScopeRef>& scope);

}  // namespace extension_ops
