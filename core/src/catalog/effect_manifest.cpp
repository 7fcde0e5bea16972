/*
 * Turns the params list of an effect manifest into typed parameter descriptions and writes their
 * defaults back out as JSON. read_effect_section parses the manifest text, then
 * parse_manifest_params converts each param in order: its optional dependency first, then its
 * kind, whose defaults and limits depend on the kind name. The first bad param stops the whole
 * list with its message, passed up through TRY. default_params_json goes the other way and maps
 * each param key to the default held by its kind.
 */
#include "catalog/effect_manifest.h"

#include <algorithm>

#include <fmt/format.h>

#include "util/try.h"

namespace plugin::catalog {

namespace {

// A JSON value as the messages show it: String("a"), Array [Number(1)], Object {"k": Bool(true)}.
std::string debug_text(const nlohmann::json& value) {
  const auto quoted = [](const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\0': out += "\\0"; break;
        default:
          if (c < 0x20 || c == 0x7F) {
            out += fmt::format("\\u{{{:x}}}", c);
          } else {
            out += static_cast<char>(c);
          }
      }
    }
    return out + "\"";
  };
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      return "Null";
    case nlohmann::json::value_t::boolean:
      return fmt::format("Bool({})", value.get<bool>());
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      // dump keeps the number as JSON writes it, so 3 stays Number(3) and 2.5 becomes Number(2.5).
      return fmt::format("Number({})", value.dump());
    case nlohmann::json::value_t::string:
      return fmt::format("String({})", quoted(value.get_ref<const std::string&>()));
    case nlohmann::json::value_t::array: {
      std::string out = "Array [";
      for (std::size_t i = 0; i < value.size(); ++i) out += (i == 0 ? "" : ", ") + debug_text(value[i]);
      return out + "]";
    }
    case nlohmann::json::value_t::object: {
      std::string out = "Object {";
      bool first = true;
      for (const auto& [key, member] : value.items()) {
        out += (first ? "" : ", ") + quoted(key) + ": " + debug_text(member);
        first = false;
      }
      return out + "}";
    }
    // Other value types, such as binary or discarded, show as Null.
    default:
      return "Null";
  }
}

std::expected<std::optional<double>, std::string> dependency_number(const std::optional<nlohmann::json>& value,
                                                                    std::string_view field) {
  if (!value) return std::nullopt;
  // Any JSON number is read as a double; true and false stand for 1.0 and 0.0, so equals: true
  // means the same as equals: 1.
  if (value->is_number()) return value->get<double>();
  if (value->is_boolean()) return value->get<bool>() ? 1.0 : 0.0;
  return std::unexpected(
      fmt::format("Dependency field '{}' must be a number or boolean, got {}", field, debug_text(*value)));
}

std::expected<ParamDependency, std::string> parse_dependency(const ManifestDependency& dependency) {
  // An absent behavior means Disable; any text other than "hide" or "disable" is an error, and
  // case matters.
  DependencyBehavior behavior = DependencyBehavior::Disable;
  if (dependency.behavior) {
    if (*dependency.behavior == "hide") {
      behavior = DependencyBehavior::Hide;
    } else if (*dependency.behavior != "disable") {
      return std::unexpected(fmt::format("Unknown dependency behavior '{}'", *dependency.behavior));
    }
  }
  // Both comparison values are checked even when there is no key, so a bad equals still fails the
  // param.
  const auto equals = TRY(dependency_number(dependency.equals, "equals"));
  const auto not_equals = TRY(dependency_number(dependency.not_equals, "not_equals"));
  // With no key the dependency is kept but empty, and its equals and not_equals are dropped with
  // it.
  if (!dependency.key) return ParamDependency{std::nullopt, std::nullopt, std::nullopt, behavior};
  return ParamDependency{dependency.key, equals, not_equals, behavior};
}

