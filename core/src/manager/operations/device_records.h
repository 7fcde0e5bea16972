#pragma once

// What clients see of the devices: the Device record of each logical device, built on demand from
// its live configuration and its controllers, with the state of every scope; the per-scope source
// queries; the effects selected now; and the display names of controllers. Nothing here changes
// any state.
//
// Locks: the device table for the whole of each call that takes a port. Building one record takes
// the active controller's lock and releases it, then holds the device's configuration lock to the
// end; inside it only each candidate's controller (for its name) and the frame-rate slot, last.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "catalog/localized_text.h"
#include "event/event_broadcaster.h"
#include "manager/dto/dto.h"
#include "manager/lighting_manager.h"

namespace manager {

// One effect selected now, for usage reports.
struct EffectUsageSnapshot {
  std::string device_id;
  std::string effect_id;
  std::string scope;  // "device", "output:<id>" or "segment:<output id>:<segment id>"
  std::uint64_t active_secs = 0;  // whole seconds since the selection
  bool operator==(const EffectUsageSnapshot&) const = default;
};

// The device at the port (exact match), or "Device not found".
std::expected<dto::Device, std::string> get_device(const LightingManager& manager, std::string_view port);

// Every device, in the table's order; the payload of "devices-changed".
std::vector<dto::Device> get_devices(const LightingManager& manager);

// The payload of "devices-changed": every device's record in a JSON array; null when the list could
// not be converted.
nlohmann::json devices_changed_payload(const LightingManager& manager);

// Emits "devices-changed" with the current device list; a failing broadcaster is ignored.
void emit_device_list(const LightingManager& manager, event::EventBroadcaster& events);

// The record of one device of the locked table.
dto::Device build_device_dto(const LightingManager& manager, std::string_view port, const ManagedDevice& device);

// The state records of one scope of a configuration the caller has locked.
dto::ScopeModeState build_mode_state(const LightingManager& manager, const config::DeviceConfig& config,
                                     std::string_view port, const std::optional<std::string>& output_id,
                                     const std::optional<std::string>& segment_id);
dto::ScopePowerState build_power_state(const config::DeviceConfig& config, std::string_view port,
                                       const std::optional<std::string>& output_id,
                                       const std::optional<std::string>& segment_id);
dto::ScopeBrightnessState build_brightness_state(const LightingManager& manager, const config::DeviceConfig& config,
                                                 std::string_view port, const std::optional<std::string>& output_id,
                                                 const std::optional<std::string>& segment_id);

// The source settings of one scope: "Invalid scope: segment_id requires output_id", "Device not
// found" or "Scope not found".
std::expected<dto::ScopeScreenState, std::string> get_scope_screen_state(const LightingManager& manager,
                                                                         std::string_view port,
                                                                         const std::optional<std::string>& output_id,
                                                                         const std::optional<std::string>& segment_id);
std::expected<dto::ScopeAudioDeviceState, std::string> get_scope_audio_device_index(
    const LightingManager& manager, std::string_view port, const std::optional<std::string>& output_id,
    const std::optional<std::string>& segment_id);
std::expected<dto::ScopeAudioProcessingState, std::string> get_scope_audio_processing_settings(
    const LightingManager& manager, std::string_view port, const std::optional<std::string>& output_id,
    const std::optional<std::string>& segment_id);

// Every scope's own selection of a known effect, device by device, each device top-down.
std::vector<EffectUsageSnapshot> active_effect_usage_snapshots(const LightingManager& manager);

// The name of the plug-in behind a controller id (a controller plug-in's id, or "controller." and
// its id; else an extension's "extension.<id>" or "extension.<id>.…"), translated; else `fallback`.
api::dto::LocalizedText resolve_controller_display_name(std::string_view controller_id, std::string_view fallback);

// `text` with the translations of the controller plug-in behind the id, when there is one.
api::dto::LocalizedText resolve_controller_localized_text(std::string_view controller_id, std::string_view text);

}  // namespace manager
