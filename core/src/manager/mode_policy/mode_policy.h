#pragma once

// The hardware mode of the one controller family whose firmware can play effects itself
// (controller id "corvane_strand_hid", with a declared "hardware_enabled" setting). Its mode lives
// in the device's controller-settings map: "hardware_enabled" true is the firmware's own lighting.
// This module keeps the service's power, effect and settings operations consistent with it:
// - switching off in hardware mode stashes the firmware-effect settings and darkens the firmware
//   (loop scope, all channels, loop effect 0); switching on writes the stash back;
// - a software change of a scope puts the device back into software mode;
// - a settings patch that touches a firmware-effect setting switches into hardware mode;
// - after a settings change the configured power follows the firmware's dark state.
// For every other controller, each function changes nothing and answers no (or nothing).

#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "interface/controller.h"
#include "manager/device/managed_device.h"
#include "manager/scope/config.h"

namespace mode_policy {

using Settings = std::map<std::string, nlohmann::json>;
using Params = std::span<const interface::ControllerDeviceConfigParam>;

inline constexpr std::string_view HARDWARE_MODE_CONTROLLER_ID = "corvane_strand_hid";
inline constexpr std::string_view HARDWARE_ENABLED = "hardware_enabled";
inline constexpr std::string_view POWER_RESTORE_MODE = "__corvane_power_restore_mode";
inline constexpr std::string_view POWER_RESTORE_SETTINGS = "__corvane_power_restore_settings";
inline constexpr std::string_view RESTORE_HARDWARE_OFFLINE = "hardware_offline";
inline constexpr std::string_view RESTORE_SOFTWARE_ONLINE = "software_online";

// Whether the policy governs a controller with this id and these declared settings.
bool applies(std::string_view controller_id, Params params);

// Nothing unless the device is in hardware mode; then whether its firmware is dark.
std::optional<bool> hardware_mode_power_off(std::string_view controller_id, Params params, const Settings& settings);
// Puts the map into software mode; whether it changed.
bool set_software_online_in_settings(std::string_view controller_id, Params params, Settings& settings);
// Applies a power change of the device or one of its scopes to its settings; whether they changed.
bool apply_power_transition_for_config(std::string_view controller_id, Params params, config::DeviceConfig& config,
                                       bool off);
// Adds "hardware_enabled": true to a patch object that changes a firmware-effect setting without
// saying which mode it wants.
void complete_settings_patch_for_hardware_mode(std::string_view controller_id, Params params, nlohmann::json& patch);
// {"hardware_enabled": true} and the fourteen firmware-effect settings, stored or default.
nlohmann::json current_offline_settings_snapshot(const Settings& settings);
// Stores one value; whether the map changed.
bool set_setting(Settings& settings, std::string_view key, nlohmann::json value);
// How the firmware reads "loop_effect": whole numbers as they are (floats truncated, saturating),
// decimal texts with an optional sign; anything else, and a missing key, as 4.
std::int64_t read_loop_effect(const Settings& settings);

// set_software_online_in_settings on the device's configuration, with the active controller's id
// and declarations. Takes the controller's lock, then the configuration's, never both; the
// caller may hold the device table. Fails only on a poisoned lock.
std::expected<bool, std::string> set_software_online_for_device_config(const manager::ManagedDevice& device);
// The same, and when the map changed, its copy pushed to the controller; the controller's error
// is returned (the map keeps its software-mode value).
std::expected<bool, std::string> set_software_online_for_device_and_apply(const manager::ManagedDevice& device);

}  // namespace mode_policy
