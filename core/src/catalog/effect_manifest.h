#pragma once

// An effect plug-in's "category", "icon" and "params": read once per registry load and validated
// into EffectParam records, which never change afterwards.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "catalog/effect_param.h"
#include "record/record.h"

namespace plugin::catalog {

// ---- the section as written ----

struct ManifestSelectOption {
  std::string label;
  double value = 0.0;
};

struct ManifestDependency {
  std::optional<std::string> key;
  std::optional<nlohmann::json> equals;      // kept raw: a number or a boolean is valid
  std::optional<nlohmann::json> not_equals;
  std::optional<std::string> behavior;       // "disable" (also when absent) or "hide"
};

struct ManifestParam {
  std::string key;
  std::string label;
  std::optional<std::string> group;
  std::optional<std::string> kind;  // "slider" when absent
  std::optional<nlohmann::json> default_value;  // kept raw; each kind takes what fits it
  std::optional<double> min;
  std::optional<double> max;
  std::optional<double> step;
  std::optional<std::vector<ManifestSelectOption>> options;
  std::optional<ManifestDependency> dependency;
  std::optional<std::uint64_t> fixed_count;
  std::optional<std::uint64_t> min_count;
  std::optional<std::uint64_t> max_count;
};

struct EffectManifest {
  std::optional<std::string> category;
  std::optional<std::string> icon;
  std::optional<std::vector<ManifestParam>> params;
};

// ---- validated ----

struct EffectSection {
  std::optional<std::string> category;
  std::optional<std::string> icon;
  std::vector<EffectParam> params;  // manifest order
};

// "Invalid manifest JSON: <reader's text>" for a text the reader refuses; a parameter check's own
// message unchanged.
std::expected<EffectSection, std::string> read_effect_section(std::string_view manifest_text);

// The declarations one by one, stopping at the first failed check. None gives no parameters.
std::expected<std::vector<EffectParam>, std::string> parse_manifest_params(
    const std::optional<std::vector<ManifestParam>>& params);

// A parameter's default as JSON: numbers always as floating-point JSON numbers (a declared 50 is
// 50.0), [low, high] for a range, the boolean, the colour text, the list of colour texts.
nlohmann::json default_value_json(const EffectParam& param);

// One member per parameter key holding its default (keys sorted; the later of two parameters
// with one key wins): an effect's default params.
nlohmann::json default_params_json(std::span<const EffectParam> params);

}  // namespace plugin::catalog

template <>
struct record::Record<plugin::catalog::ManifestSelectOption> {
  using M = plugin::catalog::ManifestSelectOption;
  static constexpr std::string_view name = "ManifestSelectOption";
  static constexpr auto fields = std::tuple{field("label", &M::label), field("value", &M::value)};
};

template <>
struct record::Record<plugin::catalog::ManifestDependency> {
  using M = plugin::catalog::ManifestDependency;
  static constexpr std::string_view name = "ManifestDependency";
  static constexpr auto fields = std::tuple{
      field("key", &M::key),
      field("equals", &M::equals),
      field("not_equals", &M::not_equals).also_accepts("notEquals"),
      field("behavior", &M::behavior),
  };
};

template <>
struct record::Record<plugin::catalog::ManifestParam> {
  using M = plugin::catalog::ManifestParam;
  static constexpr std::string_view name = "ManifestParam";
  static constexpr auto fields = std::tuple{
      field("key", &M::key),
      field("label", &M::label),
      field("group", &M::group),
      field("kind", &M::kind).also_accepts("type"),
      field("default", &M::default_value),
      field("min", &M::min),
      field("max", &M::max),
      field("step", &M::step),
      field("options", &M::options),
      field("dependency", &M::dependency),
      field("fixedCount", &M::fixed_count).also_accepts("fixed_count"),
      field("minCount", &M::min_count).also_accepts("min_count"),
      field("maxCount", &M::max_count).also_accepts("max_count"),
  };
};

template <>
struct record::Record<plugin::catalog::EffectManifest> {
  using M = plugin::catalog::EffectManifest;
  static constexpr std::string_view name = "EffectManifest";
  static constexpr auto fields = std::tuple{
      field("category", &M::category),
      field("icon", &M::icon),
      field("params", &M::params),
  };
};
