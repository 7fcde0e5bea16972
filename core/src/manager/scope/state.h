#pragma once

// The two small state records every scope carries: which effect it shows with which parameters
// (ModeConfig) and whether it is switched off (PowerConfig). Both count their changes in a
// revision that wraps at 2^64, so the render loop can notice a change by comparing numbers.
// Neither has a lock: the caller holds the lock of the configuration that contains them. Instants
// are steady-clock readings and are never written to files.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "manager/scope/effect_catalog_probe.h"

namespace state {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;

// Hashes std::string and std::string_view alike, so hash maps keyed by text can be searched with a
// view without building a string.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
};

template <class V>
using TextMap = std::unordered_map<std::string, V, TextHash, std::equal_to<>>;

struct SelectedEffect {
  std::string effect_id;
  Instant selected_at;
  bool operator==(const SelectedEffect&) const = default;
};

// What cleanup_unknown_effects found.
struct UnknownEffects {
  std::vector<std::string> unknown_params;       // ids of stored params the catalogue does not offer, byte order
  std::optional<std::string> cleared_selection;  // the selection that was dropped, if any
  bool operator==(const UnknownEffects&) const = default;
};

struct ModeConfig {
  std::optional<SelectedEffect> selected_effect;  // none: the scope follows its parent
  // A stored selection the catalogue did not offer when it was applied, kept for writing back.
  std::optional<std::string> retained_effect_id;
  TextMap<nlohmann::json> params;  // per effect id: an object of parameter values (sorted keys)
  std::uint64_t revision = 0;
  bool paused = false;

  bool operator==(const ModeConfig&) const = default;

  // Selects a known effect (storing its defaults when it has no params yet), clears the retained
  // id and the pause. Bumps the revision also when the same effect is selected again.
  std::expected<void, std::string> set_effect(const EffectCatalogProbe& catalog, std::string_view effect_id,
                                              Instant selected_at);
  // Shallow merge of a JSON object into the effect's params (created from the defaults first);
  // bumps the revision once, also for an empty patch. The effect need not be the selected one.
  std::expected<void, std::string> merge_params(const EffectCatalogProbe& catalog, std::string_view effect_id,
                                                const nlohmann::json& patch);
  // A copy of the stored params, or the catalogue defaults when none are stored; none for an effect
  // the catalogue does not offer, stored params or not.
  std::optional<nlohmann::json> params_for_effect(const EffectCatalogProbe& catalog, std::string_view effect_id) const;
  // Stores the catalogue defaults for a known effect that has no params yet; never bumps.
  std::expected<void, std::string> ensure_params_entry(const EffectCatalogProbe& catalog, std::string_view effect_id);
  // A selection of an effect the catalogue knows.
  bool has_explicit_effect(const EffectCatalogProbe& catalog) const;
  // Drops a selection the catalogue no longer offers (and the pause); stored params stay. Never
  // bumps: the caller does once it has finished.
  UnknownEffects cleanup_unknown_effects(const EffectCatalogProbe& catalog);
  // Removes the effect's stored params (bumping when there were some), so it shows its defaults.
  std::expected<void, std::string> reset_params_for_effect(const EffectCatalogProbe& catalog,
                                                           std::string_view effect_id);
  // The scope gives up its own selection (and the retained id), bumping when it had either, and
  // is no longer paused; its params stay for when it selects an effect again.
  void clear_selection();
  // For every writer that changes the record directly (the pause, for one).
  void bump_revision() { ++revision; }
};

struct PowerConfig {
  bool off = false;
  std::optional<Instant> off_since;  // present exactly while off
  std::uint64_t revision = 0;

  bool operator==(const PowerConfig&) const = default;

  // Bumps only when the flag changes; switching off records the current time.
  void set_off(bool new_off);
};

}  // namespace state