std::optional<double> number_default(const ManifestParam& param) {
  // A non-number default, such as a string, is ignored rather than rejected.
  if (param.default_value && param.default_value->is_number()) return param.default_value->get<double>();
  return std::nullopt;
}

std::expected<RangeSliderParam, std::string> range_slider(const ManifestParam& param) {
  // The limits fall back to min 0, max 100 and step 1; with no default the range covers the whole
  // span, e.g. low 0 and high 100.
  RangeSliderParam range{param.min.value_or(0.0), param.max.value_or(100.0), param.step.value_or(1.0), 0.0, 0.0};
  if (!param.default_value) {
    range.default_low = range.min;
    range.default_high = range.max;
    return range;
  }
  const auto& value = *param.default_value;
  if (!value.is_array()) {
    return std::unexpected(fmt::format("Param '{}' default must be an array of two numbers for kind 'range-slider'", param.key));
  }
  if (value.size() != 2) {
    return std::unexpected(
        fmt::format("Param '{}' default must contain exactly two numbers for kind 'range-slider'", param.key));
  }
  for (std::size_t i = 0; i < 2; ++i) {
    if (!value[i].is_number()) {
      return std::unexpected(
          fmt::format("Param '{}' default value at index {} must be a number for kind 'range-slider'", param.key, i));
    }
  }
  const double a = value[0].get<double>();
  const double b = value[1].get<double>();
  // The two numbers may come in either order: [80, 20] gives low 20 and high 80.
  range.default_low = std::min(a, b);
  range.default_high = std::max(a, b);
  return range;
}

std::expected<MultiColorParam, std::string> multi_color(const ManifestParam& param) {
  // Starts from one white color; a present default replaces it entirely.
  MultiColorParam colors{{"#FFFFFF"}, param.fixed_count, param.min_count, param.max_count};
  if (param.default_value) {
    const auto& value = *param.default_value;
    if (!value.is_array()) {
      return std::unexpected(
          fmt::format("Param '{}' default must be an array of hex color strings for kind 'multi-color'", param.key));
    }
    if (value.empty()) {
      return std::unexpected(
          fmt::format("Param '{}' default must contain at least one color for kind 'multi-color'", param.key));
    }
    colors.default_value.clear();
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (!value[i].is_string()) {
        return std::unexpected(fmt::format("Param '{}' default color at index {} must be a string", param.key, i));
      }
      colors.default_value.push_back(value[i].get<std::string>());
    }
  }
  // The count rules run after the default is settled, so the single fallback color must also
  // satisfy them: fixedCount 3 with no default fails because the length is 1.
  const std::uint64_t length = colors.default_value.size();
  if (const auto fixed = param.fixed_count) {
    if (param.min_count && *param.min_count != *fixed) {
      return std::unexpected(fmt::format("Param '{}' fixedCount ({}) must match minCount ({}) when both are set",
                                         param.key, *fixed, *param.min_count));
    }
    if (param.max_count && *param.max_count != *fixed) {
      return std::unexpected(fmt::format("Param '{}' fixedCount ({}) must match maxCount ({}) when both are set",
                                         param.key, *fixed, *param.max_count));
    }
    if (length != *fixed) {
      return std::unexpected(fmt::format("Param '{}' default length ({}) must equal fixedCount ({})", param.key, length, *fixed));
    }
  }
  // A max below the min is rejected, e.g. minCount 2 with maxCount 1; after that the length must
  // reach the min.
  if (const auto min = param.min_count) {
    if (param.max_count && *param.max_count < *min) {
      return std::unexpected(fmt::format("Param '{}' maxCount ({}) must be greater than or equal to minCount ({})",
                                         param.key, *param.max_count, *min));
    }
    if (length < *min) {
      return std::unexpected(fmt::format("Param '{}' default length ({}) must be at least minCount ({})", param.key, length, *min));
    }
  }
  if (param.max_count && length > *param.max_count) {
    return std::unexpected(
        fmt::format("Param '{}' default length ({}) must not exceed maxCount ({})", param.key, length, *param.max_count));
  }
  return colors;
}

