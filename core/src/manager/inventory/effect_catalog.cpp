/*
 * Answers catalogue questions by reading two sources on each call: a process-wide list of
 * compiled-in effects, and the effect-plugin registry snapshot filtered by the enabled map.
 * Compiled-in effects are checked first, so one with the same id hides a plug-in. Lookups by id go
 * through find_compiled_in and with_enabled_plugin. The schema, default and patch functions work
 * on the shared parameter declarations that params_of or get_effect_entry return, and
 * sanitize_value checks one client value per declared kind. EffectCatalog forwards the probe
 * interface to these free functions, and ScopedCompiledEffects pushes onto and pops from the
 * compiled-in list.
 */
#include "manager/inventory/effect_catalog.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "catalog/effect_manifest.h"
#include "catalog/enabled.h"
#include "catalog/registry.h"
#include "catalog/text.h"
#include "logging/logging.h"
#include "plugin/runtime/dispatch.h"
#include "record/record.h"
#include "util/select_match.h"

namespace inventory {
namespace {

using namespace plugin::catalog;
constexpr std::string_view LOG_TARGET = "corvane::manager::inventory";

std::vector<EffectMetadata>& compiled_in() {
  // A function-local static, so the list exists on first use; ScopedCompiledEffects is the only
  // code here that changes it.
  static std::vector<EffectMetadata> effects;
  return effects;
}

// Linear search; if an id is added twice, the first entry wins.
const EffectMetadata* find_compiled_in(std::string_view id) {
  for (const auto& effect : compiled_in()) {
    if (effect.id == id) return &effect;
  }
  return nullptr;
}

EffectCatalogEntry entry_of(const EffectMetadata& effect) {
  return EffectCatalogEntry{effect.id,   effect.name,        effect.description, effect.group,
                            effect.icon, effect.permissions, effect.params,      empty_locale_table()};
}

EffectCatalogEntry entry_of(const EffectPluginMetadata& plugin) {
  const auto& c = plugin.common;
  return EffectCatalogEntry{c.id, c.name, c.description, plugin.category, plugin.icon, c.permissions, plugin.params,
                            c.locales};
}

// The enabled plug-in of the id in the current snapshot, looked up without copying anything.
template <class F>
auto with_enabled_plugin(std::string_view id, F&& fn) -> std::optional<decltype(fn(std::declval<const EffectPluginMetadata&>()))> {
  const auto snapshot = plugin::registry::list_effect_plugins();
  // Only the first registry entry with the id is considered: if it is disabled the result is
  // empty, even when a later entry with the same id is enabled.
  for (const auto& entry : *snapshot) {
    if (entry.common.id != id) continue;
    if (!plugin::effect::enabled().is_enabled(id)) return std::nullopt;
    return fn(entry);
  }
  return std::nullopt;
}

// The first declaration list of the id, shared.
std::optional<EffectParamList> params_of(std::string_view id) {
  if (const auto* effect = find_compiled_in(id)) return effect->params;
  return with_enabled_plugin(id, [](const EffectPluginMetadata& p) { return p.params; });
}

std::string_view kind_type(const EffectParamKind& kind) {
  // Indexed by the variant's alternative index, so the array needs one name per alternative, in
  // the order EffectParamKind declares them.
  static constexpr std::string_view names[] = {"slider", "range-slider", "select", "toggle", "color", "multi-color"};
  return names[kind.index()];
}

std::expected<nlohmann::json, std::string> sanitize_value(const EffectParam& param, const nlohmann::json& value) {
  const std::string& key = param.key;
  return std::visit(
      [&](const auto& kind) -> std::expected<nlohmann::json, std::string> {
        using K = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<K, SliderParam>) {
          if (!value.is_number()) return std::unexpected(fmt::format("Param '{}' must be a number", key));
          // A non-number is an error but an out-of-range number is not: it is passed through
          // util::clamp_between with the declared min and max.
          return nlohmann::json(util::clamp_between(value.get<double>(), kind.min, kind.max));
        } else if constexpr (std::is_same_v<K, RangeSliderParam>) {
          if (!value.is_array()) return std::unexpected(fmt::format("Param '{}' must be an array of two numbers", key));
          if (value.size() != 2) return std::unexpected(fmt::format("Param '{}' must contain exactly two numbers", key));
          for (std::size_t i = 0; i < 2; ++i) {
            if (!value[i].is_number()) {
              return std::unexpected(fmt::format("Param '{}' value at index {} must be a number", key, i));
            }
          }
          const double a = util::clamp_between(value[0].get<double>(), kind.min, kind.max);
          const double b = util::clamp_between(value[1].get<double>(), kind.min, kind.max);
          // Both ends are clamped, then ordered, so a reversed pair such as [80, 20] inside the
          // bounds is stored as [20, 80].
          return nlohmann::json::array({std::min(a, b), std::max(a, b)});
        } else if constexpr (std::is_same_v<K, SelectParam>) {
          if (!value.is_number()) return std::unexpected(fmt::format("Param '{}' must be a number", key));
          const double number = value.get<double>();
          auto options = resolve_select_options(kind.options);
          // When the options cannot be resolved, or resolve to none, any number is accepted; only
          // a non-empty list restricts the value.
          if (!options) {
            logging::warn(LOG_TARGET, "failed to resolve select options while validating params",
                          {{"param", key}, {"err", options.error()}});
          } else if (!options->empty()) {
            const bool listed = std::any_of(options->begin(), options->end(), [&](const SelectOption& o) {
              return util::same_select_number(o.value, number);
            });
            if (!listed) return std::unexpected(fmt::format("Param '{}' must match one of the declared select options", key));
          }
          // The number is stored as a double even when the client sent an integer, so 3 comes back
          // as 3.0.
          return nlohmann::json(number);
        } else if constexpr (std::is_same_v<K, ToggleParam>) {
          if (!value.is_boolean()) return std::unexpected(fmt::format("Param '{}' must be a boolean", key));
          // Toggles and colours pass through unchanged; the colour string's content is not checked
          // here.
          return value;
        } else if constexpr (std::is_same_v<K, ColorParam>) {
          if (!value.is_string()) return std::unexpected(fmt::format("Param '{}' must be a string", key));
          return value;
        } else {
          if (!value.is_array()) return std::unexpected(fmt::format("Param '{}' must be an array of color strings", key));
          const std::uint64_t length = value.size();
          // Counts are checked in the order fixed, minimum, maximum, so with a fixed count of 3
          // and two colours the "exactly 3" message is the one reported.
          if (kind.fixed_count && length != *kind.fixed_count) {
            return std::unexpected(fmt::format("Param '{}' must contain exactly {} colors", key, *kind.fixed_count));
          }
          if (kind.min_count && length < *kind.min_count) {
            return std::unexpected(fmt::format("Param '{}' must contain at least {} colors", key, *kind.min_count));
          }
          if (kind.max_count && length > *kind.max_count) {
            return std::unexpected(fmt::format("Param '{}' must contain at most {} colors", key, *kind.max_count));
          }
          // Element types are checked only after the count, and the first non-string index is
          // reported.
          for (std::size_t i = 0; i < value.size(); ++i) {
            if (!value[i].is_string()) {
              return std::unexpected(fmt::format("Param '{}' color at index {} must be a string", key, i));
            }
          }
          return value;
        }
      },
      param.kind);
}

nlohmann::json param_schema(const EffectParam& param, const LocaleTable& locales) {
  auto out = nlohmann::json::object();
  out["key"] = param.key;
  out["label"] = localized_text_json(param.label, locales);
  if (param.group) out["group"] = localized_text_json(*param.group, locales);
  out["type"] = std::string(kind_type(param.kind));
  std::visit(
      [&](const auto& kind) {
        using K = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<K, SliderParam> || std::is_same_v<K, RangeSliderParam>) {
          out["min"] = kind.min;
          out["max"] = kind.max;
          out["step"] = kind.step;
        }
        if constexpr (std::is_same_v<K, SelectParam>) {
          // If the options fail to resolve, the schema simply has no "options" field; unlike
          // sanitize_value, nothing is logged.
          if (auto options = resolve_select_options(kind.options)) {
            auto list = nlohmann::json::array();
            for (const auto& option : *options) {
              list.push_back({{"label", localized_text_json(option.label, locales)}, {"value", option.value}});
            }
            out["options"] = std::move(list);
          }
        }
        if constexpr (std::is_same_v<K, MultiColorParam>) {
          if (kind.fixed_count) out["fixedCount"] = *kind.fixed_count;
          if (kind.min_count) out["minCount"] = *kind.min_count;
          if (kind.max_count) out["maxCount"] = *kind.max_count;
        }
      },
      param.kind);
  out["default"] = default_value_json(param);
  if (param.dependency) {
    const auto& d = *param.dependency;
    auto dependency = nlohmann::json::object();
    // Any behaviour other than Hide is written as "disable".
    dependency["behavior"] = d.behavior == DependencyBehavior::Hide ? "hide" : "disable";
    // equals and not_equals are written only together with a key; without one, the dependency
    // carries just its behaviour.
    if (d.key) {
      dependency["key"] = *d.key;
      if (d.equals) dependency["equals"] = *d.equals;
      if (d.not_equals) dependency["not_equals"] = *d.not_equals;
    }
    out["dependency"] = std::move(dependency);
  }
  return out;
}

}  // namespace

