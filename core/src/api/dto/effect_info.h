/*
 * Defines the client-facing description of effects and their parameters, and how each part is
 * written as JSON. Every parameter has common members plus one kind from a six-way variant. Each
 * kind's static tag becomes the parameter's "type", and its Record gives the fields written after
 * the common members. Dependencies, select options, range defaults and whole effects are written
 * through their own Records or codecs, and optional members are left out when absent. Only writers
 * are declared here.
 */
#pragma once

// How effects and their parameters are described to clients: the effect list with the parameter
// schema of every effect, labels and groups localised with the plug-in's translations.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "catalog/effect_param.h"
#include "catalog/localized_text.h"
#include "record/record.h"

namespace api::dto {

struct SelectOptionInfo {
  LocalizedText label;
  // Only numbers are allowed here. The select default is checked against these values with a
  // tolerance rather than exact equality.
  double value = 0.0;
  bool operator==(const SelectOptionInfo&) const = default;
};

// Makes a parameter depend on another parameter's value; without a key, only the behaviour.
struct ParamDependencyInfo {
  std::optional<std::string> key;
  // Each condition is omitted from the output when absent.
  std::optional<double> equals;
  std::optional<double> not_equals;
  plugin::catalog::DependencyBehavior behavior = plugin::catalog::DependencyBehavior::Disable;
  bool operator==(const ParamDependencyInfo&) const = default;
};

// The default of a range slider, written as [low, high].
struct ValueRange {
  double low = 0.0;
  double high = 0.0;
  bool operator==(const ValueRange&) const = default;
};

struct SliderInfo {
  static constexpr std::string_view tag = "slider";
  double min = 0.0;
  double max = 0.0;
  double step = 0.0;
  double default_value = 0.0;
  bool operator==(const SliderInfo&) const = default;
};

struct RangeSliderInfo {
  static constexpr std::string_view tag = "range-slider";
  double min = 0.0;
  double max = 0.0;
  double step = 0.0;
  // Written by the ValueRange codec as a two-number array. For example, low 0.2 and high 0.8 give
  // "default": [0.2, 0.8].
  ValueRange default_value;
  bool operator==(const RangeSliderInfo&) const = default;
};

struct SelectInfo {
  static constexpr std::string_view tag = "select";
  // May differ from the catalog's declared default, because `from_param` checks it against the
  // options.
  double default_value = 0.0;
  std::vector<SelectOptionInfo> options;
  bool operator==(const SelectInfo&) const = default;
};

struct ToggleInfo {
  static constexpr std::string_view tag = "toggle";
  bool default_value = false;
  bool operator==(const ToggleInfo&) const = default;
};

struct ColorInfo {
  static constexpr std::string_view tag = "color";
  std::string default_value;
  bool operator==(const ColorInfo&) const = default;
};

struct MultiColorInfo {
  static constexpr std::string_view tag = "multi-color";
  std::vector<std::string> default_value;
  // These counts are copied from the catalog unchanged. Nothing here checks them against each
  // other or against the default list's length.
  std::optional<std::uint64_t> fixed_count;
  std::optional<std::uint64_t> min_count;
  std::optional<std::uint64_t> max_count;
  bool operator==(const MultiColorInfo&) const = default;
};

using EffectParamKindInfo = std::variant<SliderInfo, RangeSliderInfo, SelectInfo, ToggleInfo, ColorInfo, MultiColorInfo>;

// One parameter of an effect, tagged by "type".
struct EffectParamInfo {
  // The parameter key as declared in the catalog, copied unchanged.
  std::string key;
  LocalizedText label;
  std::optional<LocalizedText> group;
  EffectParamKindInfo kind;
  std::optional<ParamDependencyInfo> dependency;

  // The client form of a declared parameter. Select options are resolved now; a resolver that fails
  // is logged and leaves no options. The reported select default is the declared one while some
  // option's value lies within the double epsilon of it (or there are no options), else the first
  // option's value.
  static EffectParamInfo from_param(const plugin::catalog::EffectParam& param,
                                    std::span<const LocaleTranslations> locales);
  // One description per parameter, in input order. A parameter whose select options fail to
  // resolve still gets an entry, with no options.
  static std::vector<EffectParamInfo> from_params(std::span<const plugin::catalog::EffectParam> params,
                                                  std::span<const LocaleTranslations> locales);

  bool operator==(const EffectParamInfo&) const = default;
};

// One effect of the effect list.
struct EffectInfo {
  std::string id;
  LocalizedText name;
  std::optional<LocalizedText> description;
  std::optional<LocalizedText> group;
  std::optional<std::string> icon;       // null when absent
  std::vector<std::string> permissions;  // left out when empty
  std::vector<EffectParamInfo> params;
  bool operator==(const EffectInfo&) const = default;
};

// Left out of a record when empty.
inline bool is_empty_list(const std::vector<std::string>& list) { return list.empty(); }

}  // namespace api::dto

