/*
 * Validates and presents a device's controller settings. Each parameter kind (slider, toggle,
 * color, select) has a default, a sanitizer and a client form. Stored values are read through
 * current_value, which falls back to the default when the stored value is missing or fails
 * sanitize_value. Patches are checked key by key before any result is returned, and the power
 * helpers decide whether a whole device counts as off.
 */
#include "manager/device_settings/device_settings.h"

#include <algorithm>
#include <type_traits>
#include <variant>

#include <fmt/format.h>

#include "util/select_match.h"

namespace device_settings {

namespace {

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Tests the six ASCII blanks directly, so no locale is consulted.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The option values a select offers: its static list, or the actions of its set.
std::vector<nlohmann::json> option_values(const interface::SelectParamKind& select) {
  std::vector<nlohmann::json> values;
  // Action-set selects take their values from the named set's actions. Static selects keep every
  // option's value, including values that are neither a number nor text.
  if (const auto* set = std::get_if<interface::SoftwareActionSet>(&select.options)) {
    for (auto& option : software_action_options(set->name)) values.push_back(std::move(option.value));
  } else {
    for (const auto& option : std::get<std::vector<interface::ControllerConfigSelectOption>>(select.options)) {
      values.push_back(option.value);
    }
  }
  return values;
}

// The declared default while it is a number or a text naming an option, else the first option;
// null without options.
nlohmann::json select_default(const nlohmann::json& declared, const std::vector<nlohmann::json>& options) {
  // Example: with options [1, 2], a declared 3 gives 1. A declared "2" also gives 1, because text
  // never matches a number. A declared boolean is never kept.
  if (options.empty()) return nullptr;
  if (declared.is_number() || declared.is_string()) {
    for (const auto& option : options) {
      if (select_value_matches(declared, option)) return declared;
    }
  }
  return options.front();
}

std::string color_default(const std::string& declared) {
  return normalize_color_value(declared).value_or(std::string(DEFAULT_COLOR));
}

const Param* find_param(Params params, std::string_view key) {
  // The first parameter with the key wins; later duplicates are never reached.
  const auto found = std::find_if(params.begin(), params.end(), [&](const Param& p) { return p.key == key; });
  return found == params.end() ? nullptr : &*found;
}

std::string unknown_setting(std::string_view key) { return fmt::format("Unknown device setting '{}'", key); }

// The stored value while it passes, else the default.
nlohmann::json current_value(const Param& param, const StoredSettings& stored) {
  if (const auto found = stored.find(param.key); found != stored.end()) {
    // A stored value that fails sanitizing is replaced by the default without being reported.
    if (auto sanitized = sanitize_value(param, found->second)) return std::move(*sanitized);
  }
  return default_value(param);
}

// The client form of one setting; none for a select left without options.
std::optional<api::dto::DeviceConfigParamInfo> param_info(const Param& param, const TextLocalizer& localize) {
  api::dto::DeviceConfigParamInfo info;
  info.key = param.key;
  info.label = localize(param.label);
  // Declared labels and groups are localized, but action-set labels are sent as plain text.
  if (param.group) info.group = localize(*param.group);
  const bool kept = std::visit(
      [&](const auto& kind) {
        using Kind = std::remove_cvref_t<decltype(kind)>;
        if constexpr (std::is_same_v<Kind, interface::SliderParamKind>) {
          info.kind = api::dto::DeviceSliderInfo{kind.min, kind.max, kind.step,
                                                 util::clamp_between(kind.default_value, kind.min, kind.max)};
        } else if constexpr (std::is_same_v<Kind, interface::ToggleParamKind>) {
          info.kind = api::dto::DeviceToggleInfo{kind.default_value};
        } else if constexpr (std::is_same_v<Kind, interface::ColorParamKind>) {
          info.kind = api::dto::DeviceColorInfo{color_default(kind.default_value)};
        } else {
          static_assert(std::is_same_v<Kind, interface::SelectParamKind>);
          api::dto::DeviceSelectInfo select;
          if (const auto* set = std::get_if<interface::SoftwareActionSet>(&kind.options)) {
            for (auto& option : software_action_options(set->name)) {
              select.options.push_back({api::dto::LocalizedText::plain(std::move(option.label)), std::move(option.value)});
            }
          } else {
            for (const auto& option : std::get<std::vector<interface::ControllerConfigSelectOption>>(kind.options)) {
              // Options of other JSON types are dropped from the client form only; option_values
              // still includes them.
              if (!option.value.is_number() && !option.value.is_string()) continue;
              select.options.push_back({localize(option.label), option.value});
            }
          }
          // Returning false makes param_info give none, so build_device_settings_state leaves this
          // setting out of params.
          if (select.options.empty()) return false;
          std::vector<nlohmann::json> values;
          for (const auto& option : select.options) values.push_back(option.value);
          // The default is chosen among the filtered values. It can differ from default_value's,
          // which also sees the dropped options, for example a boolean first option.
          select.default_value = select_default(kind.default_value, values);
          info.kind = std::move(select);
        }
        return true;
      },
      param.kind);
  if (!kept) return std::nullopt;
  return info;
}

}  // namespace

bool select_value_matches(const nlohmann::json& value, const nlohmann::json& option) {
  if (value.is_number() && option.is_number()) {
    // Both numbers are read as double before same_select_number compares them. Mixed kinds, such
    // as "1" against 1, never match.
    return util::same_select_number(value.get<double>(), option.get<double>());
  }
  if (value.is_string() && option.is_string()) return value.get_ref<const std::string&>() == option.get_ref<const std::string&>();
  return false;
}

nlohmann::json default_value(const Param& param) {
  return std::visit(
      [](const auto& kind) -> nlohmann::json {
        using Kind = std::remove_cvref_t<decltype(kind)>;
        if constexpr (std::is_same_v<Kind, interface::SliderParamKind>) {
          return util::clamp_between(kind.default_value, kind.min, kind.max);
        } else if constexpr (std::is_same_v<Kind, interface::ToggleParamKind>) {
          return kind.default_value;
        } else if constexpr (std::is_same_v<Kind, interface::ColorParamKind>) {
          return color_default(kind.default_value);
        } else {
          static_assert(std::is_same_v<Kind, interface::SelectParamKind>);
          // A select without options defaults to null.
          return select_default(kind.default_value, option_values(kind));
        }
      },
      param.kind);
}

std::expected<nlohmann::json, std::string> sanitize_value(const Param& param, const nlohmann::json& value) {
  const std::string& key = param.key;
  return std::visit(
      [&](const auto& kind) -> std::expected<nlohmann::json, std::string> {
        using Kind = std::remove_cvref_t<decltype(kind)>;
        if constexpr (std::is_same_v<Kind, interface::SliderParamKind>) {
          if (!value.is_number()) return std::unexpected(fmt::format("Device setting '{}' must be numeric", key));
          // A slider value outside the range is not rejected; it is passed through clamp_between
          // with the slider's bounds.
          return nlohmann::json(util::clamp_between(value.get<double>(), kind.min, kind.max));
        } else if constexpr (std::is_same_v<Kind, interface::ToggleParamKind>) {
          if (!value.is_boolean()) return std::unexpected(fmt::format("Device setting '{}' must be boolean", key));
          return value;
        } else if constexpr (std::is_same_v<Kind, interface::ColorParamKind>) {
          std::optional<std::string> color;
          if (value.is_string()) color = normalize_color_value(value.get_ref<const std::string&>());
          // Non-text values and malformed text give the same error.
          if (!color) return std::unexpected(fmt::format("Device setting '{}' must be a hex color", key));
          return nlohmann::json(std::move(*color));
        } else {
          static_assert(std::is_same_v<Kind, interface::SelectParamKind>);
          if (!value.is_number() && !value.is_string()) {
            return std::unexpected(fmt::format("Device setting '{}' has invalid select value", key));
          }
          // Static options of any JSON type are searched, but only a number or text can match.
          const auto options = option_values(kind);
          const bool listed = std::any_of(options.begin(), options.end(),
                                          [&](const nlohmann::json& option) { return select_value_matches(value, option); });
          if (!listed) return std::unexpected(fmt::format("Device setting '{}' value is not one of the allowed options", key));
          // The value is returned as given, not replaced by the option it matched.
          return value;
        }
      },
      param.kind);
}

std::optional<std::string> normalize_color_value(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  // Only one leading '#' is removed, so "##abc" fails the length check.
  if (text.starts_with('#')) text.remove_prefix(1);
  if (text.size() != 3 && text.size() != 6) return std::nullopt;
  if (!std::all_of(text.begin(), text.end(), is_hex_digit)) return std::nullopt;
  std::string out = "#";
  for (const char c : text) {
    const char lower = (c >= 'A' && c <= 'F') ? static_cast<char>(c - 'A' + 'a') : c;
    // Three-digit forms double each digit: " #AbC " is trimmed, loses its '#' and becomes
    // "#aabbcc". Six-digit forms are only lowercased.
    out.append(text.size() == 3 ? 2 : 1, lower);
  }
  return out;
}

std::vector<interface::ControllerConfigSelectOption> software_action_options(std::string_view action_set) {
  std::vector<interface::ControllerConfigSelectOption> options;
  for (auto& action : interface::software_actions(action_set)) {
    // The label is the action prefixed with "softwareAction."; the value is the bare action.
    options.push_back({"softwareAction." + action, std::move(action)});
  }
  return options;
}

std::expected<nlohmann::json, std::string> selected_setting_value(const config::DeviceConfig& config, Params params,
                                                                  std::string_view key) {
  const Param* param = find_param(params, key);
  if (param == nullptr) return std::unexpected(unknown_setting(key));
  return current_value(*param, config.controller_settings);
}

std::expected<nlohmann::json, std::string> sanitize_settings_patch(Params params, const nlohmann::json& patch) {
  auto out = nlohmann::json::object();
  // A patch that is not an object gives an empty object, not an error.
  if (!patch.is_object()) return out;
  for (const auto& [key, value] : patch.items()) {  // sorted keys
    const Param* param = find_param(params, key);
    // The first unknown key or invalid value rejects the whole patch; no partial result is
    // returned.
    if (param == nullptr) return std::unexpected(unknown_setting(key));
    auto sanitized = sanitize_value(*param, value);
    if (!sanitized) return std::unexpected(std::move(sanitized).error());
    out[key] = std::move(*sanitized);
  }
  return out;
}

manager::dto::DeviceSettingsState build_device_settings_state(Params params, const StoredSettings& stored,
                                                              const TextLocalizer& localize) {
  manager::dto::DeviceSettingsState state;
  for (const auto& param : params) {
    if (auto info = param_info(param, localize)) state.params.push_back(std::move(*info));
  }
  // When no setting is visible, values stays empty. Otherwise every parameter gets a value, hidden
  // selects included, and theirs is the null default.
  if (state.params.empty()) return state;
  for (const auto& param : params) state.values[param.key] = current_value(param, stored);
  return state;
}

bool output_power_is_off(const config::OutputConfig& output) {
  // A segmented output is off only when all of its segments are off; its own power flag is not
  // consulted.
  if (output.is_segmented()) {
    return std::all_of(output.segments.begin(), output.segments.end(),
                       [](const config::SegmentConfig& segment) { return segment.power.off; });
  }
  return output.power.off;
}

bool device_power_is_off(const config::DeviceConfig& config) {
  // The device-level flag decides only when there are no outputs. Otherwise, one output that is on
  // makes the device count as on.
  if (config.outputs.empty()) return config.power.off;
  return std::all_of(config.outputs.begin(), config.outputs.end(), output_power_is_off);
}

}  // namespace device_settings
