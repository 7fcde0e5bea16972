/*
 * Builds what clients see of devices and scopes from each device's live configuration and its
 * controllers, without changing any state. get_devices and get_device hold the device table lock
 * and pass each entry to build_device_dto. It reads the active controller's facts first, then
 * holds the configuration lock while the mode, power and brightness builders fill the device,
 * output and segment states. The three scope source queries share with_scope, which checks the
 * ids, finds the device and canonicalises the scope under both locks. For mode, brightness and
 * source state, a linked_*_state_for_scope answer is used in place of the local configuration
 * whenever it returns one.
 */
#include "manager/operations/device_records.h"

#include <chrono>

#include "catalog/registry.h"
#include "logging/logging.h"
#include "manager/device_settings/device_settings.h"
#include "manager/linked/linked.h"
#include "record/record.h"
#include "resource/audio/processing.h"

namespace manager {

namespace {

constexpr std::string_view LOG_TARGET = "corvane::manager::operations";

using config::CanonicalScope;

// Every builder and query goes through this helper, so the caller's output and segment ids are
// always turned into a scope by the same requested_scope then canonicalize_scope pair.
CanonicalScope canonical(const config::DeviceConfig& config, const std::optional<std::string>& output_id,
                         const std::optional<std::string>& segment_id) {
  return config::canonicalize_scope(config, config::requested_scope(output_id, segment_id));
}

// Whether an output or segment shows an effect of its own that the catalogue knows.
bool has_own_known_effect(const state::EffectCatalogProbe& catalog, const state::ModeConfig* mode) {
  // False for a null mode, for a mode with no selection, and for a selection whose id the
  // catalogue does not know, so a stale id left in the configuration counts as no own effect.
  return mode != nullptr && mode->selected_effect && catalog.knows_effect(mode->selected_effect->effect_id);
}

// A segment is off only by its own power flag; output and device defer to the device_settings
// helpers. An output or segment missing from the configuration reads as on.
bool effectively_off(const config::DeviceConfig& config, const CanonicalScope& scope) {
  switch (scope.level()) {
    case CanonicalScope::Level::Segment: {
      const config::OutputConfig* output = config.output(scope.output_id());
      const config::SegmentConfig* segment = output != nullptr ? output->segment(scope.segment_id()) : nullptr;
      return segment != nullptr && segment->power.off;
    }
    case CanonicalScope::Level::Output: {
      const config::OutputConfig* output = config.output(scope.output_id());
      return output != nullptr && device_settings::output_power_is_off(*output);
    }
    case CanonicalScope::Level::Device:
      return device_settings::device_power_is_off(config);
  }
  // Only reached when level() is none of the three enumerators; such a scope reads as on.
  return false;
}

std::string controller_name_of(const ControllerCandidate& candidate) {
  auto name = candidate.controller->with_lock(
      [](std::unique_ptr<interface::Controller>& controller) { return controller->controller_name(); });
  // When the controller lock yields no value, the candidate's controller id stands in as its name.
  return name.value_or(candidate.controller_id);
}

// The ids are copied into optionals because the state builders address a scope through optional
// output and segment ids.
dto::Segment segment_record(const LightingManager& manager, const config::DeviceConfig& config, std::string_view port,
                            const config::OutputConfig& output, const config::SegmentConfig& segment) {
  const std::optional<std::string> output_id = output.id;
  const std::optional<std::string> segment_id = segment.id;
  return dto::Segment{
      .id = segment.id,
      .name = segment.name,
      .segment_type = segment.segment_type,
      .leds_count = segment.leds_count,
      .matrix = segment.matrix,
      .image_url = segment.image_url,
      .transform = segment.transform,
      .brightness = build_brightness_state(manager, config, port, output_id, segment_id),
      .mode = build_mode_state(manager, config, port, output_id, segment_id),
      .power = build_power_state(config, port, output_id, segment_id),
  };
}

// Output states are built with no segment id, so they describe the output scope itself; segment
// records follow in configuration order.
dto::OutputPort output_record(const LightingManager& manager, const config::DeviceConfig& config, std::string_view port,
                              const config::OutputConfig& output) {
  const std::optional<std::string> output_id = output.id;
  dto::OutputPort record{
      .id = output.id,
      .name = output.name,
      .nickname = output.nickname,
      .output_type = output.output_type,
      .leds_count = output.leds_count,
      .matrix = output.matrix,
      .transform = output.transform,
      .capabilities = output.capabilities,
      .default_effect = output.default_effect,
      .segments = {},
      .brightness = build_brightness_state(manager, config, port, output_id, std::nullopt),
      .mode = build_mode_state(manager, config, port, output_id, std::nullopt),
      .power = build_power_state(config, port, output_id, std::nullopt),
  };
  for (const auto& segment : output.segments) record.segments.push_back(segment_record(manager, config, port, output, segment));
  return record;
}

// What the active controller tells about the device, read under its lock in one go.
struct ControllerFacts {
  std::string manufacturer;
  std::string model;
  std::string description;
  std::string serial_id;
  // Stays Unknown when the controller could not be read.
  interface::DeviceType device_type = interface::DeviceType::Unknown;
  std::optional<std::string> image_url;
  interface::DeviceConflictMetadata conflict_metadata;
  // On a failed read this is the only field filled, from the candidate's controller_id.
  std::string controller_id;
  // Parameter descriptions, later combined with the stored controller settings into the record's
  // settings state.
  std::vector<interface::ControllerDeviceConfigParam> settings;
};

// All facts are gathered in one locked call, so the controller lock is released before
// build_device_dto takes the configuration lock. If the read fails, the returned facts are empty
// apart from the controller id, and a record can still be built.
ControllerFacts read_active_controller(const ManagedDevice& device) {
  const ControllerCandidate& active = device.active_candidate();
  auto facts = active.controller->with_lock([](std::unique_ptr<interface::Controller>& controller) {
    return ControllerFacts{controller->manufacturer(), controller->model(),      controller->description(),
                           controller->serial_id(),    controller->device_type(), controller->image_url(),
                           controller->conflict_metadata(), controller->controller_id(),
                           controller->device_config_params()};
  });
  if (!facts) {
    logging::warn(LOG_TARGET, "failed to read controller", {{"port", device.port}, {"err", facts.error()}});
    ControllerFacts fallback;
    fallback.controller_id = active.controller_id;
    return fallback;
  }
  return std::move(*facts);
}

// The frame of the three scope queries: the device found, its configuration locked and the scope
// canonicalised; `fill` gives the record or "Scope not found".
template <class Fill>
auto with_scope(const LightingManager& manager, std::string_view port, const std::optional<std::string>& output_id,
                const std::optional<std::string>& segment_id, Fill fill)
    -> std::invoke_result_t<Fill, const config::DeviceConfig&, const CanonicalScope&> {
  // Checked before any lock is taken: a segment needs its output, so a lone segment id is refused
  // without a lookup.
  if (segment_id && !output_id) return std::unexpected(std::string("Invalid scope: segment_id requires output_id"));
  // The table lock is taken before the configuration lock, and `fill` runs with both held.
  return manager.devices->with_lock(
      [&](const DeviceTable& devices) -> std::invoke_result_t<Fill, const config::DeviceConfig&, const CanonicalScope&> {
        const auto found = devices.find(std::string(port));
        if (found == devices.end()) return std::unexpected(std::string("Device not found"));
        return found->second.config->with_lock([&](const config::DeviceConfig& config) {
          return fill(config, canonical(config, output_id, segment_id));
        });
      });
}

std::string scope_not_found() { return "Scope not found"; }

// Matches a controller plug-in whose id equals controller_id, either bare or prefixed with
// "controller."; the first match wins. It wraps either the plug-in's name or the given text with
// that plug-in's locales, and gives nullopt when no plug-in matches.
std::optional<api::dto::LocalizedText> controller_plugin_text(std::string_view controller_id, std::string raw_or_name,
                                                              bool use_plugin_name) {
  const auto plugins = plugin::registry::list_controller_plugins();
  for (const auto& plugin : *plugins) {
    const auto& common = plugin.common;
    if (controller_id == common.id || controller_id == "controller." + common.id) {
      // raw_or_name is used only when use_plugin_name is false; otherwise it is ignored.
      std::string raw = use_plugin_name ? common.name : std::move(raw_or_name);
      return api::dto::LocalizedText::from_raw_with_locales(std::move(raw), *common.locales);
    }
  }
  return std::nullopt;
}

}  // namespace

// selected_effect_id reports only this scope's own known selection, while the effective fields
// come from resolving the scope against the catalogue and configuration.
dto::ScopeModeState build_mode_state(const LightingManager& manager, const config::DeviceConfig& config,
                                     std::string_view port, const std::optional<std::string>& output_id,
                                     const std::optional<std::string>& segment_id) {
  // A linked answer replaces everything read from the local configuration.
  if (auto linked = linked_mode_state_for_scope(manager, port, output_id, segment_id)) return std::move(*linked);
  const state::EffectCatalogProbe& catalog = *manager.catalog;
  const bool pausing = manager.pause_mode_enabled.load();
  const CanonicalScope scope = canonical(config, output_id, segment_id);
  const state::ModeConfig* mode = config::mode_for_scope(config, scope);

  dto::ScopeModeState state;
  // An own selection whose id the catalogue does not know leaves selected_effect_id empty.
  if (has_own_known_effect(catalog, mode)) state.selected_effect_id = mode->selected_effect->effect_id;
  // Both paused flags report true only while pause mode is enabled; with pause mode off, a mode
  // marked paused still reads as not paused.
  state.selected_is_paused = pausing && mode != nullptr && mode->paused;
  if (auto effective = config::resolve_effect_for_scope(catalog, config, port, scope)) {
    state.effective_effect_id = std::move(effective->effect_id);
    state.effective_params = std::move(effective->params);
    state.effective_from = std::move(effective->effective_from);
    state.effective_is_paused = pausing && effective->paused;
  } else {
    // With no resolvable effect, the params are set to null explicitly and the other effective
    // fields keep their defaults.
    state.effective_params = nullptr;
  }
  return state;
}

// selected_is_off is this scope's own flag, while effective_is_off comes from effectively_off.
dto::ScopePowerState build_power_state(const config::DeviceConfig& config, std::string_view port,
                                       const std::optional<std::string>& output_id,
                                       const std::optional<std::string>& segment_id) {
  const CanonicalScope scope = canonical(config, output_id, segment_id);
  const state::PowerConfig* power = config::power_for_scope(config, scope);
  dto::ScopePowerState state;
  // A scope with no power config of its own reads as not selected off.
  state.selected_is_off = power != nullptr && power->off;
  state.effective_is_off = effectively_off(config, scope);
  // effective_from is set to this scope's own reference and stays empty while the scope is on.
  if (state.effective_is_off) state.effective_from = config::scope_ref_for(port, scope);
  return state;
}

// value is the scope's own brightness, or 100 when it has none; effective_value is the resolved
// brightness, or value when nothing resolves. Example: an output with neither reads value 100 and
// effective_value 100.
dto::ScopeBrightnessState build_brightness_state(const LightingManager& manager, const config::DeviceConfig& config,
                                                 std::string_view port, const std::optional<std::string>& output_id,
                                                 const std::optional<std::string>& segment_id) {
  // A linked answer replaces everything read from the local configuration.
  if (auto linked = linked_brightness_state_for_scope(manager, port, output_id, segment_id)) return std::move(*linked);
  const state::EffectCatalogProbe& catalog = *manager.catalog;
  const CanonicalScope scope = canonical(config, output_id, segment_id);
  dto::ScopeBrightnessState state;
  const auto own = config::brightness_for_scope(config, scope);
  state.value = own.value_or(100);
  if (auto resolved = config::resolve_brightness_for_scope(catalog, config, port, scope)) {
    state.effective_value = resolved->brightness;
    state.effective_from = std::move(resolved->effective_from);
  } else {
    state.effective_value = state.value;
  }
  // Only scopes below device level can follow: they must have their own brightness and no own
  // known effect. The device scope never follows.
  state.is_following = scope.level() != CanonicalScope::Level::Device && own.has_value() &&
                       !has_own_known_effect(catalog, config::mode_for_scope(config, scope));
  return state;
}

dto::Device build_device_dto(const LightingManager& manager, std::string_view port, const ManagedDevice& device) {
  // Read before the configuration lock is taken, so the controller lock and the configuration lock
  // are not held together here.
  const ControllerFacts facts = read_active_controller(device);
  dto::Device record;
  auto built = device.config->with_lock([&](const config::DeviceConfig& config) {
    record.manufacturer = facts.manufacturer;
    record.model = facts.model;
    record.name = dto::device_display_name(config.nickname, facts.model, facts.description, device.device_id);
    record.nickname = config.nickname;
    record.description = facts.description;
    record.serial_id = facts.serial_id;
    record.device_type = facts.device_type;
    record.image_url = facts.image_url;
    record.conflict_metadata = facts.conflict_metadata;
    record.active_controller_id = facts.controller_id;
    record.mode = build_mode_state(manager, config, port, std::nullopt, std::nullopt);
    record.power = build_power_state(config, port, std::nullopt, std::nullopt);
    for (const auto& output : config.outputs) record.outputs.push_back(output_record(manager, config, port, output));
    // Setting labels are translated through the plug-in behind the active controller's id, taken
    // from the facts read above.
    record.settings = device_settings::build_device_settings_state(
        facts.settings, config.controller_settings,
        [&](std::string_view text) { return resolve_controller_localized_text(facts.controller_id, text); });
    // A disabled device shows neither settings nor outputs.
    dto::apply_conflict(record, device.conflict_processes, device.conflict_warning_ignored);

    // One option per candidate. is_active compares the candidate's map key with
    // active_controller_port, and extension candidates are marked non-native.
    for (const auto& [controller_port, candidate] : device.candidates) {
      record.available_controllers.push_back(dto::DeviceControllerOption{
          .id = candidate.controller_id,
          .name = resolve_controller_display_name(candidate.controller_id, controller_name_of(candidate)),
          .is_native = candidate.origin != CandidateOrigin::Extension,
          .is_active = controller_port == device.active_controller_port,
      });
    }
    // Sorted after collection, so the final order does not follow the candidate map.
    dto::sort_controller_options(record.available_controllers);
    record.port = std::string(port);
    record.id = device.device_id;
    // Manual only when a preferred controller id is set.
    record.controller_selection_mode =
        device.preferred_controller_id ? dto::ControllerSelectionMode::Manual : dto::ControllerSelectionMode::Auto;
    // The frame-rate slot is locked last, inside the configuration lock; a failed read gives 0.0.
    record.runtime_stats.device_fps = device.device_fps->with_lock([](const double& fps) { return fps; }).value_or(0.0);
    record.brightness = build_brightness_state(manager, config, port, std::nullopt, std::nullopt);
  });
  // A failed configuration lock is only logged; the record is still returned with whatever fields
  // it holds.
  if (!built) logging::warn(LOG_TARGET, "failed to read device config", {{"port", port}, {"err", built.error()}});
  return record;
}

// The table lock is held for the whole build, and the table's own key, not the caller's view, is
// passed on as the port.
std::expected<dto::Device, std::string> get_device(const LightingManager& manager, std::string_view port) {
  return manager.devices->with_lock([&](const DeviceTable& devices) -> std::expected<dto::Device, std::string> {
    const auto found = devices.find(std::string(port));
    if (found == devices.end()) return std::unexpected(std::string("Device not found"));
    return build_device_dto(manager, found->first, found->second);
  });
}

// Records follow the table's iteration order; a failed table lock gives an empty list after a
// warning.
std::vector<dto::Device> get_devices(const LightingManager& manager) {
  auto devices = manager.devices->with_lock([&](const DeviceTable& table) {
    std::vector<dto::Device> records;
    records.reserve(table.size());
    for (const auto& [port, device] : table) records.push_back(build_device_dto(manager, port, device));
    return records;
  });
  if (!devices) {
    logging::warn(LOG_TARGET, "failed to read devices", {{"err", devices.error()}});
    return {};
  }
  return std::move(*devices);
}

nlohmann::json devices_changed_payload(const LightingManager& manager) {
  const auto devices = get_devices(manager);
  try {
    return record::to_value(devices);
  } catch (const std::exception& e) {
    logging::warn(LOG_TARGET, "failed to convert device list", {{"err", e.what()}});
    return nullptr;
  }
}

void emit_device_list(const LightingManager& manager, event::EventBroadcaster& events) {
  (void)events.emit_event("devices-changed", devices_changed_payload(manager));
}

std::expected<dto::ScopeScreenState, std::string> get_scope_screen_state(const LightingManager& manager,
                                                                         std::string_view port,
                                                                         const std::optional<std::string>& output_id,
                                                                         const std::optional<std::string>& segment_id) {
  // A linked answer is returned without checking the local port or scope.
  if (auto linked = linked_screen_state_for_scope(manager, port, output_id, segment_id)) return std::move(*linked);
  return with_scope(manager, port, output_id, segment_id,
                    [&](const config::DeviceConfig& config,
                        const CanonicalScope& scope) -> std::expected<dto::ScopeScreenState, std::string> {
                      const auto* index = config::screen_index_for_scope(config, scope);
                      const auto* region = config::screen_region_for_scope(config, scope);
                      // Both an index and a region must exist for this scope; if either is
                      // missing, the query gives "Scope not found".
                      if (index == nullptr || region == nullptr) return std::unexpected(scope_not_found());
                      auto effective_index = config::resolve_screen_index_for_scope(*manager.catalog, config, port, scope);
                      auto effective_region = config::resolve_screen_region_for_scope(*manager.catalog, config, port, scope);
                      dto::ScopeScreenState state;
                      state.selected_index = *index;
                      state.effective_index = effective_index.value;
                      // effective_from records where the effective index came from; the effective
                      // region's source is not kept.
                      state.effective_from = std::move(effective_index.effective_from);
                      state.selected_region = *region;
                      state.effective_region = std::move(effective_region.value);
                      return state;
                    });
}

std::expected<dto::ScopeAudioDeviceState, std::string> get_scope_audio_device_index(
    const LightingManager& manager, std::string_view port, const std::optional<std::string>& output_id,
    const std::optional<std::string>& segment_id) {
  // A linked answer is returned without checking the local port or scope.
  if (auto linked = linked_audio_state_for_scope(manager, port, output_id, segment_id)) return std::move(*linked);
  return with_scope(manager, port, output_id, segment_id,
                    [&](const config::DeviceConfig& config,
                        const CanonicalScope& scope) -> std::expected<dto::ScopeAudioDeviceState, std::string> {
                      const auto* index = config::audio_device_index_for_scope(config, scope);
                      if (index == nullptr) return std::unexpected(scope_not_found());
                      auto effective = config::resolve_audio_device_index_for_scope(*manager.catalog, config, port, scope);
                      return dto::ScopeAudioDeviceState{*index, effective.value, std::move(effective.effective_from)};
                    });
}

std::expected<dto::ScopeAudioProcessingState, std::string> get_scope_audio_processing_settings(
    const LightingManager& manager, std::string_view port, const std::optional<std::string>& output_id,
    const std::optional<std::string>& segment_id) {
  // A linked answer is returned without checking the local port or scope.
  if (auto linked = linked_audio_processing_state_for_scope(manager, port, output_id, segment_id)) {
    return std::move(*linked);
  }
  return with_scope(
      manager, port, output_id, segment_id,
      [&](const config::DeviceConfig& config,
          const CanonicalScope& scope) -> std::expected<dto::ScopeAudioProcessingState, std::string> {
        const auto* own = config::audio_settings_for_scope(config, scope);
        if (own == nullptr) return std::unexpected(scope_not_found());
        // While the audio processing configuration is locked, value shows default settings instead
        // of the scope's own, and every scope counts as following.
        const bool locked = processing::audio_processing_config_locked();
        auto effective = config::resolve_audio_settings_for_scope(*manager.catalog, config, port, scope);
        dto::ScopeAudioProcessingState state;
        state.value = locked ? processing::AudioProcessingSettings{} : own->normalized();
        state.effective_value = std::move(effective.value);
        state.effective_from = std::move(effective.effective_from);
        const state::ModeConfig* mode = config::mode_for_scope(config, scope);
        // Without the lock, only a scope below device level follows, and only when it has a mode
        // with no own known effect.
        state.is_following = locked || (scope.level() != CanonicalScope::Level::Device && mode != nullptr &&
                                        !has_own_known_effect(*manager.catalog, mode));
        return state;
      });
}

// Walks every device under the table lock and each configuration under its own lock: device scope
// first, then each output followed by its segments. Only scopes with their own known effect yield
// a snapshot, and a failed lock just leaves that part out.
std::vector<EffectUsageSnapshot> active_effect_usage_snapshots(const LightingManager& manager) {
  const auto now = state::Clock::now();
  const state::EffectCatalogProbe& catalog = *manager.catalog;
  std::vector<EffectUsageSnapshot> snapshots;
  const auto visit = [&](const std::string& device_id, const state::ModeConfig& mode, std::string label) {
    if (!has_own_known_effect(catalog, &mode)) return;
    // The elapsed time is truncated to whole seconds and clamped at zero before the unsigned cast.
    // Example: a selection stamped 3 s in the future gives -3, reported as 0.
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - mode.selected_effect->selected_at);
    snapshots.push_back(EffectUsageSnapshot{device_id, mode.selected_effect->effect_id, std::move(label),
                                            static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed.count(), 0))});
  };
  (void)manager.devices->with_lock([&](const DeviceTable& devices) {
    for (const auto& [port, device] : devices) {
      (void)device.config->with_lock([&](const config::DeviceConfig& config) {
        visit(device.device_id, config.mode, "device");
        for (const auto& output : config.outputs) {
          visit(device.device_id, output.mode, "output:" + output.id);
          for (const auto& segment : output.segments) {
            visit(device.device_id, segment.mode, "segment:" + output.id + ":" + segment.id);
          }
        }
      });
    }
  });
  return snapshots;
}

// Controller plug-ins are tried first, using their own name. Then extensions are tried, and the
// fallback last, as plain untranslated text.
api::dto::LocalizedText resolve_controller_display_name(std::string_view controller_id, std::string_view fallback) {
  if (auto text = controller_plugin_text(controller_id, {}, true)) return std::move(*text);
  const auto extensions = plugin::registry::list_extension_plugins();
  for (const auto& extension : *extensions) {
    const auto& common = extension.common;
    const std::string prefix = "extension." + common.id;
    // The trailing dot keeps "extension.ab" from matching an extension whose id is "a".
    if (controller_id == prefix || controller_id.starts_with(prefix + ".")) {
      return api::dto::LocalizedText::from_raw_with_locales(common.name, *common.locales);
    }
  }
  return api::dto::LocalizedText::plain(std::string(fallback));
}

// Unlike the display name, this keeps the caller's text and only attaches the matching controller
// plug-in's locales; extensions are not consulted.
api::dto::LocalizedText resolve_controller_localized_text(std::string_view controller_id, std::string_view text) {
  if (auto found = controller_plugin_text(controller_id, std::string(text), false)) return std::move(*found);
  return api::dto::LocalizedText::plain(std::string(text));
}

}  // namespace manager
