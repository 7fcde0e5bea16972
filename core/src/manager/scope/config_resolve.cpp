// What a scope shows and with which values: the walk up to the scope that decides, the value
// inheritance, and the render instruction with its change number. Runs on the render threads for
// every target and frame, so each call looks a scope up once and asks the catalogue at most once
// per level.

#include <array>
#include <functional>

#include "manager/scope/config.h"
#include "manager/scope/config_lookup.h"
#include "record/record.h"

namespace config {
namespace {

using manager::dto::ScopeRef;

// The addressed scope and its ancestors, nearest first, with whether each counts for the value
// resolvers: the device always, an output or segment while it has an effect of its own. The
// catalogue is asked once per level, and only when a value needs it.
class Lineage {
 public:
  Lineage(const state::EffectCatalogProbe& catalog, std::string_view port, const CanonicalScope& scope,
          const detail::ScopePath<const DeviceConfig>& path)
      : catalog_(catalog), port_(port), scope_(scope) {
    if (path.segment != nullptr) push(path.segment, CanonicalScope::Level::Segment);
    if (path.output != nullptr) push(path.output, CanonicalScope::Level::Output);
    push(path.device, CanonicalScope::Level::Device);
  }

  std::size_t size() const { return size_; }
  const ScopeValues& values(std::size_t i) const { return *levels_[i].values; }
  bool is_device(std::size_t i) const { return levels_[i].level == CanonicalScope::Level::Device; }

  bool counts(std::size_t i) {
    Level& level = levels_[i];
    if (!level.counts) level.counts = is_device(i) || level.values->mode.has_explicit_effect(catalog_);
    return *level.counts;
  }
  // What the effect walk learnt about a level's selection, so it is not asked again.
  void learn(std::size_t i, bool known_effect) {
    if (!is_device(i)) levels_[i].counts = known_effect;
  }

  ScopeRef ref(std::size_t i) const { return detail::scope_ref_at(port_, scope_, levels_[i].level); }

 private:
  struct Level {
    const ScopeValues* values = nullptr;
    CanonicalScope::Level level = CanonicalScope::Level::Device;
    std::optional<bool> counts;
  };

  void push(const ScopeValues* values, CanonicalScope::Level level) { levels_[size_++] = Level{values, level, {}}; }

  const state::EffectCatalogProbe& catalog_;
  std::string_view port_;
  const CanonicalScope& scope_;
  std::array<Level, 3> levels_{};
  std::size_t size_ = 0;
};

// A resolved value and the level of the lineage it came from; the client reference is only built
// when a caller reports it, not for the render instruction.
template <class T>
struct Found {
  T value;
  std::optional<std::size_t> level;
};

// The nearest level that counts and whose value `pick` accepts (pick gets the values and whether
// they are the device's, and answers with the value or nothing).
template <class T, class Pick>
Found<T> inherit(Lineage& lineage, T fallback, Pick pick) {
  for (std::size_t i = 0; i < lineage.size(); ++i) {
    if (!lineage.counts(i)) continue;
    if (std::optional<T> value = pick(lineage.values(i), lineage.is_device(i))) return {std::move(*value), i};
  }
  return {std::move(fallback), std::nullopt};
}

Found<std::uint8_t> brightness(Lineage& lineage) {
  return inherit<std::uint8_t>(lineage, 100, [](const ScopeValues& v, bool) { return std::optional(v.brightness); });
}
Found<std::uint64_t> screen_index(Lineage& lineage) {
  return inherit<std::uint64_t>(lineage, 0, [](const ScopeValues& v, bool) { return v.screen_index; });
}
Found<api::dto::ScreenRegion> screen_region(Lineage& lineage) {
  // "full" on an output or segment stands for the parent's region; on the device it is a choice.
  return inherit<api::dto::ScreenRegion>(lineage, {}, [](const ScopeValues& v, bool device) {
    const bool own = device || v.screen_region.kind != api::dto::ScreenRegion::Kind::Full;
    return own ? std::optional(v.screen_region) : std::nullopt;
  });
}
Found<std::uint64_t> audio_device_index(Lineage& lineage) {
  return inherit<std::uint64_t>(lineage, 0, [](const ScopeValues& v, bool) { return v.audio_device_index; });
}
Found<processing::AudioProcessingSettings> audio_settings(Lineage& lineage) {
  if (processing::audio_processing_config_locked()) return {{}, std::nullopt};
  return inherit<processing::AudioProcessingSettings>(
      lineage, {}, [](const ScopeValues& v, bool) { return std::optional(v.audio_settings.normalized()); });
}

// The first level upwards with a selection decides alone. Its params are copied only when asked
// for: the render path reads them only when its change number is new.
struct Decision {
  ResolvedEffect effect;
  std::size_t level = 0;
};

std::optional<Decision> decide_effect(const state::EffectCatalogProbe& catalog, Lineage& lineage, bool with_params) {
  for (std::size_t i = 0; i < lineage.size(); ++i) {
    const state::ModeConfig& mode = lineage.values(i).mode;
    if (!mode.selected_effect) continue;
    const std::string& effect_id = mode.selected_effect->effect_id;
    std::optional<nlohmann::json> params;
    if (with_params) {
      params = mode.params_for_effect(catalog, effect_id);
    } else if (catalog.knows_effect(effect_id)) {
      params.emplace();
    }
    lineage.learn(i, params.has_value());
    if (!params) return std::nullopt;
    return Decision{ResolvedEffect{.effect_id = effect_id,
                                   .effective_from = lineage.ref(i),
                                   .selected_at = mode.selected_effect->selected_at,
                                   .params = std::move(*params),
                                   .revision = mode.revision,
                                   .paused = mode.paused},
                    i};
  }
  return std::nullopt;
}

// ---- change number ---------------------------------------------------------------------------
// The renderer compares one integer to see whether its instruction changed, so every input that
// changes the instruction goes in, each mixed in turn through a bijective finaliser (a plain
// exclusive-or of the parts could cancel out). Never stored nor sent.

std::uint64_t finalize(std::uint64_t h) {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ULL;
  h ^= h >> 33;
  return h;
}

class ChangeNumber {
 public:
  ChangeNumber& add(std::uint64_t value) {
    h_ = finalize(h_ ^ (value + 0x9e3779b97f4a7c15ULL));
    return *this;
  }
  ChangeNumber& add(std::string_view text) {
    return add(static_cast<std::uint64_t>(std::hash<std::string_view>{}(text)));
  }
  std::uint64_t value() const { return h_; }

