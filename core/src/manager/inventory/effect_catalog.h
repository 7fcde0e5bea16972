#pragma once

// The effect catalogue: which effects exist (compiled-in ones first, then the enabled effect
// plug-ins), what they declare, what a client may send for their parameters, and new instances.
// Nothing is stored: every call reads the registry snapshot and the enabled map as they are now,
// so an enable, disable, install or removal shows at the next call. Entries share the registry's
// declarations and translation tables and never copy them.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/dto/effect_info.h"
#include "catalog/metadata.h"
#include "interface/effect.h"
#include "manager/scope/effect_catalog_probe.h"

namespace inventory {

using EffectFactory = std::function<std::expected<std::unique_ptr<interface::Effect>, std::string>()>;

// A compiled-in effect. The service has none; tests add some through ScopedCompiledEffects.
struct EffectMetadata {
  std::string id;
  std::string name;
  plugin::catalog::EffectParamList params = std::make_shared<const std::vector<plugin::catalog::EffectParam>>();
  EffectFactory factory;
  std::optional<std::string> description;
  std::optional<std::string> group;
  std::optional<std::string> icon;
  std::vector<std::string> permissions;
};

struct EffectCatalogEntry {
  std::string id;
  std::string name;  // raw; may be a translation key
  std::optional<std::string> description;
  std::optional<std::string> group;
  std::optional<std::string> icon;
  std::vector<std::string> permissions;
  plugin::catalog::EffectParamList params;
  plugin::catalog::LocaleTable locales;
};

std::vector<EffectCatalogEntry> list_effects();
std::optional<EffectCatalogEntry> get_effect_entry(std::string_view effect_id);
// Whether get_effect_entry would find the effect; copies nothing.
bool knows_effect(std::string_view effect_id);
// "Effect '<id>' not found", "Effect plugin '<id>' is disabled", or the runtime's own error.
std::expected<std::unique_ptr<interface::Effect>, std::string> create_effect(std::string_view effect_id);

nlohmann::json localized_text_json(std::string raw, const plugin::catalog::LocaleTable& locales);
std::optional<nlohmann::json> effect_params_schema(std::string_view effect_id);
// The kind ("slider", "range_slider", "select", "toggle", "color", "multi_color") and category
// ("speed", "brightness", "color", "other") of the first declaration with the key.
std::optional<std::pair<std::string, std::string>> describe_effect_param(std::string_view effect_id,
                                                                         std::string_view key);
std::optional<nlohmann::json> default_params_for_effect(std::string_view effect_id);
// The patch's values checked and normalised against the declarations, or the first error in key order.
std::expected<nlohmann::json, std::string> sanitize_effect_param_patch(std::string_view effect_id,
                                                                       const nlohmann::json& patch);
// The API list; "turn_off" is left out.
std::vector<api::dto::EffectInfo> catalog_effect_infos(const std::vector<EffectCatalogEntry>& entries);

// The catalogue as the scope model and the render targets ask it.
class EffectCatalog final : public state::EffectCatalogProbe {
 public:
  std::optional<nlohmann::json> default_params_for_effect(std::string_view effect_id) const override;
  bool knows_effect(std::string_view effect_id) const override;
  std::expected<std::unique_ptr<interface::Effect>, std::string> create_effect(std::string_view effect_id) const override;
};

// Test seam: adds compiled-in effects, and removes exactly them again at scope exit. Create and
// destroy it while no other thread asks the catalogue.
class ScopedCompiledEffects {
 public:
  ScopedCompiledEffects() = default;
  ~ScopedCompiledEffects();
  ScopedCompiledEffects(const ScopedCompiledEffects&) = delete;
  ScopedCompiledEffects& operator=(const ScopedCompiledEffects&) = delete;
  ScopedCompiledEffects& add(EffectMetadata effect);

 private:
  std::size_t added_ = 0;
};

}  // namespace inventory
