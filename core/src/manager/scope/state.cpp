/*
 * Implements the ModeConfig and PowerConfig operations. Selecting an effect, storing its
 * parameters and cleaning them up each ask the effect catalogue whether an id is known, and every
 * change that matters to rendering bumps the record's revision. ensure_params_entry is the shared
 * first step of set_effect and merge_params, so both fail with the same "not found" text before
 * anything in the record has changed. PowerConfig keeps its off flag and off_since together in
 * set_off.
 */
#include "manager/scope/state.h"

#include <algorithm>

#include <fmt/format.h>

namespace state {
namespace {

std::string effect_not_found(std::string_view effect_id) { return fmt::format("Effect '{}' not found", effect_id); }

}  // namespace

std::expected<void, std::string> ModeConfig::ensure_params_entry(const EffectCatalogProbe& catalog,
                                                                 std::string_view effect_id) {
  // Existing params are never overwritten by defaults; the defaults only decide whether the effect
  // is known and fill a missing entry.
  auto defaults = catalog.default_params_for_effect(effect_id);
  if (!defaults) return std::unexpected(effect_not_found(effect_id));
  if (params.find(effect_id) == params.end()) params.emplace(std::string(effect_id), std::move(*defaults));
  return {};
}

std::expected<void, std::string> ModeConfig::set_effect(const EffectCatalogProbe& catalog, std::string_view effect_id,
                                                        Instant selected_at) {
  // A failure here returns before the selection, retained id or pause are touched.
  if (auto ensured = ensure_params_entry(catalog, effect_id); !ensured) return ensured;
  selected_effect = SelectedEffect{std::string(effect_id), selected_at};
  retained_effect_id.reset();
  paused = false;
  bump_revision();
  return {};
}

std::expected<void, std::string> ModeConfig::merge_params(const EffectCatalogProbe& catalog, std::string_view effect_id,
                                                          const nlohmann::json& patch) {
  // Checked before anything changes, so a bad patch leaves the record as it was.
  if (!patch.is_object()) return std::unexpected(std::string("Effect params must be a JSON object"));
  if (auto ensured = ensure_params_entry(catalog, effect_id); !ensured) return ensured;
  // The lookup cannot fail, because ensure_params_entry has just made sure there is an entry.
  auto& stored = params.find(effect_id)->second;
  if (!stored.is_object()) stored = nlohmann::json::object();  // only objects are ever stored
  // Top-level keys are replaced whole: {"a":1,"b":{"x":1}} patched with {"b":{"y":2}} gives
  // {"a":1,"b":{"y":2}}.
  for (const auto& [key, value] : patch.items()) stored[key] = value;
  bump_revision();
  return {};
}

std::optional<nlohmann::json> ModeConfig::params_for_effect(const EffectCatalogProbe& catalog,
                                                            std::string_view effect_id) const {
  // One catalogue question either way; the defaults are only copied when they are the answer.
  if (const auto stored = params.find(effect_id); stored != params.end()) {
    // Stored params of an effect the catalogue no longer offers are hidden here but kept in the
    // record.
    if (!catalog.knows_effect(effect_id)) return std::nullopt;
    return stored->second;
  }
  return catalog.default_params_for_effect(effect_id);
}

bool ModeConfig::has_explicit_effect(const EffectCatalogProbe& catalog) const {
  return selected_effect && catalog.knows_effect(selected_effect->effect_id);
}

UnknownEffects ModeConfig::cleanup_unknown_effects(const EffectCatalogProbe& catalog) {
  UnknownEffects found;
  for (const auto& [effect_id, values] : params) {
    if (!catalog.knows_effect(effect_id)) found.unknown_params.push_back(effect_id);
  }
  // Sorting makes the result independent of hash map order.
  std::sort(found.unknown_params.begin(), found.unknown_params.end());
  if (selected_effect && !catalog.knows_effect(selected_effect->effect_id)) {
    found.cleared_selection = std::move(selected_effect->effect_id);
    selected_effect.reset();
    paused = false;
  }
  return found;
}

std::expected<void, std::string> ModeConfig::reset_params_for_effect(const EffectCatalogProbe& catalog,
                                                                     std::string_view effect_id) {
  // Stored params are erased even for an effect the catalogue does not know. The error arises only
  // when nothing is stored and the id is unknown; a known effect with nothing stored succeeds
  // without a bump.
  if (const auto stored = params.find(effect_id); stored != params.end()) {
    params.erase(stored);
    bump_revision();
    return {};
  }
  if (!catalog.knows_effect(effect_id)) return std::unexpected(effect_not_found(effect_id));
  return {};
}

void ModeConfig::clear_selection() {
  if (selected_effect || retained_effect_id) {
    selected_effect.reset();
    retained_effect_id.reset();
    bump_revision();
  }
  paused = false;
}

// Repeating the same value changes nothing, so a second call to switch off keeps the first
// off_since.
void PowerConfig::set_off(bool new_off) {
  if (off == new_off) return;
  off = new_off;
  ++revision;
  if (off) {
    off_since = Clock::now();
  } else {
    off_since.reset();
  }
}

}  // namespace state
