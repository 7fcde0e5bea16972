/*
 * Reads and rewrites a device's controller-settings map according to the hardware-mode policy. The
 * functions that change the mode first ask `applies`, so other controllers leave the map
 * untouched. set_setting reports whether a value really differed, so callers can skip pushing an
 * unchanged map. Switching off stores the fourteen offline_settings values, or their fallbacks,
 * under a stash key and forces the dark values; switching on copies the stash back. The
 * device-level helpers read the controller's declarations under its lock, release it, and then
 * edit the configuration under the configuration's own lock.
 */
#include "manager/mode_policy/mode_policy.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

namespace mode_policy {

namespace {

// The firmware-effect settings a stash holds, in this order, with the value used when the map
// lacks one.
const std::array<std::pair<std::string_view, nlohmann::json>, 14>& offline_settings() {
  // These fallbacks go into the stash when the map lacks a setting; the one for loop_effect equals
  // DEFAULT_LOOP_EFFECT.
  static const std::array<std::pair<std::string_view, nlohmann::json>, 14> settings = {{
      {"effect_scope", "loop"},
      {"target_channel", "all"},
      {"loop_effect", 4},
      {"boot_effect", 0},
      {"brightness", 100},
      {"step", 1},
      {"size", 1},
      {"delay", 0},
      {"color_preset", "web_default"},
      {"custom_color", "#ffffff"},
      {"palette_group", 0},
      {"palette_blend", false},
      {"vmap_process", false},
      {"preview_boot", false},
  }};
  return settings;
}

constexpr std::int64_t DEFAULT_LOOP_EFFECT = 4;

bool hardware_enabled(const Settings& settings) {
  const auto found = settings.find(std::string(HARDWARE_ENABLED));
  // A missing key counts as software mode.
  return found != settings.end() && found->second == true;
}

std::string text_or(const Settings& settings, std::string_view key, std::string_view fallback) {
  const auto found = settings.find(std::string(key));
  // A present but non-string value also gives the fallback, so "effect_scope": 5 reads as "loop".
  if (found == settings.end() || !found->second.is_string()) return std::string(fallback);
  return found->second.get<std::string>();
}

// Example: "-12" sets negative and strips the sign, builds -1 then -12, and returns -12. Empty
// text, a lone sign, or any non-digit gives nothing.
std::optional<std::int64_t> parse_decimal(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // Accumulated negatively, so that the smallest 64-bit value parses too.
  std::int64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    // This checks value * 10 - digit >= min without overflowing. Integer division rounds toward
    // zero here, which gives the exact bound.
    if (value < (std::numeric_limits<std::int64_t>::min() + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (negative) return value;
  // "9223372036854775808" accumulates to min, which has no positive counterpart, so it is rejected
  // and the caller falls back to 4.
  if (value == std::numeric_limits<std::int64_t>::min()) return std::nullopt;
  return -value;
}

std::int64_t truncate_saturating(double value) {
  // NaN reads as the default. Values at or beyond ±2^63 saturate, and the rest truncate: 2.9 gives
  // 2, and -2.9 gives -2.
  if (std::isnan(value)) return DEFAULT_LOOP_EFFECT;
  if (value >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (value <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(std::trunc(value));
}

struct ControllerDeclarations {
  std::string controller_id;
  std::vector<interface::ControllerDeviceConfigParam> params;
};

std::expected<ControllerDeclarations, std::string> read_declarations(const manager::ManagedDevice& device) {
  // The id and the parameters are read in one locked call, so both come from the same controller;
  // a with_lock error becomes the returned error.
  return device.active_candidate().controller->with_lock([](std::unique_ptr<interface::Controller>& controller) {
    return ControllerDeclarations{controller->controller_id(), controller->device_config_params()};
  });
}

}  // namespace

bool applies(std::string_view controller_id, Params params) {
  return controller_id == HARDWARE_MODE_CONTROLLER_ID &&
         std::any_of(params.begin(), params.end(),
                     [](const interface::ControllerDeviceConfigParam& p) { return p.key == HARDWARE_ENABLED; });
}

std::int64_t read_loop_effect(const Settings& settings) {
  const auto found = settings.find("loop_effect");
  if (found == settings.end()) return DEFAULT_LOOP_EFFECT;
  const nlohmann::json& value = found->second;
  switch (value.type()) {
    case nlohmann::json::value_t::number_integer:
      return value.get<std::int64_t>();
    case nlohmann::json::value_t::number_unsigned: {
      const auto unsigned_value = value.get<std::uint64_t>();
      // An unsigned value above the int64 maximum reads as the default instead of wrapping: 2^63
      // gives 4.
      if (unsigned_value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return DEFAULT_LOOP_EFFECT;
      return static_cast<std::int64_t>(unsigned_value);
    }
    case nlohmann::json::value_t::number_float:
      return truncate_saturating(value.get<double>());
    case nlohmann::json::value_t::string:
      return parse_decimal(value.get_ref<const std::string&>()).value_or(DEFAULT_LOOP_EFFECT);
    default:
      return DEFAULT_LOOP_EFFECT;
  }
}

std::optional<bool> hardware_mode_power_off(std::string_view controller_id, Params params, const Settings& settings) {
  // Dark needs all three conditions together, and missing texts count as "loop" and "all". So a
  // map with only "hardware_enabled": true and "loop_effect": 0 is dark.
  if (!applies(controller_id, params) || settings.empty() || !hardware_enabled(settings)) return std::nullopt;
  return text_or(settings, "effect_scope", "loop") == "loop" && text_or(settings, "target_channel", "all") == "all" &&
         read_loop_effect(settings) == 0;
}

bool set_setting(Settings& settings, std::string_view key, nlohmann::json value) {
  const auto found = settings.find(std::string(key));
  // Values are compared as JSON; an equal value leaves the map alone and reports no change.
  if (found != settings.end() && found->second == value) return false;
  settings.insert_or_assign(std::string(key), std::move(value));
  return true;
}

bool set_software_online_in_settings(std::string_view controller_id, Params params, Settings& settings) {
  if (!applies(controller_id, params)) return false;
  const auto found = settings.find(std::string(HARDWARE_ENABLED));
  // Only an explicit false counts as already done. A missing key is written as false and reported
  // as a change.
  if (found != settings.end() && found->second == false) return false;
  settings.insert_or_assign(std::string(HARDWARE_ENABLED), false);
  return true;
}

nlohmann::json current_offline_settings_snapshot(const Settings& settings) {
  auto snapshot = nlohmann::json::object();
  // Including the flag means that writing the stash back also turns hardware mode on again.
  snapshot[std::string(HARDWARE_ENABLED)] = true;
  for (const auto& [key, fallback] : offline_settings()) {
    const auto found = settings.find(std::string(key));
    snapshot[std::string(key)] = found != settings.end() ? found->second : fallback;
  }
  return snapshot;
}

bool apply_power_transition_for_config(std::string_view controller_id, Params params, config::DeviceConfig& config,
                                       bool off) {
  if (!applies(controller_id, params)) return false;
  Settings& settings = config.controller_settings;
  // The mode is read once, before any writes. `stash` is a lambda, so it looks the key up at each
  // use.
  const std::optional<std::string> mode = [&]() -> std::optional<std::string> {
    const auto found = settings.find(std::string(POWER_RESTORE_MODE));
    if (found == settings.end() || !found->second.is_string()) return std::nullopt;
    return found->second.get<std::string>();
  }();
  const auto stash = [&]() -> const nlohmann::json* {
    const auto found = settings.find(std::string(POWER_RESTORE_SETTINGS));
    return found != settings.end() && found->second.is_object() ? &found->second : nullptr;
  };

  bool changed = false;
  if (!off) {
    // When the last switch-off was not in hardware mode, or none was recorded, switching on only
    // returns to software mode.
    if (mode != RESTORE_HARDWARE_OFFLINE) return set_software_online_in_settings(controller_id, params, settings);
    nlohmann::json restore;
    if (const nlohmann::json* stashed = stash()) {
      restore = *stashed;
    } else {
      // Without a stash, loop_effect is forced to 4, so the restored map fails
      // hardware_mode_power_off's dark test.
      restore = current_offline_settings_snapshot(settings);
      restore["loop_effect"] = DEFAULT_LOOP_EFFECT;
    }
    // `|=` lets every key be written and reports a change if any one differed. The mode and stash
    // keys stay in the map.
    for (auto& [key, value] : restore.items()) changed |= set_setting(settings, key, value);
    changed |= set_setting(settings, HARDWARE_ENABLED, true);
    return changed;
  }

  // Switching off in software mode only records the mode, so the next switch-on takes the
  // software-online path.
  if (!hardware_enabled(settings)) return set_setting(settings, POWER_RESTORE_MODE, RESTORE_SOFTWARE_ONLINE);
  // A second switch-off finds the firmware dark already and keeps the stash of the first.
  const bool already_dark = mode == RESTORE_HARDWARE_OFFLINE && stash() != nullptr &&
                            hardware_mode_power_off(controller_id, params, settings) == true;
  // Without this check, a second switch-off would stash the dark values, and switching on would
  // restore loop effect 0.
  if (!already_dark) changed |= set_setting(settings, POWER_RESTORE_SETTINGS, current_offline_settings_snapshot(settings));
  changed |= set_setting(settings, POWER_RESTORE_MODE, RESTORE_HARDWARE_OFFLINE);
  changed |= set_setting(settings, HARDWARE_ENABLED, true);
  changed |= set_setting(settings, "effect_scope", "loop");
  changed |= set_setting(settings, "target_channel", "all");
  changed |= set_setting(settings, "loop_effect", 0);
  return changed;
}

void complete_settings_patch_for_hardware_mode(std::string_view controller_id, Params params, nlohmann::json& patch) {
  // A patch that names the mode itself is left as it is; a non-object patch is ignored.
  if (!patch.is_object() || patch.contains(HARDWARE_ENABLED) || !applies(controller_id, params)) return;
  const bool touches_firmware_effect = std::any_of(offline_settings().begin(), offline_settings().end(),
                                                   [&](const auto& setting) { return patch.contains(setting.first); });
  if (touches_firmware_effect) patch[std::string(HARDWARE_ENABLED)] = true;
}

std::expected<bool, std::string> set_software_online_for_device_config(const manager::ManagedDevice& device) {
  auto declared = read_declarations(device);
  // No configuration lock is taken when the controller could not be read.
  if (!declared) return std::unexpected(std::move(declared).error());
  return device.config->with_lock([&](config::DeviceConfig& config) {
    return set_software_online_in_settings(declared->controller_id, declared->params, config.controller_settings);
  });
}

std::expected<bool, std::string> set_software_online_for_device_and_apply(const manager::ManagedDevice& device) {
  auto changed = set_software_online_for_device_config(device);
  // An error or an unchanged map is returned as is, and the controller is not contacted.
  if (!changed || !*changed) return changed;
  // A copy is taken under the configuration lock, and that lock is released before the
  // controller's lock is taken.
  auto settings = device.config->with_lock([](const config::DeviceConfig& config) { return config.controller_settings; });
  if (!settings) return std::unexpected(std::move(settings).error());
  auto applied = device.active_candidate().controller->with_lock(
      [&](std::unique_ptr<interface::Controller>& controller) { return controller->update_device_config(std::move(*settings)); });
  // The controller's error is returned, while the stored map stays in software mode.
  if (!applied) return std::unexpected(std::move(applied).error());
  return true;
}

}  // namespace mode_policy
