#pragma once

// Linked control: one effect setup (the manager's linked root) drives every device. While it is
// on, the root is copied into the device level of every device configuration, outputs and
// segments follow their device, and the scope state readers answer from the root. Callers (the
// API, the extension hosts) send changes to the root through the setters below and then push it
// with apply_linked_root_to_devices; they also save "core.json" from linked_control_config.
//
// Locks: device table, then a device configuration, then the linked root. Nothing here holds the
// root while it takes the table or a configuration: the push and the seed copy or inspect the
// root and release it first. Every operation on the root holds its lock for its whole duration,
// so readers and the push see a setter's change whole. Switching, pushing, snapshots and the
// restore never fail.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/dto/core_config.h"
#include "event/event_broadcaster.h"
#include "manager/dto/dto.h"
#include "manager/lighting_manager.h"
#include "resource/audio/processing.h"

namespace manager {

// The effect setup read from one scope of one device, to seed the root.
struct LinkedControlSnapshot {
  std::optional<nlohmann::json> params;  // the resolved effect's
  std::string effect_id;
  processing::AudioProcessingSettings audio_settings;
  std::uint64_t screen_index = 0;
  std::uint64_t audio_device_index = 0;
  api::dto::ScreenRegion screen_region;
  bool paused = false;
  std::uint8_t brightness = 100;
  bool operator==(const LinkedControlSnapshot&) const = default;
};

// ---- snapshots ---------------------------------------------------------------------------------

// What the scope (the device without ids, an output, or a segment) shows, resolved; none for a
// segment without an output, a missing device, or a scope without an effect.
std::optional<LinkedControlSnapshot> snapshot_linked_control(const LightingManager& manager, std::string_view port,
                                                             const std::optional<std::string>& output_id,
                                                             const std::optional<std::string>& segment_id);
// The brightness resolved for the scope alone.
std::optional<std::uint8_t> snapshot_linked_brightness(const LightingManager& manager, std::string_view port,
                                                       const std::optional<std::string>& output_id,
                                                       const std::optional<std::string>& segment_id);
// Seeds the root: a snapshot of an effect the catalogue does not know is dropped whole.
void apply_linked_control_snapshot(const LightingManager& manager, const LinkedControlSnapshot& snapshot);

// ---- pushing -----------------------------------------------------------------------------------

// Switching linked control on and off, which also powers devices, is in linked/switching.

// Copies the root into every device configuration (children follow, hardware-mode devices go back
// to software mode; power, layouts and the children's own values stay) and gives every port.
std::vector<std::string> apply_linked_root_to_device_configs(const LightingManager& manager);
// Re-evaluates the render thread of each listed device, under one hold of the device table; a
// failure is logged and the rest go on.
void refresh_device_runners_for_ports(LightingManager& manager, const std::vector<std::string>& ports,
                                      const event::SharedEventBroadcaster& broadcaster);
// With linked control on: the push, then the refresh of every device. Off: nothing.
void apply_linked_root_to_devices(LightingManager& manager, const event::SharedEventBroadcaster& broadcaster);

// ---- "core.json" -------------------------------------------------------------------------------

// The "linkedControl" record: the retained effect id in place of a running fallback.
api::dto::LinkedControlConfigDto linked_control_config(const LightingManager& manager);
// Replaces the root with the stored record; an effect the catalogue does not know is retained
// for writing back and replaced by the first known fallback effect while it is missing.
void apply_linked_control_config(const LightingManager& manager, const api::dto::LinkedControlConfigDto& config);

// ---- setters of the root -----------------------------------------------------------------------

void set_linked_brightness(const LightingManager& manager, std::uint8_t brightness);
void set_linked_screen_index(const LightingManager& manager, std::optional<std::uint64_t> index);
void set_linked_screen_region(const LightingManager& manager, api::dto::ScreenRegion region);
void set_linked_audio_device_index(const LightingManager& manager, std::optional<std::uint64_t> index);
// Ignored while the audio settings are fixed (simple profile).
void set_linked_audio_processing_settings(const LightingManager& manager,
                                          const processing::AudioProcessingSettings& settings);
// "No active linked-control effect" without a known selected effect.
std::expected<void, std::string> set_linked_mode_paused(const LightingManager& manager, bool paused);
// Selects an effect ("Effect '<id>' not found"), or with none clears the selection and the
// retained id.
std::expected<void, std::string> set_linked_scope_effect(const LightingManager& manager,
                                                         const std::optional<std::string>& effect_id);
std::expected<void, std::string> reset_linked_effect_params(const LightingManager& manager);
// "Params must be a JSON object", "No active linked-control effect", or the sanitiser's error.
std::expected<void, std::string> update_linked_effect_params(const LightingManager& manager,
                                                             const nlohmann::json& params);

// ---- state readers -----------------------------------------------------------------------------
// Answers from the root for any scope of any port while linked control is on; nothing while it is
// off or for a segment without an output. Only the root is looked at.

std::optional<dto::ScopeModeState> linked_mode_state_for_scope(const LightingManager& manager, std::string_view port,
                                                               const std::optional<std::string>& output_id,
                                                               const std::optional<std::string>& segment_id);
std::optional<dto::ScopeBrightnessState> linked_brightness_state_for_scope(
    const LightingManager& manager, std::string_view port, const std::optional<std::string>& output_id,
    const std::optional<std::string>& segment_id);
std::optional<dto::ScopeScreenState> linked_screen_state_for_scope(const LightingManager& manager,
                                                                   std::string_view port,
                                                                   const std::optional<std::string>& output_id,
                                                                   const std::optional<std::string>& segment_id);
std::optional<dto::ScopeAudioDeviceState> linked_audio_state_for_scope(const LightingManager& manager,
                                                                       std::string_view port,
                                                                       const std::optional<std::string>& output_id,
                                                                       const std::optional<std::string>& segment_id);
std::optional<dto::ScopeAudioProcessingState> linked_audio_processing_state_for_scope(
    const LightingManager& manager, std::string_view port, const std::optional<std::string>& output_id,
    const std::optional<std::string>& segment_id);

}  // namespace manager