std::vector<EffectCatalogEntry> list_effects() {
  std::vector<EffectCatalogEntry> out;
  // Compiled-in effects come first, then enabled plug-ins in snapshot order; disabled plug-ins are
  // left out.
  for (const auto& effect : compiled_in()) out.push_back(entry_of(effect));
  const auto snapshot = plugin::registry::list_effect_plugins();
  for (const auto& plugin : *snapshot) {
    if (plugin::effect::enabled().is_enabled(plugin.common.id)) out.push_back(entry_of(plugin));
  }
  return out;
}

std::optional<EffectCatalogEntry> get_effect_entry(std::string_view effect_id) {
  if (const auto* effect = find_compiled_in(effect_id)) return entry_of(*effect);
  return with_enabled_plugin(effect_id, [](const EffectPluginMetadata& p) { return entry_of(p); });
}

bool knows_effect(std::string_view effect_id) {
  if (find_compiled_in(effect_id) != nullptr) return true;
  return with_enabled_plugin(effect_id, [](const EffectPluginMetadata&) { return true; }).has_value();
}

std::expected<std::unique_ptr<interface::Effect>, std::string> create_effect(std::string_view effect_id) {
  // Compiled-in effects are built by their own factory and never consult the enabled map.
  if (const auto* effect = find_compiled_in(effect_id)) return effect->factory();
  // Unlike knows_effect, this looks the plug-in up through find_effect_plugin, and its error tells
  // a missing effect from a disabled one.
  auto plugin = plugin::registry::find_effect_plugin(effect_id);
  if (!plugin) return std::unexpected(fmt::format("Effect '{}' not found", effect_id));
  if (!plugin::effect::enabled().is_enabled(effect_id)) {
    return std::unexpected(fmt::format("Effect plugin '{}' is disabled", effect_id));
  }
  return plugin::effect::create_effect_from_plugin(*std::move(plugin));
}

