/*
 * Moves a device's stored file into its live configuration and builds the file image back from it.
 * Applying runs under the device's configuration lock in a fixed order: nickname and controller
 * settings, the device's own values, output layouts (which may replace segments and push a new LED
 * count to the controller), the device mode, then each output and segment entry. Power flags are
 * then moved down to the rendering scopes, and a device left with no known effect gets a fallback.
 * Exporting reads the same tree under the same lock and writes each scope's values and selection
 * as a file entry. A retained unknown effect id is written back in place of the fallback that
 * runs.
 */
#include "manager/store/apply.h"

#include <utility>

#include "logging/logging.h"

namespace persisted {

namespace {

// Target of every log record written by this file.
constexpr std::string_view LOG_TARGET = "corvane::manager::persisted";

using config::DeviceConfig;
using config::OutputConfig;
using config::ScopeValues;

// The values an output or segment entry of the file carries besides its selection; `brightness`
// is decided by the caller (the device's is always stored, the others default to 100).
template <class Entry>
void apply_scope_values(ScopeValues& scope, const Entry& entry, std::uint8_t brightness) {
  scope.brightness = brightness;
  scope.screen_index = entry.screen_index;
  scope.screen_region = entry.screen_region;
  scope.audio_device_index = entry.audio_device_index;
  // Audio settings are normalised on the way in; export writes them as held, so they are
  // normalised again on the next apply.
  scope.audio_settings = entry.audio_settings.normalized();
  scope.power.set_off(entry.power_off);
}

// An entry without a brightness gets 100, which is what export leaves out: a scope at 100 with no
// effect of its own round-trips as an absent value.
template <class Entry>
void apply_scope_entry(const state::EffectCatalogProbe& catalog, ScopeValues& scope, const Entry& entry,
                       std::string_view port) {
  apply_scope_values(scope, entry, entry.brightness.value_or(100));
  apply_persisted_mode(catalog, scope.mode, PersistedModeConfig{entry.selected, entry.params}, port);
}

// A stored nickname, or none when it is invalid.
std::optional<std::string> stored_nickname(const std::optional<std::string>& nickname, std::string_view message,
                                           std::string_view port, std::optional<std::string_view> output) {
  // normalize_nickname yields the cleaned name or an error; on error the record names the output
  // only when one was given.
  auto normalized = config::normalize_nickname(nickname ? std::optional<std::string_view>(*nickname) : std::nullopt);
  if (normalized) return std::move(*normalized);
  if (output) {
    logging::warn(LOG_TARGET, message, {{"port", port}, {"output", *output}, {"err", normalized.error()}});
  } else {
    logging::warn(LOG_TARGET, message, {{"port", port}, {"err", normalized.error()}});
  }
  return std::nullopt;
}

// Installs a stored segment layout on an editable output and, when that changes the output's LED
// count, asks the active controller for the new count. Any refusal leaves the output as it was.
void apply_layout_segments(const state::EffectCatalogProbe& catalog, const manager::ManagedDevice& device,
                           std::string_view port, OutputConfig& output,
                           const std::vector<interface::SegmentDefinition>& segments) {
  // The copy is taken after the caller has set the nickname and transform, so either rollback
  // keeps those and undoes only the segments and count.
  const OutputConfig backup = output;
  const std::uint64_t previous_count = output.leds_count;
  std::uint64_t total = 0;
  bool overflow = false;
  // The builtin runs before the `||` so every segment is still summed; segments of 30 and 30 give
  // a total of 60.
  for (const auto& segment : segments) overflow = __builtin_add_overflow(total, segment.leds_count, &total) || overflow;
  // A sum beyond every LED count keeps the old count, which the layout check then refuses.
  if (!overflow) output.leds_count = total;
  // The replacement is checked against the count just set, so segments must add up to the output's
  // LED count.
  if (auto replaced = config::replace_segments_for_output(catalog, output, segments); !replaced) {
    output = backup;
    logging::warn(LOG_TARGET, "skipping invalid persisted layout",
                  {{"port", port}, {"output", output.id}, {"err", replaced.error()}});
    return;
  }
  // Old count 60 with segments 30 + 30 gives 60: the controller is not contacted.
  if (total == previous_count) return;

  // The call goes to the active candidate's controller only; a failure restores the backup.
  const auto pushed = device.active_candidate().controller->with_lock(
      [&](std::unique_ptr<interface::Controller>& controller) {
        return controller->set_output_leds_count(output.id, total);
      });
  // The controller's lock is released here, before the rollback and its record.
  if (!pushed) {
    output = backup;
    logging::warn(LOG_TARGET, "failed to apply persisted output LED count to controller; rolling back layout",
                  {{"port", port}, {"output", output.id}, {"err", pushed.error()}});
  }
}

// Power lives on the scopes that render: an off segmented output passes its flag to its segments,
// an off device to its outputs (segments of segmented outputs).
void push_power_to_leaves(DeviceConfig& device) {
  for (auto& output : device.outputs) {
    // Unsegmented outputs and outputs that are on keep their own flag untouched.
    if (!output.is_segmented() || !output.power.off) continue;
    for (auto& segment : output.segments) segment.power.set_off(true);
    // The output itself is switched on so only its segments carry the off state.
    output.power.set_off(false);
  }
  // Runs after the output pass, so the recursive call sees outputs already adjusted.
  if (device.power.off) {
    // The device scope always exists.
    (void)device.set_power_recursive(config::CanonicalScope::device(), true);
  }
}

// After a stored selection the catalogue does not know: run the fallback effect if there is one.
void apply_default_effect_after_unknown(const state::EffectCatalogProbe& catalog, state::ModeConfig& mode,
                                        std::string_view unknown_effect, std::string_view port) {
  // The candidates are tried in FALLBACK_EFFECT_IDS order.
  const auto fallback = default_fallback_effect(catalog);
  if (!fallback) {
    logging::warn(LOG_TARGET, "unavailable effect retained; no runtime fallback effect available",
                  {{"port", port}, {"unknown_effect", unknown_effect}});
    return;
  }
  // When setting the fallback fails, the mode keeps no selection, only the retained id set by the
  // caller.
  if (auto set = mode.set_effect(catalog, *fallback, state::Clock::now()); !set) {
    logging::warn(LOG_TARGET, "unavailable effect retained; failed to apply runtime fallback",
                  {{"port", port}, {"unknown_effect", unknown_effect}, {"effect", *fallback}, {"err", set.error()}});
    return;
  }
  logging::info(LOG_TARGET, "unavailable effect retained; applied runtime fallback",
                {{"port", port}, {"unknown_effect", unknown_effect}, {"effect", *fallback}});
}

// A retained id counts as the scope's own effect although the catalogue does not know it.
bool has_own_effect(const state::EffectCatalogProbe& catalog, const state::ModeConfig& mode) {
  return mode.retained_effect_id || mode.has_explicit_effect(catalog);
}

// What the file stores as "selected": a retained id wins over the fallback that runs in its place.
std::optional<std::string> exported_selection(const state::EffectCatalogProbe& catalog, const state::ModeConfig& mode) {
  if (mode.retained_effect_id) return mode.retained_effect_id;
  if (mode.has_explicit_effect(catalog)) return mode.selected_effect->effect_id;
  return std::nullopt;
}

// Every params entry is copied, including entries for effects the catalogue does not know.
api::dto::EffectParams exported_params(const state::ModeConfig& mode) {
  return api::dto::EffectParams(mode.params.begin(), mode.params.end());
}

// The values and selection of an output or segment entry. Its brightness is written only where it
// counts: when the scope has an effect of its own, or differs from the default.
template <class Entry>
Entry export_scope_entry(const state::EffectCatalogProbe& catalog, const ScopeValues& scope, std::string id) {
  Entry entry;
  entry.id = std::move(id);
  // Brightness 100 with no effect of its own is left out; brightness 40 is always written.
  if (has_own_effect(catalog, scope.mode) || scope.brightness != 100) entry.brightness = scope.brightness;
  entry.screen_index = scope.screen_index;
  entry.screen_region = scope.screen_region;
  entry.audio_device_index = scope.audio_device_index;
  entry.audio_settings = scope.audio_settings;
  entry.power_off = scope.power.off;
  entry.selected = exported_selection(catalog, scope.mode);
  entry.params = exported_params(scope.mode);
  return entry;
}

// Only layout fields are copied; effect values of the segment go to its effects entry instead.
interface::SegmentDefinition segment_definition(const config::SegmentConfig& segment) {
  return {
      .id = segment.id,
      .name = segment.name,
      .segment_type = segment.segment_type,
      .leds_count = segment.leds_count,
      .matrix = segment.matrix,
      .image_url = segment.image_url,
      .transform = segment.transform,
  };
}

// Layouts are applied before any effect entry, because replacing segments decides which segment
// ids the later entries can match.
void apply_to_config(const state::EffectCatalogProbe& catalog, const manager::ManagedDevice& device,
                     std::string_view port, const PersistedDeviceConfig& stored, DeviceConfig& live) {
  live.nickname = stored_nickname(stored.device.nickname, "skipping invalid persisted device nickname", port,
                                  std::nullopt);
  // Controller settings replace the live ones wholesale.
  live.controller_settings =
      std::map<std::string, nlohmann::json>(stored.device.controller_settings.begin(),
                                            stored.device.controller_settings.end());

  const auto& effects = stored.effects;
  // The device brightness is taken as stored, with no default of 100.
  apply_scope_values(live, effects, effects.brightness);

  // Stored layouts for output ids the live device lacks are skipped.
  if (!live.outputs.empty()) {
    for (const auto& [output_id, layout] : stored.device.layout) {
      OutputConfig* output = live.output_mut(output_id);
      if (output == nullptr) continue;
      output->nickname =
          stored_nickname(layout.nickname, "skipping invalid persisted output nickname", port, output_id);
      // The stored transform is filtered by what the output's type allows.
      output->transform = config::allowed_transform(output->output_type, layout.transform);
      // An empty stored segment list leaves the live segments as they are.
      if (output->capabilities.editable && !layout.segments.empty()) {
        apply_layout_segments(catalog, device, port, *output, layout.segments);
      }
    }
  }

  // Set after the layouts but before the output entries.
  apply_persisted_mode(catalog, live.mode, PersistedModeConfig{effects.selected, effects.params}, port);

  for (const auto& output_entry : effects.outputs) {
    OutputConfig* output = live.output_mut(output_entry.id);
    if (output == nullptr) continue;
    apply_scope_entry(catalog, *output, output_entry, port);
    // Segment entries of an output without segments are ignored, as are entries whose segment id
    // is unknown.
    if (output->segments.empty()) continue;
    for (const auto& segment_entry : output_entry.segments) {
      if (auto* segment = output->segment(segment_entry.id)) apply_scope_entry(catalog, *segment, segment_entry, port);
    }
  }

  // Power is pushed down before recovery, which then switches everything on again when no effect
  // is known.
  push_power_to_leaves(live);
  recover_effectless_device_config_with_effect(catalog, live, port);
}

}  // namespace

std::optional<std::string> default_fallback_effect(const state::EffectCatalogProbe& catalog) {
  // The first id the catalogue knows is returned.
  for (const auto id : FALLBACK_EFFECT_IDS) {
    if (catalog.knows_effect(id)) return std::string(id);
  }
  return std::nullopt;
}

void apply_persisted_device_config_inner(const state::EffectCatalogProbe& catalog, manager::ManagedDevice& device,
                                         std::string_view port, const PersistedDeviceConfig& stored) {
  // When the lock cannot be taken, nothing of the file is applied and only the failure is logged.
  auto applied = device.config->with_lock(
      [&](DeviceConfig& live) { apply_to_config(catalog, device, port, stored, live); });
  if (!applied) {
    logging::warn(LOG_TARGET, "failed to apply persisted device config", {{"port", port}, {"err", applied.error()}});
  }
}

void apply_persisted_mode(const state::EffectCatalogProbe& catalog, state::ModeConfig& mode,
                          const PersistedModeConfig& stored, std::string_view port) {
  // Params, selection, retained id and pause are reset first, so the result depends only on
  // `stored` and the catalogue.
  mode.params = state::TextMap<nlohmann::json>(stored.params.begin(), stored.params.end());
  mode.selected_effect.reset();
  mode.retained_effect_id.reset();
  mode.paused = false;

  const auto unknown = mode.cleanup_unknown_effects(catalog);
  // The selected effect is skipped here because its own warning follows below.
  for (const auto& effect : unknown.unknown_params) {
    if (stored.selected && effect == *stored.selected) continue;
    logging::debug(LOG_TARGET, "persisted params reference unavailable effect; preserving stored params",
                   {{"port", port}, {"effect", effect}});
  }

  if (stored.selected) {
    const std::string& selected = *stored.selected;
    // ensure_params_entry both checks the id against the catalogue and makes sure it has a params
    // entry before it is selected.
    if (auto ensured = mode.ensure_params_entry(catalog, selected); ensured) {
      mode.selected_effect = state::SelectedEffect{selected, state::Clock::now()};
    } else {
      logging::warn(LOG_TARGET, "persisted effect not found in catalog; using runtime fallback",
                    {{"port", port}, {"effect", selected}, {"err", ensured.error()}});
      apply_default_effect_after_unknown(catalog, mode, selected, port);
      // Written back by the next export while the fallback runs.
      mode.retained_effect_id = selected;
    }
  }
  // Bumped once per call, even when nothing was stored.
  mode.bump_revision();
}

void recover_effectless_device_config_with_effect(const state::EffectCatalogProbe& catalog, DeviceConfig& device,
                                                  std::string_view port) {
  const auto fallback = default_fallback_effect(catalog);
  // Only effects the catalogue knows count; a scope holding only a retained id does not keep the
  // device from recovery.
  bool has_effect = device.mode.has_explicit_effect(catalog);
  for (const auto& output : device.outputs) {
    has_effect = has_effect || output.mode.has_explicit_effect(catalog);
    for (const auto& segment : output.segments) has_effect = has_effect || segment.mode.has_explicit_effect(catalog);
  }
  if (has_effect) return;
  if (!fallback) {
    logging::warn(LOG_TARGET, "no default fallback effect available while recovering effectless device",
                  {{"port", port}});
    return;
  }
  // Every scope is switched on before the effect is set, and stays on even when setting it fails.
  device.power.set_off(false);
  for (auto& output : device.outputs) {
    output.power.set_off(false);
    for (auto& segment : output.segments) segment.power.set_off(false);
  }
  if (auto set = device.mode.set_effect(catalog, *fallback, state::Clock::now()); !set) {
    logging::warn(LOG_TARGET, "failed to recover effectless device config",
                  {{"port", port}, {"effect", *fallback}, {"err", set.error()}});
    return;
  }
  logging::info(LOG_TARGET, "recovered effectless device config with default effect",
                {{"port", port}, {"effect", *fallback}});
}

std::expected<PersistedDeviceConfig, std::string> export_persisted_device_config_inner(
    const state::EffectCatalogProbe& catalog, const manager::ManagedDevice& device) {
  // The lock's failure becomes the returned error; otherwise the image built inside is returned.
  return device.config->with_lock([&](const DeviceConfig& live) {
    PersistedDeviceConfig image;
    auto& section = image.device;
    auto& effects = image.effects;
    for (const auto& output : live.outputs) {
      // An output with no nickname, no segments and no flip gets no layout entry, and apply then
      // leaves its layout alone.
      if (output.nickname || !output.segments.empty() || output.transform.flip_horizontal ||
          output.transform.flip_vertical) {
        PersistedOutputLayout layout{.nickname = output.nickname, .transform = output.transform, .segments = {}};
        for (const auto& segment : output.segments) layout.segments.push_back(segment_definition(segment));
        section.layout.insert_or_assign(output.id, std::move(layout));
      }
      // Every output gets an effects entry, with one entry for each of its segments in order.
      auto entry = export_scope_entry<PersistedOutputEffectsConfig>(catalog, output, output.id);
      for (const auto& segment : output.segments) {
        entry.segments.push_back(export_scope_entry<PersistedSegmentEffectsConfig>(catalog, segment, segment.id));
      }
      effects.outputs.push_back(std::move(entry));
    }

    section.nickname = live.nickname;
    section.controller_settings =
        LastWinsMap<nlohmann::json>(live.controller_settings.begin(), live.controller_settings.end());
    for (const auto& identity : device.identities()) {
      section.identity_aliases.push_back(PersistedIdentityAlias::from_identity(identity));
    }
    // Only the current path is written; older paths are not copied from the live device.
    section.device_path_history = {device.device_path};
    section.preferred_controller_id = device.preferred_controller_id;
    section.last_seen_device_path = device.device_path;
    section.last_seen_controller_id = device.active_controller_id();

    effects.selected = exported_selection(catalog, live.mode);
    effects.params = exported_params(live.mode);
    effects.brightness = live.brightness;
    effects.screen_index = live.screen_index;
    effects.screen_region = live.screen_region;
    effects.audio_device_index = live.audio_device_index;
    effects.audio_settings = live.audio_settings;
    effects.power_off = live.power.off;

    // Normalised with the device id so the store can match the image when it is read back.
    image.normalize_matching_metadata(device.device_id);
    return image;
  });
}

}  // namespace persisted
