/*
 * Parses an effect plug-in manifest into validated, typed parameter descriptions and turns their
 * defaults back into JSON. The text is first read into the private Manifest* mirror structs
 * through the record::Record field tables, which take alternate spellings for some keys.
 * read_effect_section passes each declared param through parse_param, which checks the dependency
 * and then calls param_kind. param_kind chooses the EffectParamKind from the kind text and fills
 * per-kind defaults. The first failing param ends parsing with its message. default_value_json and
 * default_params_json run the other way, from typed params to JSON defaults.
 */
#include "plugin/catalog/effect_manifest.h"

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

#include "record/record.h"

namespace plugin::catalog {
namespace {

// One "options" entry of a select param as declared; its value is read as a double.
struct ManifestSelectOption {
  std::string label;
  double value = 0.0;
};

// The raw dependency. equals and not_equals stay raw JSON so that dependency_number can accept
// numbers, booleans or null and refuse everything else with a message.
struct ManifestDependency {
  std::optional<std::string> key;
  std::optional<nlohmann::json> equals;
  std::optional<nlohmann::json> not_equals;
  std::optional<std::string> behavior;
};

// A param exactly as declared. default_value stays raw JSON because its required shape depends on
// kind, and the three counts are read only by the multi-color kind.
struct ManifestParam {
  std::string key;
  std::string label;
  std::optional<std::string> group;
  std::optional<std::string> kind;
  std::optional<nlohmann::json> default_value;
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

}  // namespace
}  // namespace plugin::catalog

// Maps JSON keys onto the mirror structs' members; also_accepts adds a second key spelling for the
// same member.
template <>
struct record::Record<plugin::catalog::ManifestSelectOption> {
  using R = plugin::catalog::ManifestSelectOption;
  static constexpr std::string_view name = "ManifestSelectOption";
  static constexpr auto fields = std::tuple{field("label", &R::label), field("value", &R::value)};
};

template <>
struct record::Record<plugin::catalog::ManifestDependency> {
  using R = plugin::catalog::ManifestDependency;
  static constexpr std::string_view name = "ManifestDependency";
  // The dependency accepts both "not_equals" and "notEquals".
  static constexpr auto fields = std::tuple{
      field("key", &R::key),
      field("equals", &R::equals),
      field("not_equals", &R::not_equals).also_accepts("notEquals"),
      field("behavior", &R::behavior),
  };
};

template <>
struct record::Record<plugin::catalog::ManifestParam> {
  using R = plugin::catalog::ManifestParam;
  static constexpr std::string_view name = "ManifestParam";
  // "type" is accepted in place of "kind", and each count key is accepted in both camelCase and
  // snake_case.
  static constexpr auto fields = std::tuple{
      field("key", &R::key),
      field("label", &R::label),
      field("group", &R::group),
      field("kind", &R::kind).also_accepts("type"),
      field("default", &R::default_value),
      field("min", &R::min),
      field("max", &R::max),
      field("step", &R::step),
      field("options", &R::options),
      field("dependency", &R::dependency),
      field("fixedCount", &R::fixed_count).also_accepts("fixed_count"),
      field("minCount", &R::min_count).also_accepts("min_count"),
      field("maxCount", &R::max_count).also_accepts("max_count"),
  };
};

template <>
struct record::Record<plugin::catalog::EffectManifest> {
  using R = plugin::catalog::EffectManifest;
  static constexpr std::string_view name = "EffectManifest";
  static constexpr auto fields = std::tuple{
      field("category", &R::category),
      field("icon", &R::icon),
      field("params", &R::params),
  };
};

namespace plugin::catalog {
namespace {

using Result = std::expected<EffectParam, std::string>;

// Dumps a JSON value and prefixes strings, arrays and objects with a type word for error texts.
// For example "on" gives String("on") and [1] gives Array [1], while numbers, booleans and null
// are dumped bare.
std::string debug_notation(const nlohmann::json& value) {
  if (value.is_string()) return fmt::format("String({})", value.dump());
  if (value.is_array()) return fmt::format("Array {}", value.dump());
  if (value.is_object()) return fmt::format("Object {}", value.dump());
  return value.dump();
}

// An absent or null value gives an empty number, true gives 1.0, false gives 0.0 and a number
// gives its double. Anything else is an error, e.g. equals "on" gives "Dependency field 'equals'
// must be a number or boolean, got String("on")".
std::expected<std::optional<double>, std::string> dependency_number(const std::optional<nlohmann::json>& value,
                                                                   std::string_view field_name) {
  if (!value || value->is_null()) return std::optional<double>{};
  if (value->is_boolean()) return std::optional<double>{value->get<bool>() ? 1.0 : 0.0};
  if (value->is_number()) return std::optional<double>{value->get<double>()};
  return std::unexpected(
      fmt::format("Dependency field '{}' must be a number or boolean, got {}", field_name, debug_notation(*value)));
}

// Unlike the multi-color and range checks, a wrong type here is not an error: a slider default of
// "5" (a string) quietly becomes the fallback.
double number_or(const std::optional<nlohmann::json>& value, double fallback) {
  return value && value->is_number() ? value->get<double>() : fallback;
}

// When the default is absent or null, MultiColorParam's own initial colors stay, and the count
// checks below run against them.
std::expected<MultiColorParam, std::string> multi_color(const ManifestParam& p) {
  MultiColorParam out;
  if (p.default_value && !p.default_value->is_null()) {
    const auto& value = *p.default_value;
    if (!value.is_array()) {
      return std::unexpected(
          fmt::format("Param '{}' default must be an array of hex color strings for kind 'multi-color'", p.key));
    }
    if (value.empty()) {
      return std::unexpected(
          fmt::format("Param '{}' default must contain at least one color for kind 'multi-color'", p.key));
    }
    // The declared colors replace the initial ones. Each is checked only for being a string, not
    // for its hex form.
    out.default_value.clear();
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (!value[i].is_string()) {
        return std::unexpected(fmt::format("Param '{}' default color at index {} must be a string", p.key, i));
      }
      out.default_value.push_back(value[i].get<std::string>());
    }
  }
  // Every count check below compares against this one length.
  const std::uint64_t length = out.default_value.size();
  // fixedCount must agree with minCount and maxCount when they are given, and with the length. For
  // example, fixedCount 3 with two default colors gives "default length (2) must equal fixedCount
  // (3)".
  if (p.fixed_count) {
    if (p.min_count && *p.min_count != *p.fixed_count) {
      return std::unexpected(fmt::format("Param '{}' fixedCount ({}) must match minCount ({}) when both are set", p.key,
                                         *p.fixed_count, *p.min_count));
    }
    if (p.max_count && *p.max_count != *p.fixed_count) {
      return std::unexpected(fmt::format("Param '{}' fixedCount ({}) must match maxCount ({}) when both are set", p.key,
                                         *p.fixed_count, *p.max_count));
    }
    if (length != *p.fixed_count) {
      return std::unexpected(
          fmt::format("Param '{}' default length ({}) must equal fixedCount ({})", p.key, length, *p.fixed_count));
    }
  }
  // The maxCount-below-minCount check runs only when minCount is set; maxCount alone is checked
  // just against the length below.
  if (p.min_count) {
    if (p.max_count && *p.max_count < *p.min_count) {
      return std::unexpected(fmt::format("Param '{}' maxCount ({}) must be greater than or equal to minCount ({})",
                                         p.key, *p.max_count, *p.min_count));
    }
    if (length < *p.min_count) {
      return std::unexpected(
          fmt::format("Param '{}' default length ({}) must be at least minCount ({})", p.key, length, *p.min_count));
    }
  }
  if (p.max_count && length > *p.max_count) {
    return std::unexpected(
        fmt::format("Param '{}' default length ({}) must not exceed maxCount ({})", p.key, length, *p.max_count));
  }
  // The counts pass through unchanged, so an absent count stays absent.
  out.fixed_count = p.fixed_count;
  out.min_count = p.min_count;
  out.max_count = p.max_count;
  return out;
}

// A missing kind means "slider". min, max and step default to 0, 100 and 1 for every kind but are
// used only by the two sliders. For example {"min":10} gives a slider of 10 to 100, step 1,
// default 10.
std::expected<EffectParamKind, std::string> param_kind(const ManifestParam& p) {
  const std::string kind = p.kind.value_or("slider");
  const double min = p.min.value_or(0.0);
  const double max = p.max.value_or(100.0);
  const double step = p.step.value_or(1.0);
  if (kind == "slider") return SliderParam{min, max, step, number_or(p.default_value, min)};
  // Without a default the range spans min to max. A given default must be two numbers and is put
  // in order, so [80,20] gives low 20 and high 80.
  if (kind == "range-slider" || kind == "range_slider") {
    RangeSliderParam out{min, max, step, min, max};
    if (p.default_value && !p.default_value->is_null()) {
      const auto& value = *p.default_value;
      if (!value.is_array()) {
        return std::unexpected(
            fmt::format("Param '{}' default must be an array of two numbers for kind 'range-slider'", p.key));
      }
      if (value.size() != 2) {
        return std::unexpected(
            fmt::format("Param '{}' default must contain exactly two numbers for kind 'range-slider'", p.key));
      }
      for (std::size_t i = 0; i < 2; ++i) {
        if (!value[i].is_number()) {
          return std::unexpected(fmt::format(
              "Param '{}' default value at index {} must be a number for kind 'range-slider'", p.key, i));
        }
      }
      const double a = value[0].get<double>();
      const double b = value[1].get<double>();
      // The pair is not clamped to min and max, so [-5, 500] is kept as given.
      out.default_low = std::min(a, b);
      out.default_high = std::max(a, b);
    }
    return out;
  }
  // The options keep their declared order. A non-numeric default becomes 0.0 and is not checked
  // against the option values.
  if (kind == "select") {
    std::vector<SelectOption> options;
    for (const auto& option : p.options.value_or(std::vector<ManifestSelectOption>{})) {
      options.push_back(SelectOption{option.label, option.value});
    }
    return SelectParam{number_or(p.default_value, 0.0), std::move(options)};
  }
  // Only a JSON boolean true turns the toggle on; the string "true" leaves it off.
  if (kind == "toggle") {
    return ToggleParam{p.default_value && p.default_value->is_boolean() && p.default_value->get<bool>()};
  }
  // A string default is taken as written without a format check; any other default gives
  // "#FFFFFF".
  if (kind == "color") {
    return ColorParam{p.default_value && p.default_value->is_string() ? p.default_value->get<std::string>()
                                                                      : std::string("#FFFFFF")};
  }
  if (kind == "multi-color" || kind == "multi_color") {
    auto colors = multi_color(p);
    if (!colors) return std::unexpected(std::move(colors).error());
    return *std::move(colors);
  }
  // Kind names match exactly and by case, so "Slider" lands here.
  return std::unexpected(fmt::format("Unsupported param kind '{}'", kind));
}

// The dependency is checked before the kind, so when both are wrong the dependency's message is
// the one returned.
Result parse_param(const ManifestParam& p) {
  EffectParam out;
  if (p.dependency) {
    ParamDependency dependency;
    const auto& behavior = p.dependency->behavior;
    // "hide" selects Hide. "disable", or no behavior at all, keeps ParamDependency's initial
    // behavior, and any other text is refused.
    if (behavior && *behavior == "hide") {
      dependency.behavior = DependencyBehavior::Hide;
    } else if (behavior && *behavior != "disable") {
      return std::unexpected(fmt::format("Unknown dependency behavior '{}'", *behavior));
    }
    // equals and not_equals are validated even when the dependency has no key.
    auto equals = dependency_number(p.dependency->equals, "equals");
    if (!equals) return std::unexpected(std::move(equals).error());
    auto not_equals = dependency_number(p.dependency->not_equals, "not_equals");
    if (!not_equals) return std::unexpected(std::move(not_equals).error());
    // Without a key the dependency is still attached, carrying only its behavior; the checked
    // equals values are dropped.
    if (p.dependency->key) {
      dependency.key = p.dependency->key;
      dependency.equals = *equals;
      dependency.not_equals = *not_equals;
    }
    out.dependency = std::move(dependency);
  }
  auto kind = param_kind(p);
  if (!kind) return std::unexpected(std::move(kind).error());
  out.key = p.key;
  out.label = p.label;
  out.group = p.group;
  out.kind = *std::move(kind);
  return out;
}

}  // namespace

// A manifest without "params" gives an empty list. The first failing param discards those already
// parsed.
std::expected<EffectSection, std::string> read_effect_section(std::string_view manifest_text) {
  auto manifest = record::from_text<EffectManifest>(manifest_text);
  if (!manifest) return std::unexpected("Invalid manifest JSON: " + manifest.error());
  EffectSection section{std::move(manifest->category), std::move(manifest->icon), {}};
  if (manifest->params) {
    for (const auto& declared : *manifest->params) {
      auto param = parse_param(declared);
      if (!param) return std::unexpected(std::move(param).error());
      section.params.push_back(*std::move(param));
    }
  }
  return section;
}

// Slider and select defaults are cast to double and a range becomes [low, high]. The remaining
// kinds (toggle, color, multi-color) convert their default_value directly.
nlohmann::json default_value_json(const EffectParam& param) {
  return std::visit(
      [](const auto& kind) -> nlohmann::json {
        using K = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<K, SliderParam> || std::is_same_v<K, SelectParam>) {
          return nlohmann::json(static_cast<double>(kind.default_value));
        } else if constexpr (std::is_same_v<K, RangeSliderParam>) {
          return nlohmann::json::array({kind.default_low, kind.default_high});
        } else {
          return nlohmann::json(kind.default_value);
        }
      },
      param.kind);
}

// An empty span gives {}; a repeated key is overwritten by the later param.
nlohmann::json default_params_json(std::span<const EffectParam> params) {
  auto out = nlohmann::json::object();
  for (const auto& param : params) out[param.key] = default_value_json(param);
  return out;
}

}  // namespace plugin::catalog
