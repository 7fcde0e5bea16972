#pragma once

// The binding-neutral part of the settings operations: the capture sampling limits with their
// configuration object, the global shortcut bindings, the language of the service's texts, the
// telemetry flag and the start-up progress. The saves of "core.json" after a change are the
// bindings' own steps; the shortcut save of the Lua form, which keeps every other member of the
// file, is here.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "api/dto/core_config.h"
#include "event/event_broadcaster.h"
#include "extension/extension_manager.h"
#include "shortcut/shortcut_controller.h"

namespace extension_ops {

inline constexpr std::string_view CAPTURE_MAX_PIXELS_LOCKED = "Screen capture sampling resolution is fixed in simple mode.";
inline constexpr std::string_view CAPTURE_FPS_LOCKED = "Screen capture sampling frame rate is fixed in simple mode.";

// Whether the capture sampling is fixed (simple profile).
bool capture_sampling_locked();
// The pixel budget in effect: 2304 while locked, else the stored one.
std::uint32_t capture_max_pixels();
// The frame rate in effect: 30 while locked, else the stored one.
std::uint8_t capture_fps();
// The name of the platform's capture method.
std::string_view capture_method_name();

// {"fps", "maxPixels", "method", "samplingLocked"}, from the values in effect now.
nlohmann::json capture_config_json();

// Stores the requested budget (beyond 32 bits it counts as the largest 32-bit value) snapped to
// the nearest frame size; refused while the sampling is locked.
std::expected<void, std::string> store_capture_max_pixels(std::uint64_t requested);
// Stores the requested rate clamped to 1..60; refused while the sampling is locked.
std::expected<void, std::string> store_capture_fps(std::uint64_t requested);
// Whether the name is a capture method this platform knows (in any letter case).
bool is_known_capture_method(std::string_view name);

// The bindings in force; a missing controller has the defaults.
api::dto::ShortcutConfigDto shortcuts_snapshot(const std::shared_ptr<shortcut::ShortcutController>& shortcuts);
// A shortcut configuration from its JSON form; "invalid shortcuts config: <reader's message>".
std::expected<api::dto::ShortcutConfigDto, std::string> read_shortcuts_config(const nlohmann::json& value);
// Puts the bindings in force through the controller (waiting for the tray's answer); the applied
// bindings, or the controller's error text. A missing controller cannot queue the update.
std::expected<api::dto::ShortcutConfigDto, std::string> apply_shortcuts_config(
    const std::shared_ptr<shortcut::ShortcutController>& shortcuts, const api::dto::ShortcutConfigDto& config);
// Replaces only the shortcut bindings of "core.json" in `config_dir`, under the file's lock; the
// store's error when the file cannot be read or written.
std::expected<void, std::string> save_shortcut_bindings(const std::filesystem::path& config_dir,
                                                        const api::dto::ShortcutConfigDto& applied);

// Makes the tag the language of the service's texts, then sends "locale-changed" with the tag as
// given; the sink's error text when the event cannot be sent (the language stays changed).
std::expected<void, std::string> set_locale(const event::SharedEventBroadcaster& broadcaster, std::string_view tag);

// Whether telemetry is on.
bool telemetry_enabled();

// A copy of the start-up progress, taken under its lock; the lock's error when it is poisoned. A
// missing record reads as one that has not started.
std::expected<api::dto::CoreStartupStatusInfo, std::string> startup_status(
    const plugin::extension::SharedStartupStatus& startup);

}  // namespace extension_ops