 private:
  std::uint64_t h_ = 0x2545f4914f6cdd1dULL;
};

enum class Instruction : std::uint64_t { Effect = 1, TurnOff = 2 };

void add_region(ChangeNumber& number, const api::dto::ScreenRegion& region) {
  number.add(static_cast<std::uint64_t>(region.kind));
  if (region.kind == api::dto::ScreenRegion::Kind::Custom) {
    number.add(region.custom.x).add(region.custom.y).add(region.custom.width).add(region.custom.height);
  }
}

struct Sources {
  std::uint64_t screen_index;
  api::dto::ScreenRegion screen_region;
  std::uint64_t audio_device_index;
  processing::AudioProcessingSettings audio_settings;
};

std::uint64_t change_number(Instruction instruction, const ResolvedEffect& base, bool instant_recorded,
                            const Sources& sources) {
  ChangeNumber number;
  number.add(static_cast<std::uint64_t>(instruction)).add(base.revision).add(base.effect_id);
  // The deciding scope: its level, then its ids.
  const ScopeRef& from = base.effective_from;
  const auto id = [](const std::optional<std::string>& text) {
    return text ? std::string_view(*text) : std::string_view();
  };
  number.add(from.segment_id ? 3 : from.output_id ? 2 : 1).add(id(from.output_id)).add(id(from.segment_id));
  // A new selection (or switch-off) restarts the effect even where a revision was set back.
  number.add(instant_recorded ? static_cast<std::uint64_t>(base.selected_at.time_since_epoch().count()) : 0)
      .add(instant_recorded ? 1 : 0);
  number.add(base.paused ? 1 : 0);
  number.add(sources.screen_index);
  add_region(number, sources.screen_region);
  number.add(sources.audio_device_index).add(sources.audio_settings.revision_hash());
  return number.value();
}

// A value resolver for a scope that may not exist: the fallback, without a source, when it does not.
template <class T>
Resolved<T> resolve_value(const state::EffectCatalogProbe& catalog, const DeviceConfig& device, std::string_view port,
                          const CanonicalScope& scope, Found<T> (*resolve)(Lineage&), T fallback) {
  const auto found = detail::lookup_scope(device, scope);
  if (found.missing != detail::Missing::Nothing) return {std::move(fallback), std::nullopt};
  Lineage lineage(catalog, port, scope, found.path);
  Found<T> value = resolve(lineage);
  if (!value.level) return {std::move(value.value), std::nullopt};
  return {std::move(value.value), lineage.ref(*value.level)};
}

}  // namespace

std::optional<ResolvedEffect> resolve_effect_for_scope(const state::EffectCatalogProbe& catalog,
                                                       const DeviceConfig& device, std::string_view port,
                                                       const CanonicalScope& scope) {
  const auto found = detail::lookup_scope(device, scope);
  if (found.missing != detail::Missing::Nothing) return std::nullopt;
  Lineage lineage(catalog, port, scope, found.path);
  auto decided = decide_effect(catalog, lineage, true);
  if (!decided) return std::nullopt;
  return std::move(decided->effect);
}

std::optional<ResolvedEffect> resolve_effect_for_rendering(const state::EffectCatalogProbe& catalog,
                                                           const DeviceConfig& device, std::string_view port,
                                                           const CanonicalScope& scope,
                                                           std::optional<std::uint64_t> known_revision) {
  const auto found = detail::lookup_scope(device, scope);
  if (found.missing != detail::Missing::Nothing) return std::nullopt;
  Lineage lineage(catalog, port, scope, found.path);

  // Power is stored on the scopes that render, so only the target's own flag is read.
  const state::PowerConfig& power = found.path.values().power;
  Instruction instruction = Instruction::Effect;
  bool instant_recorded = true;
  std::optional<ResolvedEffect> result;
  const state::ModeConfig* params_from = nullptr;  // the deciding level's, while an effect is shown
  if (power.off) {
    instruction = Instruction::TurnOff;
    instant_recorded = power.off_since.has_value();
    result = ResolvedEffect{.effect_id = std::string(TURN_OFF_EFFECT_ID),
                            .effective_from = lineage.ref(0),
                            .selected_at = power.off_since.value_or(state::Clock::now()),
                            .params = nlohmann::json(),
                            .revision = power.revision,
                            .paused = false};
  } else {
    auto decided = decide_effect(catalog, lineage, false);
    if (!decided) return std::nullopt;
    params_from = &lineage.values(decided->level).mode;
    result = std::move(decided->effect);
  }

  Sources sources{screen_index(lineage).value, screen_region(lineage).value, audio_device_index(lineage).value,
                  audio_settings(lineage).value};
  result->revision = change_number(instruction, *result, instant_recorded, sources);
  // The params follow from the change number: a caller that holds this number's params gets none.
  if (known_revision == result->revision) return result;

  auto& params = result->params;
  if (params_from != nullptr) {
    params = params_from->params_for_effect(catalog, result->effect_id).value_or(nlohmann::json());
  }
  if (!params.is_object()) params = nlohmann::json::object();  // only objects are ever stored
  params[std::string(SCREEN_INDEX_PARAM)] = sources.screen_index;
  params[std::string(SCREEN_REGION_PARAM)] = record::to_value(sources.screen_region);
  params[std::string(AUDIO_DEVICE_INDEX_PARAM)] = sources.audio_device_index;
  params[std::string(AUDIO_SETTINGS_PARAM)] = record::to_value(sources.audio_settings);
  return result;
}

std::optional<ResolvedBrightness> resolve_brightness_for_scope(const state::EffectCatalogProbe& catalog,
                                                               const DeviceConfig& device, std::string_view port,
                                                               const CanonicalScope& scope) {
  const auto found = detail::lookup_scope(device, scope);
  if (found.missing != detail::Missing::Nothing) return std::nullopt;
  Lineage lineage(catalog, port, scope, found.path);
  const auto resolved = brightness(lineage);
  // The device always counts, so a found scope always has a source.
  return ResolvedBrightness{resolved.value, lineage.ref(resolved.level.value_or(lineage.size() - 1))};
}

Resolved<std::uint64_t> resolve_screen_index_for_scope(const state::EffectCatalogProbe& catalog,
                                                       const DeviceConfig& device, std::string_view port,
                                                       const CanonicalScope& scope) {
  return resolve_value<std::uint64_t>(catalog, device, port, scope, screen_index, 0);
}

Resolved<api::dto::ScreenRegion> resolve_screen_region_for_scope(const state::EffectCatalogProbe& catalog,
                                                                 const DeviceConfig& device, std::string_view port,
                                                                 const CanonicalScope& scope) {
  return resolve_value<api::dto::ScreenRegion>(catalog, device, port, scope, screen_region, {});
}

Resolved<std::uint64_t> resolve_audio_device_index_for_scope(const state::EffectCatalogProbe& catalog,
                                                             const DeviceConfig& device, std::string_view port,
                                                             const CanonicalScope& scope) {
  return resolve_value<std::uint64_t>(catalog, device, port, scope, audio_device_index, 0);
}

Resolved<processing::AudioProcessingSettings> resolve_audio_settings_for_scope(const state::EffectCatalogProbe& catalog,
                                                                               const DeviceConfig& device,
                                                                               std::string_view port,
                                                                               const CanonicalScope& scope) {
  // The locked flag wins also for a scope that does not exist.
  return resolve_value<processing::AudioProcessingSettings>(catalog, device, port, scope, audio_settings, {});
}

}  // namespace config
