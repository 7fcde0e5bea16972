/*
 * Turns the catalog's declared effect parameters into the descriptions sent to clients, and writes
 * one such description as JSON. `from_params` runs each declared parameter through `from_param`.
 * That localises the label and group with the given translations, converts the declared kind into
 * the matching client kind, and carries over any dependency. Select parameters need extra work:
 * their options are resolved from the catalog, and the reported default is checked against the
 * resolved values. The JSON writer starts with the kind's tag as "type" and appends the dependency
 * last.
 */
#include "api/dto/effect_info.h"

#include <cmath>
#include <limits>
#include <type_traits>

#include "api/dto/tagged.h"
#include "logging/logging.h"
#include "util/select_match.h"

namespace api::dto {

namespace {

namespace catalog = plugin::catalog;

constexpr std::string_view log_target = "corvane::api::dto";

// Keeps an absent group absent instead of localising an empty string.
std::optional<LocalizedText> localized(const std::optional<std::string>& raw, std::span<const LocaleTranslations> locales) {
  if (!raw) return std::nullopt;
  return LocalizedText::from_raw_with_locales(*raw, locales);
}

std::vector<SelectOptionInfo> select_options(const catalog::EffectParam& param, const catalog::SelectParam& select,
                                             std::span<const LocaleTranslations> locales) {
  auto resolved = catalog::resolve_select_options(select.options);
  if (!resolved) {
    // The warning names the parameter key, so the failing select can be found in the log.
    logging::warn(log_target, "failed to resolve select options", {{"param", param.key}, {"err", resolved.error()}});
    // Returns an empty list instead of an error, so one bad select parameter does not stop the
    // effect from being described.
    return {};
  }
  std::vector<SelectOptionInfo> options;
  options.reserve(resolved->size());
  for (const auto& option : *resolved) {
    options.push_back(SelectOptionInfo{LocalizedText::from_raw_with_locales(option.label, locales), option.value});
  }
  return options;
}

// The declared default while some option matches it, else the first option's value.
double select_default(double declared, const std::vector<SelectOptionInfo>& options) {
  if (options.empty()) return declared;
  for (const auto& option : options) {
    // Example: with a declared 2.0 and option values 1 and 3, no option matches, so 1 is reported.
    // If an option has the value 2.0, the declared value is kept.
    if (util::same_select_number(option.value, declared)) return declared;
  }
  return options.front().value;
}

// The `if constexpr` chain must handle every alternative of the catalog's parameter variant. The
// final `static_assert` stops the build if a new kind is added without a branch here.
EffectParamKindInfo kind_info(const catalog::EffectParam& param, std::span<const LocaleTranslations> locales) {
  return std::visit(
      [&](const auto& kind) -> EffectParamKindInfo {
        using Kind = std::remove_cvref_t<decltype(kind)>;
        if constexpr (std::is_same_v<Kind, catalog::SliderParam>) {
          return SliderInfo{kind.min, kind.max, kind.step, kind.default_value};
        } else if constexpr (std::is_same_v<Kind, catalog::RangeSliderParam>) {
          return RangeSliderInfo{kind.min, kind.max, kind.step, ValueRange{kind.default_low, kind.default_high}};
        } else if constexpr (std::is_same_v<Kind, catalog::SelectParam>) {
          auto options = select_options(param, kind, locales);
          const double default_value = select_default(kind.default_value, options);
          return SelectInfo{default_value, std::move(options)};
        } else if constexpr (std::is_same_v<Kind, catalog::ToggleParam>) {
          return ToggleInfo{kind.default_value};
        } else if constexpr (std::is_same_v<Kind, catalog::ColorParam>) {
          return ColorInfo{kind.default_value};
        } else {
          static_assert(std::is_same_v<Kind, catalog::MultiColorParam>);
          return MultiColorInfo{kind.default_value, kind.fixed_count, kind.min_count, kind.max_count};
        }
      },
      param.kind);
}

std::optional<ParamDependencyInfo> dependency_info(const std::optional<catalog::ParamDependency>& dependency) {
  if (!dependency) return std::nullopt;
  // Without a key, any `equals` and `not_equals` set in the catalog are dropped.
  if (!dependency->key) return ParamDependencyInfo{std::nullopt, std::nullopt, std::nullopt, dependency->behavior};
  return ParamDependencyInfo{dependency->key, dependency->equals, dependency->not_equals, dependency->behavior};
}

}  // namespace

EffectParamInfo EffectParamInfo::from_param(const catalog::EffectParam& param, std::span<const LocaleTranslations> locales) {
  return EffectParamInfo{
      param.key,
      LocalizedText::from_raw_with_locales(param.label, locales),
      localized(param.group, locales),
      kind_info(param, locales),
      dependency_info(param.dependency),
  };
}

std::vector<EffectParamInfo> EffectParamInfo::from_params(std::span<const catalog::EffectParam> params,
                                                          std::span<const LocaleTranslations> locales) {
  std::vector<EffectParamInfo> infos;
  infos.reserve(params.size());
  // Keeps the input order, one description per declared parameter.
  for (const auto& param : params) infos.push_back(from_param(param, locales));
  return infos;
}

}  // namespace api::dto

nlohmann::ordered_json record::Codec<api::dto::EffectParamInfo>::write(const api::dto::EffectParamInfo& param) {
  auto out = nlohmann::ordered_json::object();
  out["type"] = std::string(api::dto::tag_of(param.kind));
  out["key"] = param.key;
  out["label"] = record::to_ordered(param.label);
  api::dto::put_unless_none(out, "group", param.group);
  api::dto::append_alternative(out, param.kind);
  // The dependency is written after the kind's fields, so it is the last member.
  api::dto::put_unless_none(out, "dependency", param.dependency);
  return out;
}