std::expected<EffectParamKind, std::string> parse_kind(const ManifestParam& param) {
  // A missing kind means slider; the range-slider and multi-color kinds accept both hyphen and
  // underscore spellings.
  const std::string kind = param.kind.value_or("slider");
  if (kind == "slider") {
    const double min = param.min.value_or(0.0);
    // The slider default falls back to min, not 0: min 10 with no numeric default gives 10.
    return SliderParam{min, param.max.value_or(100.0), param.step.value_or(1.0), number_default(param).value_or(min)};
  }
  if (kind == "range-slider" || kind == "range_slider") return range_slider(param);
  if (kind == "select") {
    std::vector<SelectOption> options;
    if (param.options) {
      for (const auto& option : *param.options) options.push_back({option.label, option.value});
    }
    // The select default is a number, 0 when missing; the options keep their manifest order.
    return SelectParam{number_default(param).value_or(0.0), std::move(options)};
  }
  if (kind == "toggle") {
    // Only a JSON true turns the toggle on; a missing or non-boolean default leaves it off.
    return ToggleParam{param.default_value && param.default_value->is_boolean() && param.default_value->get<bool>()};
  }
  if (kind == "color") {
    if (param.default_value && param.default_value->is_string()) return ColorParam{param.default_value->get<std::string>()};
    // A missing or non-string default takes ColorParam's own default.
    return ColorParam{};
  }
  if (kind == "multi-color" || kind == "multi_color") return multi_color(param);
  return std::unexpected(fmt::format("Unsupported param kind '{}'", kind));
}

}  // namespace

std::expected<std::vector<EffectParam>, std::string> parse_manifest_params(
    const std::optional<std::vector<ManifestParam>>& params) {
  std::vector<EffectParam> out;
  // A missing params list gives an empty list, not an error.
  if (!params) return out;
  out.reserve(params->size());
  for (const auto& param : *params) {
    std::optional<ParamDependency> dependency;
    // The dependency is parsed before the kind, so a param with faults in both reports the
    // dependency error.
    if (param.dependency) dependency = TRY(parse_dependency(*param.dependency));
    auto kind = TRY(parse_kind(param));
    out.push_back(EffectParam{param.key, param.label, param.group, std::move(kind), std::move(dependency)});
  }
  return out;
}

std::expected<EffectSection, std::string> read_effect_section(std::string_view manifest_text) {
  auto manifest = record::from_text<EffectManifest>(manifest_text);
  // Only parse failures get this prefix; errors from the params come back with their own text.
  if (!manifest) return std::unexpected(fmt::format("Invalid manifest JSON: {}", manifest.error()));
  auto params = TRY(parse_manifest_params(manifest->params));
  return EffectSection{std::move(manifest->category), std::move(manifest->icon), std::move(params)};
}

nlohmann::json default_value_json(const EffectParam& param) {
  // Floating-point JSON numbers whatever the declared literal was.
  const auto number = [](double value) { return nlohmann::json(value); };
  return std::visit(
      [&](const auto& kind) -> nlohmann::json {
        using K = std::decay_t<decltype(kind)>;
        // Slider and select defaults become JSON floats and range slider a two-element [low, high]
        // array; the other kinds' defaults are written as their stored value.
        if constexpr (std::is_same_v<K, SliderParam> || std::is_same_v<K, SelectParam>) {
          return number(kind.default_value);
        } else if constexpr (std::is_same_v<K, RangeSliderParam>) {
          return nlohmann::json::array({number(kind.default_low), number(kind.default_high)});
        } else {
          return kind.default_value;
        }
      },
      param.kind);
}

nlohmann::json default_params_json(std::span<const EffectParam> params) {
  auto out = nlohmann::json::object();
  // A repeated key keeps the default of the last param with that key.
  for (const auto& param : params) out[param.key] = default_value_json(param);
  return out;
}

}  // namespace plugin::catalog
