#pragma once

// The operations through which clients change one device or one scope of it: nicknames, segment
// layouts, flips, brightness, controller settings, effect parameters, pause, screen and audio
// sources. They change the live configuration (and where stated the controller and the render
// thread) and return nothing or an error text. They never look at linked control, write a file or
// emit an event: the callers route changes to the linked root while it is on, and save and
// announce after success.
//
// Scope-addressed setters share one frame (scope_frame in the .cpp), in this order: a segment id
// needs an output id; the device is found under the locked table; its configuration is locked and
// the scope canonicalised; the setter's own check and change run; the configuration is released and
// the closing step runs with the table still locked. A failing closing step keeps the change.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/dto/core_config.h"
#include "event/event_broadcaster.h"
#include "interface/geometry.h"
#include "manager/lighting_manager.h"
#include "resource/audio/processing.h"

namespace manager {

using OptionalId = std::optional<std::string>;

// Stored as at most 100: a device configuration holds brightness in 0..100.
std::expected<void, std::string> set_scope_brightness(LightingManager& manager, std::string_view port,
                                                      const OptionalId& output_id, const OptionalId& segment_id,
                                                      std::uint8_t brightness);
// No region: the scope's own region is removed and it follows its parent.
std::expected<void, std::string> set_scope_screen_region(LightingManager& manager, std::string_view port,
                                                         const OptionalId& output_id, const OptionalId& segment_id,
                                                         std::optional<api::dto::ScreenRegion> region);
std::expected<void, std::string> reset_scope_effect_params(LightingManager& manager, std::string_view port,
                                                           const OptionalId& output_id, const OptionalId& segment_id);
std::expected<void, std::string> set_scope_audio_processing_settings(LightingManager& manager, std::string_view port,
                                                                     const OptionalId& output_id,
                                                                     const OptionalId& segment_id,
                                                                     const processing::AudioProcessingSettings& settings);
std::expected<void, std::string> reset_scope_audio_processing_settings(LightingManager& manager, std::string_view port,
                                                                       const OptionalId& output_id,
                                                                       const OptionalId& segment_id);
std::expected<void, std::string> set_scope_screen_index(LightingManager& manager, std::string_view port,
                                                        const OptionalId& output_id, const OptionalId& segment_id,
                                                        std::optional<std::uint64_t> index,
                                                        const event::SharedEventBroadcaster& broadcaster);
std::expected<void, std::string> set_scope_audio_device_index(LightingManager& manager, std::string_view port,
                                                              const OptionalId& output_id, const OptionalId& segment_id,
                                                              std::optional<std::uint64_t> index,
                                                              const event::SharedEventBroadcaster& broadcaster);
// Pauses the scope the effective effect comes from, which may be a parent of the given one.
std::expected<void, std::string> set_scope_mode_paused(LightingManager& manager, std::string_view port,
                                                       const OptionalId& output_id, const OptionalId& segment_id,
                                                       bool paused, const event::SharedEventBroadcaster& broadcaster);
// A scope that follows its parent first adopts the parent's effect as its own selection.
std::expected<void, std::string> update_scope_effect_params(LightingManager& manager, std::string_view port,
                                                            const OptionalId& output_id, const OptionalId& segment_id,
                                                            const nlohmann::json& params);
// Flips the scope and everything below it on one axis (true: vertically).
std::expected<void, std::string> flip_scope_layout(LightingManager& manager, std::string_view port,
                                                   const OptionalId& output_id, const OptionalId& segment_id,
                                                   bool vertical);

std::expected<void, std::string> set_device_nickname(LightingManager& manager, std::string_view port,
                                                     std::optional<std::string_view> nickname);
std::expected<void, std::string> set_output_nickname(LightingManager& manager, std::string_view port,
                                                     std::string_view output_id,
                                                     std::optional<std::string_view> nickname);
// Installs a new segment layout; a new LED total goes to the controller, and when it refuses the
// whole configuration is put back.
std::expected<void, std::string> set_output_segments(LightingManager& manager, std::string_view port,
                                                     std::string_view output_id,
                                                     std::vector<interface::SegmentDefinition> segments);
// Merges a checked patch into the controller settings, lets the configured power follow a
// hardware-mode device's dark state and pushes the settings to the controller.
std::expected<void, std::string> update_device_settings(LightingManager& manager, std::string_view port,
                                                        const nlohmann::json& patch);

}  // namespace manager
