#pragma once

// The lighting changes of extensions, apart from the binding that reads their arguments: effect
// selection and tuning, power, brightness, layout flips, screen and audio sources, and linked
// control. Each operation is given the route that the table (routes.h) names for its binding with
// linked control read once, and changes the scope or the linked-control root accordingly.
//
// A change the manager has made is always saved and announced, also when a later part of the
// operation fails (a selection whose params then cannot be merged, a region whose runner refresh
// fails); the operation then returns that failure. A change that failed before anything was
// changed saves and announces nothing.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/dto/core_config.h"
#include "extension/operations/persist.h"
#include "extension/operations/routes.h"
#include "manager/dto/dto.h"
#include "resource/audio/processing.h"

namespace extension_ops {

using Status = std::expected<void, std::string>;
using manager::dto::ScopeRef;
// The scope as the route reads it: absent on routes that leave it unread.
using RoutedScope = std::optional<ScopeRef>;

inline constexpr std::string_view AUDIO_SETTINGS_LOCKED = "Audio preprocessing settings are fixed in simple mode.";
inline constexpr std::string_view PARAMS_NOT_OBJECT = "Params must be a JSON object";

// What a change did: whether the manager changed anything, and the operation's result.
struct ChangeOutcome {
  bool changed = false;
  Status result;
};

// Runs the route's step when something changed; gives the result.
Status finish(const ChangeSink& sink, const Route& route, const RoutedScope& scope, ChangeOutcome outcome);

// The audio settings lock of the simple profile: AUDIO_SETTINGS_LOCKED while it is set.
Status audio_settings_unlocked();

// Selects the effect (none: the scope follows its parent), then merges the params when given.
// Params that are not an object fail with PARAMS_NOT_OBJECT before anything is switched.
Status set_scope_effect(const ChangeSink& sink, const Route& route, const ScopeRef& scope,
                        const std::optional<std::string>& effect_id, const std::optional<nlohmann::json>& params,
                        bool skip_transition);
// Merges params into the scope's effect or the root's.
Status update_effect_params(const ChangeSink& sink, const Route& route, const RoutedScope& scope,
                            const nlohmann::json& params);
// The scope's or the root's params back to the effect's defaults.
Status reset_effect_params(const ChangeSink& sink, const Route& route, const RoutedScope& scope);
Status set_mode_paused(const ChangeSink& sink, const Route& route, const RoutedScope& scope, bool paused);
Status set_scope_power(const ChangeSink& sink, const Route& route, const ScopeRef& scope, bool off,
                       bool skip_transition);
// Every device; the ports switched (the manager saves and announces them).
std::vector<std::string> set_all_devices_power(const ChangeSink& sink, bool off);
// Brightness above 100 is stored as 100.
Status set_brightness(const ChangeSink& sink, const Route& route, const RoutedScope& scope, std::uint64_t brightness);
Status flip_layout(const ChangeSink& sink, const Route& route, const ScopeRef& scope, bool vertical);
Status set_screen_index(const ChangeSink& sink, const Route& route, const RoutedScope& scope,
                        std::optional<std::uint64_t> index);
// On a scope the device's runner is refreshed afterwards.
Status set_screen_region(const ChangeSink& sink, const Route& route, const RoutedScope& scope,
                         const api::dto::ScreenRegion& region);
Status set_audio_device_index(const ChangeSink& sink, const Route& route, const RoutedScope& scope,
                              std::optional<std::uint64_t> index);
// On a scope the device's runner is refreshed afterwards. The lock is the caller's to check first.
Status set_audio_processing_settings(const ChangeSink& sink, const Route& route, const RoutedScope& scope,
                                     const processing::AudioProcessingSettings& settings);
Status reset_audio_processing_settings(const ChangeSink& sink, const Route& route, const RoutedScope& scope);

// {"enabled", "state"}: whether linked control is on and the root's setup.
nlohmann::json linked_control_reply(const manager::LightingManager& lighting);
// The source scope that seeds the root when linked control is switched on; every part optional.
struct LinkedSource {
  std::optional<std::string> port;
  std::optional<std::string> output_id;
  std::optional<std::string> segment_id;
};
// Switches linked control, saves the core settings, announces; the new reply.
nlohmann::json set_linked_control(const ChangeSink& sink, bool enabled, const LinkedSource& source);

}  // namespace extension_ops
