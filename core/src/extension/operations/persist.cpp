/*
 * Carries out what follows an extension change. Live core settings are merged into "core.json"
 * through the store's update callback, device files are saved by port, and "devices-changed" goes
 * out. ChangeSink bundles the manager, broadcaster, binding and shortcut controller, so each route
 * step is one member call. Every member that writes announces only after writing.
 */
#include "extension/operations/persist.h"

#include "logging/logging.h"
#include "manager/devices/binding.h"
#include "manager/discovery/discovery.h"
#include "manager/linked/linked.h"
#include "manager/linked/switching/switching.h"
#include "manager/store/store.h"
#include "resource/screen/limits.h"
#include "shortcut/shortcut_controller.h"

namespace extension_ops {

void apply_runtime_core_settings(api::dto::CoreConfigDto& config, const manager::LightingManager& lighting,
                                 Binding binding, const shortcut::ShortcutController* shortcuts) {
  // While the sampling configuration is locked, the record keeps its own budget and frame rate
  // instead of the live atomics.
  if (!screen::CAPTURE_SAMPLING_CONFIG_LOCKED.load()) {
    config.screen_capture.max_pixels = screen::CAPTURE_MAX_PIXELS.load();
    config.screen_capture.fps = screen::CAPTURE_FPS.load();
  }
  // The name comes from a default-constructed CaptureMethod, not from any live capture state.
  config.screen_capture.method = std::string(screen::CaptureMethod{}.name());
  config.linked_control = lighting.is_linked_control();
  config.linked_control_state = manager::linked_control_config(lighting);
  // The Lua binding never writes shortcuts, so the record keeps the bindings it already holds.
  if (binding == Binding::Native && shortcuts != nullptr) config.shortcuts = shortcuts->snapshot();
}

void save_core_settings(const manager::LightingManager& lighting, Binding binding,
                        const shortcut::ShortcutController* shortcuts) {
  // The callback runs inside the store's locked read-modify-write, so it only edits the record it
  // is given.
  auto saved = store::update_core_config(lighting.config_dir, [&](api::dto::CoreConfigDto& config) {
    apply_runtime_core_settings(config, lighting, binding, shortcuts);
  });
  if (!saved) {
    logging::warn(PERSIST_LOG_TARGET, binding == Binding::Lua ? LUA_CORE_SAVE_WARNING : NATIVE_CORE_SAVE_WARNING,
                  {{"err", saved.error()}});
  }
}

void ChangeSink::save_core_settings() const { extension_ops::save_core_settings(*lighting, binding, shortcuts.get()); }

void ChangeSink::announce() const { manager::discovery::emit_devices_changed(lighting, events); }

void ChangeSink::save_and_announce(const manager::dto::ScopeRef& scope) const {
  manager::save_device_config(*lighting, scope.port);
  announce();
}

void ChangeSink::persist_with_reseed(const manager::dto::ScopeRef& scope) const {
  manager::save_device_config(*lighting, scope.port);
  // Linked control is read after the device file is saved. When it is off, the device file alone
  // is written before announcing.
  if (lighting->is_linked_control()) {
    manager::sync_linked_effect_with_options(*lighting, scope.port, scope.output_id, scope.segment_id, events);
    save_core_settings();
  }
  announce();
}

void ChangeSink::linked_root_change() const {
  manager::apply_linked_root_to_devices(*lighting, events);
  save_core_settings();
  announce();
}

}  // namespace extension_ops