nlohmann::json localized_text_json(std::string raw, const LocaleTable& locales) {
  // raw is taken by value so it can be moved into the localized text; the locale table is
  // dereferenced, so it must point to one.
  const auto text = api::dto::LocalizedText::from_raw_with_locales(std::move(raw), *locales);
  return record::to_value(text);
}

std::optional<nlohmann::json> effect_params_schema(std::string_view effect_id) {
  // Goes through get_effect_entry, so an unknown or disabled effect gives nullopt and an effect
  // without parameters gives an empty array.
  auto entry = get_effect_entry(effect_id);
  if (!entry) return std::nullopt;
  auto out = nlohmann::json::array();
  for (const auto& param : *entry->params) out.push_back(param_schema(param, entry->locales));
  return out;
}

std::optional<std::pair<std::string, std::string>> describe_effect_param(std::string_view effect_id,
                                                                         std::string_view key) {
  const auto params = params_of(effect_id);
  if (!params) return std::nullopt;
  const auto found = std::find_if((*params)->begin(), (*params)->end(), [&](const EffectParam& p) { return p.key == key; });
  if (found == (*params)->end()) return std::nullopt;
  std::string kind(kind_type(found->kind));
  // Hyphens become underscores, so "range-slider" is reported as "range_slider".
  std::replace(kind.begin(), kind.end(), '-', '_');
  const std::string lower = ascii_lower(key);
  const bool colour_kind = std::holds_alternative<ColorParam>(found->kind) ||
                           std::holds_alternative<MultiColorParam>(found->kind);
  std::string category = "other";
  // The order of tests sets precedence: an exact "speed" or "brightness", then any key containing
  // "speed", then colour kinds or keys containing "color". So "colorSpeed" is speed, while
  // "maxBrightness" falls to other because brightness needs an exact match.
  if (lower == "speed") {
    category = "speed";
  } else if (lower == "brightness") {
    category = "brightness";
  } else if (lower.find("speed") != std::string::npos) {
    category = "speed";
  } else if (colour_kind || lower.find("color") != std::string::npos) {
    category = "color";
  }
  return std::pair{std::move(kind), std::move(category)};
}

