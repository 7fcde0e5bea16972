#pragma once

// What follows a change an extension made through the lighting manager, the same for every
// operation of both bindings: the device file and "core.json" are written and the user interfaces
// hear of it with "devices-changed". Saves are best effort: a device file that cannot be written is
// logged by the manager, a "core.json" that cannot be written by the warning of the binding, and
// neither ever reaches the extension.
//
// The core settings are written inside the store's read-modify-write of "core.json": the file is
// read, the live values are put in and the result written while the file's lock is held, so a save
// by the user interface in between is never lost. The file's other members stay as read; a file the
// store cannot read or parse is left alone (the store refuses to overwrite it) and only the warning
// is logged.

#include <memory>
#include <string_view>

#include "api/dto/core_config.h"
#include "event/event_broadcaster.h"
#include "manager/dto/dto.h"
#include "manager/lighting_manager.h"

namespace shortcut {
class ShortcutController;
}

namespace extension_ops {

// The binding an operation came through: the two write different parts of "core.json" and log
// different warnings.
enum class Binding { Lua, Native };

// The warnings logged (field "err") when "core.json" cannot be written.
inline constexpr std::string_view LUA_CORE_SAVE_WARNING = "failed to save linked-control core config from Lua extension";
inline constexpr std::string_view NATIVE_CORE_SAVE_WARNING = "failed to save runtime core config from native extension";
// The log target of those warnings.
inline constexpr std::string_view PERSIST_LOG_TARGET = "corvane::extension::persist";

// Puts the live values into the record read from "core.json": the capture budget and frame rate
// unless the capture sampling configuration is locked (then the record's stay), the capture
// method's name, linked control's flag and root; for the native binding also the shortcut bindings
// in force (none when `shortcuts` is null: the record's stay). Everything else stays.
void apply_runtime_core_settings(api::dto::CoreConfigDto& config, const manager::LightingManager& lighting,
                                 Binding binding, const shortcut::ShortcutController* shortcuts);

// Save the core settings: apply_runtime_core_settings inside the store's update of "core.json";
// a failure is logged with the binding's warning and not returned.
void save_core_settings(const manager::LightingManager& lighting, Binding binding,
                        const shortcut::ShortcutController* shortcuts = nullptr);

// What the persisting steps of one extension need.
struct ChangeSink {
  std::shared_ptr<manager::LightingManager> lighting;
  event::SharedEventBroadcaster events;
  Binding binding = Binding::Lua;
  // The native binding's bindings in force; null: "core.json" keeps the bindings it holds.
  std::shared_ptr<shortcut::ShortcutController> shortcuts;

  // Save the core settings with this binding.
  void save_core_settings() const;
  // Announce: "devices-changed" with the device list (null when it cannot be written).
  void announce() const;
  // Save and announce: the device file of the scope's port, then "devices-changed".
  void save_and_announce(const manager::dto::ScopeRef& scope) const;
  // Persist with re-seed: the device file; while linked control is on, the root re-seeded from the
  // scope (pushed into every device, which are switched on) and the core settings saved; then
  // "devices-changed".
  void persist_with_reseed(const manager::dto::ScopeRef& scope) const;
  // Linked-root change: the root pushed into every device, the core settings saved,
  // "devices-changed".
  void linked_root_change() const;
};

}  // namespace extension_ops
