/*
 * Moves the stored core settings into the running services and writes the live state back. At
 * start-up, apply_core_runtime_settings sets the capture limits and shortcuts;
 * apply_linked_control_core_config follows once lighting is ready. Every save rebuilds the whole
 * record from the platform defaults inside store::update_core_config, so any field it does not
 * copy returns to its default.
 */
#include "server/core_settings.h"

#include <algorithm>

#include "logging/logging.h"
#include "manager/linked/linked.h"
#include "manager/store/store.h"
#include "server/state.h"

namespace server::handler {

void apply_core_runtime_settings(CaptureSamplingLimits& limits, shortcut::ShortcutController& shortcuts,
                                 const api::dto::CoreConfigDto& config) {
  // While the limits are locked, the stored values are skipped and the profile's fixed ones stay.
  if (!limits.locked()) {
    limits.set_max_pixels(config.screen_capture.max_pixels);
    // For example, a stored fps of 0 becomes 1 and 90 becomes 60. max_pixels is passed unchanged,
    // and the setter snaps it.
    limits.set_fps(std::clamp<std::uint8_t>(config.screen_capture.fps, 1, 60));
  }
  // This system has one capture method; the stored name selects nothing.
  (void)limits.is_known_method(config.screen_capture.method);
  shortcuts.set_initial_config(config.shortcuts);
}

void apply_linked_control_core_config(manager::LightingManager& lighting, const api::dto::CoreConfigDto& config) {
  // The setup is applied before the flag, so linked control turns on with its setup already in
  // place.
  manager::apply_linked_control_config(lighting, config.linked_control_state);
  lighting.linked_control.store(config.linked_control);
}

}  // namespace server::handler

namespace server {
namespace {

constexpr std::string_view LOG_TARGET = "corvane::server::handler";

}  // namespace

void save_runtime_core_config_best_effort(const manager::LightingManager& lighting,
                                          const shortcut::ShortcutController& shortcuts,
                                          const CaptureSamplingLimits& limits) {
  auto saved = store::update_core_config(lighting.config_dir, [&](api::dto::CoreConfigDto& config) {
    // The copy is needed because the next line overwrites `config` with defaults.
    const api::dto::CoreConfigDto stored = config;
    config = api::dto::CoreConfigDto::default_for_platform();
    if (limits.locked()) {
      // The simple profile's fixed values never replace the stored ones.
      config.screen_capture.max_pixels = stored.screen_capture.max_pixels;
      config.screen_capture.fps = stored.screen_capture.fps;
    } else {
      config.screen_capture.max_pixels = limits.max_pixels();
      config.screen_capture.fps = limits.fps();
    }
    config.linked_control = lighting.is_linked_control();
    config.linked_control_state = manager::linked_control_config(lighting);
    config.shortcuts = shortcuts.snapshot();
  });
  // The caller is not told of a failed save; the API change it followed still stands.
  if (!saved) logging::warn(LOG_TARGET, "failed to save core config", {{"err", saved.error()}});
}

void save_runtime_core_config_best_effort(const ServerState& state) {
  save_runtime_core_config_best_effort(*state.manager, *state.shortcuts, *state.capture_limits);
}

}  // namespace server