std::optional<nlohmann::json> default_params_for_effect(std::string_view effect_id) {
  const auto params = params_of(effect_id);
  if (!params) return std::nullopt;
  return default_params_json(**params);
}

std::expected<nlohmann::json, std::string> sanitize_effect_param_patch(std::string_view effect_id,
                                                                       const nlohmann::json& patch) {
  const auto params = params_of(effect_id);
  if (!params) return std::unexpected(fmt::format("Effect '{}' not found", effect_id));
  auto out = nlohmann::json::object();
  // A patch that is not an object yields an empty result rather than an error; an unknown effect
  // is still an error.
  if (!patch.is_object()) return out;
  for (const auto& [key, value] : patch.items()) {  // sorted keys
    const auto found =
        std::find_if((*params)->begin(), (*params)->end(), [&](const EffectParam& p) { return p.key == key; });
    if (found == (*params)->end()) {
      // One undeclared key or invalid value rejects the whole patch; nothing partly sanitised is
      // returned.
      return std::unexpected(fmt::format("Effect '{}' has no parameter '{}'", effect_id, key));
    }
    auto sanitized = sanitize_value(*found, value);
    if (!sanitized) return std::unexpected(std::move(sanitized).error());
    // The result holds only the patch's keys; declared parameters absent from the patch get no
    // defaults here.
    out[key] = *std::move(sanitized);
  }
  return out;
}

std::vector<api::dto::EffectInfo> catalog_effect_infos(const std::vector<EffectCatalogEntry>& entries) {
  using api::dto::LocalizedText;
  std::vector<api::dto::EffectInfo> out;
  out.reserve(entries.size());
  for (const auto& entry : entries) {
    // Only this API list drops the turn-off id; list_effects and the lookups do not filter it.
    if (entry.id == interface::turn_off_effect_id) continue;
    const auto& locales = *entry.locales;
    api::dto::EffectInfo info;
    info.id = entry.id;
    info.name = LocalizedText::from_raw_with_locales(entry.name, locales);
    if (entry.description) info.description = LocalizedText::from_raw_with_locales(*entry.description, locales);
    if (entry.group) info.group = LocalizedText::from_raw_with_locales(*entry.group, locales);
    info.icon = entry.icon;
    info.permissions = entry.permissions;
    info.params = api::dto::EffectParamInfo::from_params(*entry.params, locales);
    out.push_back(std::move(info));
  }
  return out;
}

std::optional<nlohmann::json> EffectCatalog::default_params_for_effect(std::string_view effect_id) const {
  // Qualified with inventory:: because inside the class the unqualified name would find this
  // member and recurse.
  return inventory::default_params_for_effect(effect_id);
}

bool EffectCatalog::knows_effect(std::string_view effect_id) const { return inventory::knows_effect(effect_id); }

std::expected<std::unique_ptr<interface::Effect>, std::string> EffectCatalog::create_effect(
    std::string_view effect_id) const {
  return inventory::create_effect(effect_id);
}

ScopedCompiledEffects::~ScopedCompiledEffects() {
  auto& effects = compiled_in();
  // Entries are removed from the back, so scopes must end in reverse order of their additions; min
  // keeps the erase inside the list if it holds fewer than added_ entries.
  effects.erase(effects.end() - static_cast<std::ptrdiff_t>(std::min(added_, effects.size())), effects.end());
}

ScopedCompiledEffects& ScopedCompiledEffects::add(EffectMetadata effect) {
  compiled_in().push_back(std::move(effect));
  // Returns *this so additions can be chained.
  ++added_;
  return *this;
}

}  // namespace inventory