template <>
struct record::Record<api::dto::SelectOptionInfo> {
  static constexpr std::string_view name = "SelectOptionInfo";
  static constexpr auto fields = std::tuple{
      field("label", &api::dto::SelectOptionInfo::label),
      field("value", &api::dto::SelectOptionInfo::value),
  };
};

template <>
struct record::Record<api::dto::ParamDependencyInfo> {
  static constexpr std::string_view name = "ParamDependencyInfo";
  // "behavior" is always written; key, equals and notEquals appear only when set.
  static constexpr auto fields = std::tuple{
      field("key", &api::dto::ParamDependencyInfo::key).omit_if_none(),
      field("equals", &api::dto::ParamDependencyInfo::equals).omit_if_none(),
      field("notEquals", &api::dto::ParamDependencyInfo::not_equals).omit_if_none(),
      field("behavior", &api::dto::ParamDependencyInfo::behavior),
  };
};

template <>
struct record::Codec<api::dto::ValueRange> {
  // Only a writer is given. This text serves error reporting.
  static std::string expecting() { return "an array of two numbers"; }
  static nlohmann::ordered_json write(const api::dto::ValueRange& range) {
    // Writes low first, then high, so the position in the array carries the meaning.
    return nlohmann::ordered_json::array({Codec<double>::write(range.low), Codec<double>::write(range.high)});
  }
};

template <>
struct record::Record<api::dto::SliderInfo> {
  static constexpr std::string_view name = "SliderInfo";
  static constexpr auto fields = std::tuple{
      field("min", &api::dto::SliderInfo::min),
      field("max", &api::dto::SliderInfo::max),
      field("step", &api::dto::SliderInfo::step),
      field("default", &api::dto::SliderInfo::default_value),
  };
};

template <>
struct record::Record<api::dto::RangeSliderInfo> {
  static constexpr std::string_view name = "RangeSliderInfo";
  static constexpr auto fields = std::tuple{
      field("min", &api::dto::RangeSliderInfo::min),
      field("max", &api::dto::RangeSliderInfo::max),
      field("step", &api::dto::RangeSliderInfo::step),
      field("default", &api::dto::RangeSliderInfo::default_value),
  };
};

template <>
struct record::Record<api::dto::SelectInfo> {
  static constexpr std::string_view name = "SelectInfo";
  // The default is written before the options list.
  static constexpr auto fields = std::tuple{
      field("default", &api::dto::SelectInfo::default_value),
      field("options", &api::dto::SelectInfo::options),
  };
};

template <>
struct record::Record<api::dto::ToggleInfo> {
  static constexpr std::string_view name = "ToggleInfo";
  static constexpr auto fields = std::tuple{field("default", &api::dto::ToggleInfo::default_value)};
};

template <>
struct record::Record<api::dto::ColorInfo> {
  static constexpr std::string_view name = "ColorInfo";
  static constexpr auto fields = std::tuple{field("default", &api::dto::ColorInfo::default_value)};
};

template <>
struct record::Record<api::dto::MultiColorInfo> {
  static constexpr std::string_view name = "MultiColorInfo";
  // The three counts appear only when set, so a client sees only the limits the catalog declared.
  static constexpr auto fields = std::tuple{
      field("default", &api::dto::MultiColorInfo::default_value),
      field("fixedCount", &api::dto::MultiColorInfo::fixed_count).omit_if_none(),
      field("minCount", &api::dto::MultiColorInfo::min_count).omit_if_none(),
      field("maxCount", &api::dto::MultiColorInfo::max_count).omit_if_none(),
  };
};

// {"type", "key", "label", "group"?, the kind's fields..., "dependency"?}
template <>
struct record::Codec<api::dto::EffectParamInfo> {
  static std::string expecting() { return "struct EffectParamInfo"; }
  // Written by hand, so the chosen kind's fields sit in the same object as the common members.
  static nlohmann::ordered_json write(const api::dto::EffectParamInfo& param);
};

template <>
struct record::Record<api::dto::EffectInfo> {
  static constexpr std::string_view name = "EffectInfo";
  // Member order here is the output order. Description and group disappear when absent, and
  // permissions disappear when empty.
  static constexpr auto fields = std::tuple{
      field("id", &api::dto::EffectInfo::id),
      field("name", &api::dto::EffectInfo::name),
      field("description", &api::dto::EffectInfo::description).omit_if_none(),
      field("group", &api::dto::EffectInfo::group).omit_if_none(),
      field("icon", &api::dto::EffectInfo::icon),
      field("permissions", &api::dto::EffectInfo::permissions).omit_if(api::dto::is_empty_list),
      field("params", &api::dto::EffectInfo::params),
  };
};
