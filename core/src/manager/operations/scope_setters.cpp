/*
 * Sets the settings of a device, an output or a segment. Most setters go through scope_frame,
 * which checks the scope shape and locks the device table. It runs the setter's own change on the
 * locked configuration with the canonical scope, and then, with the configuration released, runs
 * one closing step chosen per setter. That step does nothing, switches to software mode and
 * applies the settings to the controller, or switches the configuration to software mode and
 * re-evaluates the runner. Nickname, segment and device-settings changes use with_device instead
 * and lock the configuration themselves; the segment and device-settings setters also call into
 * the active controller.
 */
#include "manager/operations/scope_setters.h"

#include <algorithm>
#include <numeric>
#include <utility>

#include <fmt/format.h>

#include "manager/device_settings/device_settings.h"
#include "manager/inventory/effect_catalog.h"
#include "manager/mode_policy/mode_policy.h"
#include "manager/runner_lifecycle.h"

namespace manager {

namespace {

using config::CanonicalScope;
using Result = std::expected<void, std::string>;

std::string device_not_found() { return "Device not found"; }
// Returned both when nothing resolves for the scope and when the scope the effect resolves from
// has no explicit effect.
std::string no_active_effect() { return "No active effect in this scope hierarchy"; }

// What runs after the change, with the configuration released and the device table still held.
enum class Closing {
  // The setter only changes the configuration; nothing is pushed to the controller or
  // re-evaluated.
  None,
  // Back to software-driven lighting, the settings pushed to a hardware-mode controller.
  Apply,
  // The same switch in the configuration only, then the render thread re-evaluated.
  ConfigAndRunner,
};

// The common frame of the scope setters; `change` is the setter's own check and change on the
// locked configuration and the canonical scope. `early` is an error of the setter's own that
// comes right after the scope shape check.
template <class Change>
Result scope_frame(LightingManager& manager, std::string_view port, const OptionalId& output_id,
                   const OptionalId& segment_id, Closing closing, const event::SharedEventBroadcaster* broadcaster,
                   std::optional<std::string> early, Change&& change) {
  if (segment_id && !output_id) return std::unexpected(std::string("Invalid scope: segment_id requires output_id"));
  // An early error is reported only after the shape check, so a malformed scope takes precedence;
  // e.g. a non-object params with a segment but no output gives the scope error.
  if (early) return std::unexpected(std::move(*early));
  return manager.devices->with_lock([&](DeviceTable& devices) -> Result {
    const auto found = devices.find(std::string(port));
    if (found == devices.end()) return std::unexpected(device_not_found());
    ManagedDevice& device = found->second;
    auto changed = device.config->with_lock([&](config::DeviceConfig& config) -> Result {
      // The scope is canonicalized inside the configuration lock, against the same configuration
      // the change sees.
      return change(config, config::canonicalize_scope(config, config::requested_scope(output_id, segment_id)));
    });
    // A failed change skips the closing step.
    if (!changed) return changed;
    switch (closing) {
      case Closing::None:
        return {};
      case Closing::Apply: {
        auto applied = mode_policy::set_software_online_for_device_and_apply(device);
        if (!applied) return std::unexpected(std::move(applied).error());
        return {};
      }
      case Closing::ConfigAndRunner: {
        auto switched = mode_policy::set_software_online_for_device_config(device);
        if (!switched) return std::unexpected(std::move(switched).error());
        // Only this closing uses the broadcaster: the setters that choose it pass its address, and
        // the others pass nullptr.
        return ensure_runner_state_locked(manager, devices, port, *broadcaster);
      }
    }
    // Not reached for the three enumerators.
    return {};
  });
}

bool is_child(const CanonicalScope& scope) { return scope.level() != CanonicalScope::Level::Device; }

// An output or segment whose mode exists but shows no effect of its own follows its parent.
bool child_follows_parent(const LightingManager& manager, const config::DeviceConfig& config,
                          const CanonicalScope& scope) {
  const state::ModeConfig* mode = config::mode_for_scope(config, scope);
  // The device scope never counts as following, and neither does a missing mode; the store
  // afterwards reports a missing output or segment.
  return is_child(scope) && mode != nullptr && !mode->has_explicit_effect(*manager.catalog);
}

// Stores into one slot of the scope, or the getter's "Output/Segment '<id>' not found".
template <class Slot, class Value>
Result store(std::expected<Slot*, std::string> slot, Value value) {
  // A missing output or segment passes the getter's error through unchanged.
  if (!slot) return std::unexpected(std::move(slot).error());
  **slot = std::move(value);
  return {};
}

Result set_audio_settings(LightingManager& manager, std::string_view port, const OptionalId& output_id,
                          const OptionalId& segment_id, const processing::AudioProcessingSettings& settings) {
  // Checked before any lock, for setting and resetting alike.
  if (processing::audio_processing_config_locked()) {
    return std::unexpected(std::string("Audio preprocessing settings are fixed in simple mode."));
  }
  return scope_frame(manager, port, output_id, segment_id, Closing::Apply, nullptr, std::nullopt,
                     [&](config::DeviceConfig& config, const CanonicalScope& scope) -> Result {
                       if (child_follows_parent(manager, config, scope)) {
                         return std::unexpected(std::string("Audio settings are following parent mode at this scope"));
                       }
                       // Stored in normalized form; a reset stores the normalized defaults.
                       return store(config::audio_settings_for_scope_mut(config, scope), settings.normalized());
                     });
}

CanonicalScope scope_of(const dto::ScopeRef& ref) {
  // Maps a ScopeRef's ids the same way as the ids of a request.
  return config::requested_scope(ref.output_id, ref.segment_id);
}

// Runs `fn` on the device at the port under the locked table (the operations outside the frame).
template <class F>
Result with_device(LightingManager& manager, std::string_view port, F&& fn) {
  return manager.devices->with_lock([&](DeviceTable& devices) -> Result {
    const auto found = devices.find(std::string(port));
    if (found == devices.end()) return std::unexpected(device_not_found());
    // fn runs with the table lock held and locks the configuration itself.
    return fn(found->second);
  });
}

}  // namespace

Result set_scope_brightness(LightingManager& manager, std::string_view port, const OptionalId& output_id,
                            const OptionalId& segment_id, std::uint8_t brightness) {
  return scope_frame(manager, port, output_id, segment_id, Closing::Apply, nullptr, std::nullopt,
                     [&](config::DeviceConfig& config, const CanonicalScope& scope) -> Result {
                       if (child_follows_parent(manager, config, scope)) {
                         return std::unexpected(std::string("Brightness is following parent mode at this scope"));
                       }
                       // Clamped to 100, e.g. 250 is stored as 100 and 0 stays 0.
                       return store(config::brightness_for_scope_mut(config, scope), std::min<std::uint8_t>(brightness, 100));
                     });
}

Result set_scope_screen_region(LightingManager& manager, std::string_view port, const OptionalId& output_id,
                               const OptionalId& segment_id, std::optional<api::dto::ScreenRegion> region) {
  return scope_frame(manager, port, output_id, segment_id, Closing::Apply, nullptr, std::nullopt,
                     [&](config::DeviceConfig& config, const CanonicalScope& scope) -> Result {
                       // No region stores a default-constructed region in place of the old one.
                       return store(config::screen_region_for_scope_mut(config, scope),
                                    region.value_or(api::dto::ScreenRegion{}));
                     });
}

Result reset_scope_effect_params(LightingManager& manager, std::string_view port, const OptionalId& output_id,
                                 const OptionalId& segment_id) {
  return scope_frame(manager, port, output_id, segment_id, Closing::Apply, nullptr, std::nullopt,
                     [&](config::DeviceConfig& config, const CanonicalScope& scope) -> Result {
                       auto mode = config::mode_for_scope_mut(config, scope);
                       // A missing scope and an inherited effect give the same error.
                       if (!mode || !(*mode)->has_explicit_effect(*manager.catalog)) {
                         return std::unexpected(std::string("Current scope is following parent mode"));
                       }
                       return (*mode)->reset_params_for_effect(*manager.catalog, (*mode)->selected_effect->effect_id);
                     });
}

Result set_scope_audio_processing_settings(LightingManager& manager, std::string_view port, const OptionalId& output_id,
                                           const OptionalId& segment_id,
                                           const processing::AudioProcessingSettings& settings) {
  return set_audio_settings(manager, port, output_id, segment_id, settings);
}

Result reset_scope_audio_processing_settings(LightingManager& manager, std::string_view port,
                                             const OptionalId& output_id, const OptionalId& segment_id) {
  // A reset stores default-constructed settings through the same checks as a set.
  return set_audio_settings(manager, port, output_id, segment_id, processing::AudioProcessingSettings{});
}

Result set_scope_screen_index(LightingManager& manager, std::string_view port, const OptionalId& output_id,
                              const OptionalId& segment_id, std::optional<std::uint64_t> index,
                              const event::SharedEventBroadcaster& broadcaster) {
  return scope_frame(manager, port, output_id, segment_id, Closing::ConfigAndRunner, &broadcaster, std::nullopt,
                     [&](config::DeviceConfig& config, const CanonicalScope& scope) -> Result {
                       // nullopt is stored as it is.
                       return store(config::screen_index_for_scope_mut(config, scope), index);
                     });
}

Result set_scope_audio_device_index(LightingManager& manager, std::string_view port, const OptionalId& output_id,
                                    const OptionalId& segment_id, std::optional<std::uint64_t> index,
                                    const event::SharedEventBroadcaster& broadcaster) {
  return scope_frame(manager, port, output_id, segment_id, Closing::ConfigAndRunner, &broadcaster, std::nullopt,
                     [&](config::DeviceConfig& config, const CanonicalScope& scope) -> Result {
                       return store(config::audio_device_index_for_scope_mut(config, scope), index);
                     });
}

Result set_scope_mode_paused(LightingManager& manager, std::string_view port, const OptionalId& output_id,
                             const OptionalId& segment_id, bool paused,
                             const event::SharedEventBroadcaster& broadcaster) {
  // Pausing is stored only while the pause mode is enabled, e.g. paused=true with the mode
  // disabled stores false; unpausing always stores false.
  const bool stored = paused && manager.pause_mode_enabled.load();
  return scope_frame(manager, port, output_id, segment_id, Closing::ConfigAndRunner, &broadcaster, std::nullopt,
                     [&](config::DeviceConfig& config, const CanonicalScope& scope) -> Result {
                       const auto effective = config::resolve_effect_for_scope(*manager.catalog, config, port, scope);
                       if (!effective) return std::unexpected(no_active_effect());
                       // The pause belongs to the scope whose selection is shown.
                       auto mode = config::mode_for_scope_mut(config, scope_of(effective->effective_from));
                       if (!mode) return std::unexpected(std::move(mode).error());
                       if (!(*mode)->has_explicit_effect(*manager.catalog)) return std::unexpected(no_active_effect());
                       // The revision changes only when the state actually changes, so repeating
                       // the same state leaves it alone.
                       if ((*mode)->paused != stored) {
                         (*mode)->paused = stored;
                         (*mode)->bump_revision();
                       }
                       return {};
                     });
}

Result update_scope_effect_params(LightingManager& manager, std::string_view port, const OptionalId& output_id,
                                  const OptionalId& segment_id, const nlohmann::json& params) {
  std::optional<std::string> early;
  // Kept as an early error so that the scope shape is still checked first.
  if (!params.is_object()) early = "Params must be a JSON object";
  return scope_frame(manager, port, output_id, segment_id, Closing::Apply, nullptr, std::move(early),
                     [&](config::DeviceConfig& config, const CanonicalScope& scope) -> Result {
                       const state::EffectCatalogProbe& catalog = *manager.catalog;
                       const auto effective = config::resolve_effect_for_scope(catalog, config, port, scope);
                       if (!effective) return std::unexpected(no_active_effect());
                       auto mode = config::mode_for_scope_mut(config, scope);
                       if (!mode) return std::unexpected(std::move(mode).error());
                       std::string target;
                       // The scope's own selected effect receives the params directly.
                       if ((*mode)->has_explicit_effect(catalog)) {
                         target = (*mode)->selected_effect->effect_id;
                       } else {
                         // The scope takes over the effect it showed, with that selection's instant.
                         auto adopted = (*mode)->set_effect(catalog, effective->effect_id, effective->selected_at);
                         if (!adopted) return adopted;
                         target = effective->effect_id;
                       }
                       // Sanitized for the target effect before it is merged into that effect's
                       // params.
                       auto sanitized = inventory::sanitize_effect_param_patch(target, params);
                       if (!sanitized) return std::unexpected(std::move(sanitized).error());
                       return (*mode)->merge_params(catalog, target, *sanitized);
                     });
}

Result flip_scope_layout(LightingManager& manager, std::string_view port, const OptionalId& output_id,
                         const OptionalId& segment_id, bool vertical) {
  // A layout flip neither switches to software mode nor re-evaluates the runner.
  return scope_frame(manager, port, output_id, segment_id, Closing::None, nullptr, std::nullopt,
                     [&](config::DeviceConfig& config, const CanonicalScope& scope) -> Result {
                       return config.toggle_layout_transform_recursive(scope, vertical);
                     });
}

Result set_device_nickname(LightingManager& manager, std::string_view port, std::optional<std::string_view> nickname) {
  // Normalized before the table is locked, so a rejected nickname locks nothing.
  auto normalized = config::normalize_nickname(nickname);
  if (!normalized) return std::unexpected(std::move(normalized).error());
  return with_device(manager, port, [&](ManagedDevice& device) {
    return device.config->with_lock([&](config::DeviceConfig& config) { config.nickname = std::move(*normalized); });
  });
}

Result set_output_nickname(LightingManager& manager, std::string_view port, std::string_view output_id,
                           std::optional<std::string_view> nickname) {
  auto normalized = config::normalize_nickname(nickname);
  if (!normalized) return std::unexpected(std::move(normalized).error());
  return with_device(manager, port, [&](ManagedDevice& device) {
    return device.config->with_lock([&](config::DeviceConfig& config) -> Result {
      config::OutputConfig* output = config.output_mut(output_id);
      // Only outputs can be renamed here; the output is looked up under the configuration lock.
      if (output == nullptr) return std::unexpected(std::string("Output not found"));
      output->nickname = std::move(*normalized);
      return {};
    });
  });
}

Result set_output_segments(LightingManager& manager, std::string_view port, std::string_view output_id,
                           std::vector<interface::SegmentDefinition> segments) {
  return with_device(manager, port, [&](ManagedDevice& device) {
    return device.config->with_lock([&](config::DeviceConfig& config) -> Result {
      // A full copy for rollback, since both the segment install and the controller call can fail
      // after leds_count has changed.
      const config::DeviceConfig saved = config;
      config::OutputConfig* output = config.output_mut(output_id);
      if (output == nullptr) return std::unexpected(fmt::format("Output '{}' not found", output_id));
      if (!output->capabilities.editable) return std::unexpected(fmt::format("Output '{}' is not editable", output_id));
      const std::uint64_t previous = output->leds_count;
      // E.g. segments of 30 and 45 LEDs give the output a count of 75.
      const std::uint64_t total =
          std::accumulate(segments.begin(), segments.end(), std::uint64_t{0},
                          [](std::uint64_t sum, const interface::SegmentDefinition& s) { return sum + s.leds_count; });
      output->leds_count = total;
      if (auto installed = config::replace_segments_for_output(*manager.catalog, *output, std::move(segments)); !installed) {
        config = saved;
        return installed;
      }
      // With an unchanged total, the controller is not told and the preview is left as it is.
      if (total == previous) return {};
      // The controller lock is taken inside the configuration lock here.
      auto counted = device.active_candidate().controller->with_lock(
          [&](std::unique_ptr<interface::Controller>& controller) { return controller->set_output_leds_count(output_id, total); });
      if (!counted) {
        config = saved;
        return counted;
      }
      // Runs only after the controller accepted the new count.
      manager.led_edit_preview->update_session_original(port, output_id, total);
      return {};
    });
  });
}

Result update_device_settings(LightingManager& manager, std::string_view port, const nlohmann::json& patch) {
  if (!patch.is_object()) return std::unexpected(std::string("Settings must be a JSON object"));
  return with_device(manager, port, [&](ManagedDevice& device) -> Result {
    const auto& controller = device.active_candidate().controller;
    // The controller's id and declared params are read under the controller lock and released
    // before the patch is worked on.
    auto declared = controller->with_lock([](std::unique_ptr<interface::Controller>& c) {
      return std::pair(c->controller_id(), c->device_config_params());
    });
    if (!declared) return std::unexpected(std::move(declared).error());
    const std::string& controller_id = declared->first;
    const auto& params = declared->second;

    nlohmann::json completed = patch;
    // The patch is completed for hardware mode before sanitizing, so any keys added are checked
    // too.
    mode_policy::complete_settings_patch_for_hardware_mode(controller_id, params, completed);
    auto sanitized = device_settings::sanitize_settings_patch(params, completed);
    if (!sanitized) return std::unexpected(std::move(sanitized).error());

    auto merged = device.config->with_lock([&](config::DeviceConfig& config) -> Result {
      // Keys are merged one at a time; settings not in the patch keep their values.
      for (auto& [key, value] : sanitized->items()) config.controller_settings.insert_or_assign(key, value);
      // A hardware-mode device's configured power follows its firmware's dark state.
      if (const auto dark = mode_policy::hardware_mode_power_off(controller_id, params, config.controller_settings)) {
        // E.g. dark=true switches the whole device off and false switches it on.
        return config.set_power_recursive(CanonicalScope::device(), *dark);
      }
      return {};
    });
    if (!merged) return merged;
    // The merged settings are read back under a second lock, so the controller receives the full
    // set, not just the patch.
    auto settings = device.config->with_lock([](const config::DeviceConfig& config) { return config.controller_settings; });
    if (!settings) return std::unexpected(std::move(settings).error());
    // The controller is updated last, with the configuration lock released.
    return controller->with_lock(
        [&](std::unique_ptr<interface::Controller>& c) { return c->update_device_config(std::move(*settings)); });
  });
}

}  // namespace manager
