#pragma once

// The parameters an effect plug-in declares: validated once when the plug-in is registered and
// kept, unchanged, for the life of its registry entry. Labels and groups are raw texts (plain
// texts or translation keys); they are localised only when shown to a client.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "record/codec.h"

namespace plugin::catalog {

struct SelectOption {
  std::string label;
  double value = 0.0;
  bool operator==(const SelectOption&) const = default;
};

// Produces the options of a select parameter when they are asked for (options that depend on the
// system, such as the attached displays), or an error text.
using SelectOptionResolver = std::function<std::expected<std::vector<SelectOption>, std::string>()>;

// The options of a select parameter: the fixed list a manifest declares, or a resolver.
using SelectOptions = std::variant<std::vector<SelectOption>, SelectOptionResolver>;

// The option list as it stands now: the fixed list, or what the resolver returns.
inline std::expected<std::vector<SelectOption>, std::string> resolve_select_options(const SelectOptions& options) {
  if (const auto* fixed = std::get_if<std::vector<SelectOption>>(&options)) return *fixed;
  const auto& resolver = std::get<SelectOptionResolver>(options);
  if (!resolver) return std::unexpected(std::string("no select option resolver"));
  return resolver();
}

struct SliderParam {
  double min = 0.0;
  double max = 100.0;
  double step = 1.0;
  double default_value = 0.0;
};

struct RangeSliderParam {
  double min = 0.0;
  double max = 100.0;
  double step = 1.0;
  double default_low = 0.0;  // never above default_high
  double default_high = 100.0;
};

struct SelectParam {
  double default_value = 0.0;  // need not be one of the option values
  SelectOptions options;
};

struct ToggleParam {
  bool default_value = false;
};

struct ColorParam {
  std::string default_value = "#FFFFFF";  // taken as declared, never checked
};

struct MultiColorParam {
  std::vector<std::string> default_value{"#FFFFFF"};  // at least one colour
  std::optional<std::uint64_t> fixed_count;
  std::optional<std::uint64_t> min_count;
  std::optional<std::uint64_t> max_count;
};

using EffectParamKind = std::variant<SliderParam, RangeSliderParam, SelectParam, ToggleParam, ColorParam, MultiColorParam>;

enum class DependencyBehavior { Hide, Disable };

// Makes a parameter depend on the value of another parameter of the same effect. Without a key it
// carries its behaviour alone, and then never holds values to compare with.
struct ParamDependency {
  std::optional<std::string> key;
  std::optional<double> equals;
  std::optional<double> not_equals;
  DependencyBehavior behavior = DependencyBehavior::Disable;
};

struct EffectParam {
  std::string key;
  std::string label;
  std::optional<std::string> group;
  EffectParamKind kind;
  std::optional<ParamDependency> dependency;
};

}  // namespace plugin::catalog

template <>
struct record::EnumNames<plugin::catalog::DependencyBehavior> {
  static constexpr std::array<std::string_view, 2> names = {"hide", "disable"};
};
