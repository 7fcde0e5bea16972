/*
 * Describes the settings a controller declares for a device, in the form sent to clients. Each
 * setting has a key, a localised label, an optional group, and one kind held in a variant: slider,
 * select, toggle or colour. Each kind's static tag supplies the "type" member. Its Record lists
 * the fields written after the common members. The setting's own codec declares only a writer.
 */
#pragma once

// How the device settings that a controller declares are described to clients.

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "catalog/localized_text.h"
#include "record/record.h"

namespace api::dto {

// One choice of a select setting. Its value may be any JSON value, unlike effect select options,
// whose values are numbers.
struct DeviceConfigSelectOptionInfo {
  LocalizedText label;
  nlohmann::json value;  // stored when the option is chosen
  bool operator==(const DeviceConfigSelectOptionInfo&) const = default;
};

struct DeviceSliderInfo {
  static constexpr std::string_view tag = "slider";
  double min = 0.0;
  double max = 0.0;
  double step = 0.0;
  double default_value = 0.0;
  bool operator==(const DeviceSliderInfo&) const = default;
};

struct DeviceSelectInfo {
  static constexpr std::string_view tag = "select";
  // The default is any JSON value, like the option values beside it.
  nlohmann::json default_value;
  std::vector<DeviceConfigSelectOptionInfo> options;
  bool operator==(const DeviceSelectInfo&) const = default;
};

struct DeviceToggleInfo {
  static constexpr std::string_view tag = "toggle";
  bool default_value = false;
  bool operator==(const DeviceToggleInfo&) const = default;
};

struct DeviceColorInfo {
  static constexpr std::string_view tag = "color";
  // The colour default is kept as a plain string, and no format is checked here.
  std::string default_value;
  bool operator==(const DeviceColorInfo&) const = default;
};

using DeviceConfigParamKindInfo = std::variant<DeviceSliderInfo, DeviceSelectInfo, DeviceToggleInfo, DeviceColorInfo>;

// One device setting of a controller, tagged by "type".
struct DeviceConfigParamInfo {
  std::string key;
  LocalizedText label;
  std::optional<LocalizedText> group;
  // The alternative held here decides the "type" tag and which fields follow the common members.
  DeviceConfigParamKindInfo kind;
  bool operator==(const DeviceConfigParamInfo&) const = default;
};

}  // namespace api::dto

template <>
struct record::Record<api::dto::DeviceConfigSelectOptionInfo> {
  static constexpr std::string_view name = "DeviceConfigSelectOptionInfo";
  static constexpr auto fields = std::tuple{
      field("label", &api::dto::DeviceConfigSelectOptionInfo::label),
      field("value", &api::dto::DeviceConfigSelectOptionInfo::value),
  };
};

template <>
struct record::Record<api::dto::DeviceSliderInfo> {
  static constexpr std::string_view name = "DeviceSliderInfo";
  // `default_value` is written under the JSON name "default". Every kind below is renamed the same
  // way.
  static constexpr auto fields = std::tuple{
      field("min", &api::dto::DeviceSliderInfo::min),
      field("max", &api::dto::DeviceSliderInfo::max),
      field("step", &api::dto::DeviceSliderInfo::step),
      field("default", &api::dto::DeviceSliderInfo::default_value),
  };
};

template <>
struct record::Record<api::dto::DeviceSelectInfo> {
  static constexpr std::string_view name = "DeviceSelectInfo";
  static constexpr auto fields = std::tuple{
      field("default", &api::dto::DeviceSelectInfo::default_value),
      field("options", &api::dto::DeviceSelectInfo::options),
  };
};

template <>
struct record::Record<api::dto::DeviceToggleInfo> {
  static constexpr std::string_view name = "DeviceToggleInfo";
  static constexpr auto fields = std::tuple{field("default", &api::dto::DeviceToggleInfo::default_value)};
};

template <>
struct record::Record<api::dto::DeviceColorInfo> {
  static constexpr std::string_view name = "DeviceColorInfo";
  static constexpr auto fields = std::tuple{field("default", &api::dto::DeviceColorInfo::default_value)};
};

// {"type", "key", "label", "group"?, the kind's fields...}
template <>
struct record::Codec<api::dto::DeviceConfigParamInfo> {
  // The text used when a value of the wrong JSON type is reported.
  static std::string expecting() { return "struct DeviceConfigParamInfo"; }
  // Written by hand, so the chosen kind's fields sit in the same object as the common members
  // instead of in a nested one.
  static nlohmann::ordered_json write(const api::dto::DeviceConfigParamInfo& param);
};
