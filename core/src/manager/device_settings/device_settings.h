#pragma once

// The device settings a controller declares: their defaults, the checks and normal forms of the
// values clients send, the settings part of the device record, and whether a device counts as
// powered off for the button that toggles it. Values already stored are checked again on every
// read, so a controller whose declarations changed never sees a value outside them.
//
// Everything here is pure: the caller holds whatever lock guards the data it passes.

#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "catalog/localized_text.h"
#include "interface/controller.h"
#include "manager/dto/dto.h"
#include "manager/scope/config.h"

namespace device_settings {

using Param = interface::ControllerDeviceConfigParam;
using Params = std::span<const Param>;
using StoredSettings = std::map<std::string, nlohmann::json>;

// Gives a controller's text with the translations of the plug-in behind the controller.
using TextLocalizer = std::function<api::dto::LocalizedText(std::string_view)>;

inline constexpr std::string_view DEFAULT_COLOR = "#ffffff";

// Whether a value names a select option: numbers within the double epsilon, texts when identical;
// nothing else ever matches.
bool select_value_matches(const nlohmann::json& value, const nlohmann::json& option);

nlohmann::json default_value(const Param& param);
// The value to store, or "Device setting '<key>' must be numeric" / "... must be boolean" /
// "... must be a hex color" / "... has invalid select value" / "... value is not one of the allowed
// options".
std::expected<nlohmann::json, std::string> sanitize_value(const Param& param, const nlohmann::json& value);
// "#" and six lower-case hex digits, from three or six hex digits with an optional "#" and
// surrounding white space; none for anything else.
std::optional<std::string> normalize_color_value(std::string_view text);
// The options of a software action set: each action labelled "softwareAction." and its id.
std::vector<interface::ControllerConfigSelectOption> software_action_options(std::string_view action_set);

// The current value of one setting: the stored one while it still passes, else the default;
// "Unknown device setting '<key>'" when the controller does not declare the key.
std::expected<nlohmann::json, std::string> selected_setting_value(const config::DeviceConfig& config, Params params,
                                                                  std::string_view key);
// The patch (a JSON object) with every value checked and normalised, visited in key order; the
// first failing entry's error.
std::expected<nlohmann::json, std::string> sanitize_settings_patch(Params params, const nlohmann::json& patch);

// What clients see of the settings. Selects without options are left out of "params" but keep
// their value; with nothing left the state is empty.
manager::dto::DeviceSettingsState build_device_settings_state(Params params, const StoredSettings& stored,
                                                              const TextLocalizer& localize);

// An output counts as off when all its segments are (for an output whose segments cover it),
// else by its own flag.
bool output_power_is_off(const config::OutputConfig& output);
// The device without outputs by its own flag, else when every output is off.
bool device_power_is_off(const config::DeviceConfig& config);

}  // namespace device_settings
