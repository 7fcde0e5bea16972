#pragma once

// The core settings ("core.json") and the running service: applied at start-up, written back after
// every change made through the API.

#include <filesystem>

#include "api/dto/core_config.h"
#include "server/capture_limits.h"
#include "manager/lighting_manager.h"
#include "shortcut/shortcut_controller.h"

namespace server {
struct ServerState;
}

namespace server::handler {

// Applies the capture limits (unless locked: fps raised to 1 and lowered to 60) and hands the
// shortcut bindings to the controller before the tray registers them. An unknown capture method
// is ignored.
void apply_core_runtime_settings(CaptureSamplingLimits& limits, shortcut::ShortcutController& shortcuts,
                                 const api::dto::CoreConfigDto& config);

// Restores linked control (its setup, then the flag) once the effect catalogue is loaded.
void apply_linked_control_core_config(manager::LightingManager& lighting, const api::dto::CoreConfigDto& config);

}  // namespace server::handler

namespace server {

// Rewrites "core.json" in the manager's profile directory from the defaults and the live state: capture limits (the
// stored ones while the limits are locked), linked control and shortcuts; nothing else the file
// held is kept. The live state is read under the file's lock, so of two racing saves the later
// one writes the newer state. A failure is logged ("failed to save core config") and dropped.
void save_runtime_core_config_best_effort(const manager::LightingManager& lighting,
                                          const shortcut::ShortcutController& shortcuts,
                                          const CaptureSamplingLimits& limits);

// The same for the server's own profile and services.
void save_runtime_core_config_best_effort(const ServerState& state);

}  // namespace server
