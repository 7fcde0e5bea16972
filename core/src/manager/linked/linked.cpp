/*
 * Keeps linked control's single effect setup, the root, and moves it between the root, the device
 * configurations and the stored config file. Snapshots read one device scope into the root. The
 * push copies the root into every device's configuration and then refreshes their runners. The
 * readers present the root as scope state while linked control is on. Each access goes through
 * with_root, which logs a root lock that cannot be taken, and the push releases the root before it
 * locks the device table, as the manager's lock order requires.
 */
#include "manager/linked/linked.h"

#include <algorithm>
#include <type_traits>
#include <utility>

#include "logging/logging.h"
#include "manager/inventory/effect_catalog.h"
#include "manager/mode_policy/mode_policy.h"
#include "manager/runner_lifecycle.h"
#include "manager/store/apply.h"

namespace manager {

namespace {

constexpr std::string_view LOG_TARGET = "corvane::manager::linked";

std::string no_active_effect() { return "No active linked-control effect"; }

// Runs `fn` on the locked root; a poisoned root lock is logged and gives `fallback`.
template <class R, class F>
R with_root(const LightingManager& manager, R fallback, F&& fn) {
  // fn's own result becomes the return value; on a lock failure the caller's fallback is returned
  // instead, so readers answer as if nothing were there.
  auto result = manager.linked_root->with_lock(std::forward<F>(fn));
  if (!result) {
    logging::warn(LOG_TARGET, "linked-control root unavailable", {{"err", result.error()}});
    return fallback;
  }
  return std::move(*result);
}

template <class F>
void with_root(const LightingManager& manager, F&& fn) {
  // Used by setters that cannot report failure: a lock failure is logged and the change is
  // dropped.
  auto result = manager.linked_root->with_lock(std::forward<F>(fn));
  if (!result) logging::warn(LOG_TARGET, "linked-control root unavailable", {{"err", result.error()}});
}

// Setters that may fail: a poisoned lock is their error.
template <class F>
std::expected<void, std::string> with_root_checked(const LightingManager& manager, F&& fn) {
  // A lock failure and an error returned by fn both reach the caller as an error text.
  return manager.linked_root->with_lock(std::forward<F>(fn));
}

// Every pause written or reported below is ANDed with this flag; for example, a request to pause
// while pause mode is off stores false.
bool pausing(const LightingManager& manager) { return manager.pause_mode_enabled.load(); }

// The readers answer only while linked control is on, and never for a segment without an output.
bool readers_answer(const LightingManager& manager, const std::optional<std::string>& output_id,
                    const std::optional<std::string>& segment_id) {
  // Examples: linked control off gives false; no output with segment "s" gives false; output "o",
  // with or without a segment, gives true.
  return manager.is_linked_control() && !(segment_id && !output_id);
}

// Every effective_from below points at the device scope, because the root is pushed at device
// scope and the children are made to inherit it.
dto::ScopeRef device_reference(std::string_view port) {
  return config::scope_ref_for(port, config::CanonicalScope::device());
}

// Reads the scope of the device at the port with its configuration locked; none for a segment
// without an output or a missing device.
template <class R, class F>
std::optional<R> read_scope(const LightingManager& manager, std::string_view port,
                            const std::optional<std::string>& output_id, const std::optional<std::string>& segment_id,
                            F&& read) {
  // Checked before any lock is taken, matching readers_answer.
  if (segment_id && !output_id) return std::nullopt;
  // The device table is taken before the configuration, as the manager's lock order requires; a
  // failure of either lock becomes none through value_or.
  auto result = manager.devices->with_lock([&](const DeviceTable& devices) -> std::optional<R> {
    const auto found = devices.find(std::string(port));
    if (found == devices.end()) return std::nullopt;
    return found->second.config
        ->with_lock([&](const config::DeviceConfig& config) -> std::optional<R> {
          return read(config, config::canonicalize_scope(config, config::requested_scope(output_id, segment_id)));
        })
        .value_or(std::nullopt);
  });
  return result.value_or(std::nullopt);
}

// A copy of the root with the audio settings normalised, for the push.
struct RootCopy {
  // These fields mirror the root, so the push can work from this copy after the root lock is
  // released.
  state::ModeConfig mode;
  std::uint8_t brightness = 100;
  std::optional<std::uint64_t> screen_index;
  std::optional<std::uint64_t> audio_device_index;
  api::dto::ScreenRegion screen_region;
  processing::AudioProcessingSettings audio_settings;
};

}  // namespace

// ---- snapshots ---------------------------------------------------------------------------------

std::optional<LinkedControlSnapshot> snapshot_linked_control(const LightingManager& manager, std::string_view port,
                                                             const std::optional<std::string>& output_id,
                                                             const std::optional<std::string>& segment_id) {
  const state::EffectCatalogProbe& catalog = *manager.catalog;
  // Read once, outside the locks, and applied to the scope's paused flag below.
  const bool pause = pausing(manager);
  return read_scope<LinkedControlSnapshot>(
      manager, port, output_id, segment_id,
      [&](const config::DeviceConfig& config, const config::CanonicalScope& scope) -> std::optional<LinkedControlSnapshot> {
        auto effect = config::resolve_effect_for_scope(catalog, config, port, scope);
        // A scope with no resolvable effect yields no snapshot, even when its other settings
        // resolve.
        if (!effect) return std::nullopt;
        // An unresolved brightness becomes 100 in the snapshot.
        const auto brightness = config::resolve_brightness_for_scope(catalog, config, port, scope);
        return LinkedControlSnapshot{
            .params = std::move(effect->params),
            .effect_id = std::move(effect->effect_id),
            .audio_settings = config::resolve_audio_settings_for_scope(catalog, config, port, scope).value,
            .screen_index = config::resolve_screen_index_for_scope(catalog, config, port, scope).value,
            .audio_device_index = config::resolve_audio_device_index_for_scope(catalog, config, port, scope).value,
            .screen_region = config::resolve_screen_region_for_scope(catalog, config, port, scope).value,
            .paused = effect->paused && pause,
            .brightness = brightness ? brightness->brightness : std::uint8_t{100},
        };
      });
}

std::optional<std::uint8_t> snapshot_linked_brightness(const LightingManager& manager, std::string_view port,
                                                       const std::optional<std::string>& output_id,
                                                       const std::optional<std::string>& segment_id) {
  return read_scope<std::uint8_t>(
      manager, port, output_id, segment_id,
      [&](const config::DeviceConfig& config, const config::CanonicalScope& scope) -> std::optional<std::uint8_t> {
        auto resolved = config::resolve_brightness_for_scope(*manager.catalog, config, port, scope);
        if (!resolved) return std::nullopt;
        return resolved->brightness;
      });
}

void apply_linked_control_snapshot(const LightingManager& manager, const LinkedControlSnapshot& snapshot) {
  const bool pause = pausing(manager);
  // Read before the root lock is taken, like the pause flag.
  const bool audio_locked = processing::audio_processing_config_locked();
  with_root(manager, [&](LinkedControlRoot& root) {
    // If the catalogue rejects the effect, nothing of the snapshot is applied: brightness, screen
    // and audio keep their old values too.
    if (!root.mode.set_effect(*manager.catalog, snapshot.effect_id, state::Clock::now())) return;
    // The snapshot's params replace the stored params of that effect only; params kept for other
    // effects stay.
    if (snapshot.params) root.mode.params.insert_or_assign(snapshot.effect_id, *snapshot.params);
    const bool paused = snapshot.paused && pause;
    if (paused != root.mode.paused) {
      root.mode.paused = paused;
      root.mode.bump_revision();
    }
    root.brightness = snapshot.brightness;
    root.screen_index = snapshot.screen_index;
    root.screen_region = snapshot.screen_region;
    root.audio_device_index = snapshot.audio_device_index;
    // While the audio configuration is locked, the root keeps its own audio settings.
    if (!audio_locked) root.audio_settings = snapshot.audio_settings.normalized();
    // A final bump marks the change even when only brightness, screen or audio changed, which the
    // paused check above does not cover.
    root.mode.bump_revision();
  });
}

// ---- pushing -----------------------------------------------------------------------------------

std::vector<std::string> apply_linked_root_to_device_configs(const LightingManager& manager) {
  // The root is copied and its lock released here, so no device-table or configuration lock is
  // ever taken while the root is held.
  const auto copy = with_root(manager, std::optional<RootCopy>{}, [](LinkedControlRoot& root) -> std::optional<RootCopy> {
    return RootCopy{root.mode,          root.brightness,   root.screen_index, root.audio_device_index,
                    root.screen_region, root.audio_settings.normalized()};
  });
  // With the root unavailable nothing is pushed, and since the caller gets no ports, no runner is
  // refreshed.
  if (!copy) return {};
  const bool audio_locked = processing::audio_processing_config_locked();
  std::vector<std::string> ports;
  auto pushed = manager.devices->with_lock([&](const DeviceTable& devices) {
    for (const auto& [port, device] : devices) {
      // The controller is held only to read its id and declared params, and it is released before
      // the configuration lock below.
      auto declared = device.active_candidate().controller->with_lock([](std::unique_ptr<interface::Controller>& controller) {
        return std::pair(controller->controller_id(), controller->device_config_params());
      });
      if (!declared) {
        logging::warn(LOG_TARGET, "failed to read controller", {{"port", port}, {"err", declared.error()}});
        // A controller that cannot be locked still gets the push, using the candidate's recorded
        // controller id and no declared params.
        declared = std::pair(device.active_candidate().controller_id, std::vector<interface::ControllerDeviceConfigParam>{});
      }
      auto written = device.config->with_lock([&](config::DeviceConfig& config) {
        config.mode = copy->mode;
        // A device configuration holds brightness in 0..100; the root keeps what it was given.
        config.brightness = std::min<std::uint8_t>(copy->brightness, 100);
        config.screen_index = copy->screen_index;
        config.screen_region = copy->screen_region;
        config.audio_device_index = copy->audio_device_index;
        if (!audio_locked) config.audio_settings = copy->audio_settings;
        // Resets outputs and segments to inherit from the device scope, so the pushed setup takes
        // effect across the whole device.
        config::force_children_inherit(config, config::CanonicalScope::device());
        mode_policy::set_software_online_in_settings(declared->first, declared->second, config.controller_settings);
      });
      if (!written) logging::warn(LOG_TARGET, "failed to read device config", {{"port", port}, {"err", written.error()}});
      // The port is listed even when its configuration could not be written, so its runner is
      // still refreshed.
      ports.push_back(port);
    }
  });
  if (!pushed) logging::warn(LOG_TARGET, "failed to read devices", {{"err", pushed.error()}});
  return ports;
}

void refresh_device_runners_for_ports(LightingManager& manager, const std::vector<std::string>& ports,
                                      const event::SharedEventBroadcaster& broadcaster) {
  // An empty list takes no lock at all.
  if (ports.empty()) return;
  auto refreshed = manager.devices->with_lock([&](DeviceTable& devices) {
    for (const auto& port : ports) {
      const auto found = devices.find(port);
      // The table was unlocked between the push and this refresh, so a port that has gone since is
      // skipped.
      if (found == devices.end()) continue;
      auto result = ensure_runner_state_for_device(manager, found->second, port, broadcaster);
      if (!result) {
        logging::warn(LOG_TARGET, "failed to refresh device runner after linked-control state change",
                      {{"port", port}, {"err", result.error()}});
      }
    }
  });
  if (!refreshed) logging::warn(LOG_TARGET, "failed to read devices", {{"err", refreshed.error()}});
}

void apply_linked_root_to_devices(LightingManager& manager, const event::SharedEventBroadcaster& broadcaster) {
  // With linked control off, neither the configurations nor the runners are touched.
  if (!manager.is_linked_control()) return;
  refresh_device_runners_for_ports(manager, apply_linked_root_to_device_configs(manager), broadcaster);
}

// ---- "core.json" -------------------------------------------------------------------------------

api::dto::LinkedControlConfigDto linked_control_config(const LightingManager& manager) {
  // A root lock failure gives a default DTO.
  return with_root(manager, api::dto::LinkedControlConfigDto{}, [&](LinkedControlRoot& root) {
    api::dto::LinkedControlConfigDto config;
    // A retained id, an effect that was unavailable at restore, is written back in preference to
    // the running fallback, so the stored choice survives.
    if (root.mode.retained_effect_id) {
      config.selected = root.mode.retained_effect_id;
    } else {
      config.selected = root.active_effect(*manager.catalog);
    }
    // The params of every effect held in the mode are saved, not only those of the selected one.
    for (const auto& [effect_id, params] : root.mode.params) config.params.emplace(effect_id, params);
    config.brightness = root.brightness;
    config.screen_index = root.screen_index;
    config.screen_region = root.screen_region;
    config.audio_device_index = root.audio_device_index;
    config.audio_settings = root.audio_settings.normalized();
    return config;
  });
}

void apply_linked_control_config(const LightingManager& manager, const api::dto::LinkedControlConfigDto& stored) {
  const state::EffectCatalogProbe& catalog = *manager.catalog;
  with_root(manager, [&](LinkedControlRoot& root) {
    // The mode is rebuilt from scratch, so params and a selection from before the restore do not
    // linger.
    root.mode = state::ModeConfig{};
    for (const auto& [effect_id, params] : stored.params) root.mode.params.emplace(effect_id, params);
    if (!stored.selected) {
      logging::info(LOG_TARGET, "linked-control state has no selected effect to restore");
    } else if (auto selected = root.mode.set_effect(catalog, *stored.selected, state::Clock::now())) {
      logging::info(LOG_TARGET, "restored linked-control effect", {{"effect_id", *stored.selected}});
    } else {
      logging::warn(LOG_TARGET, "linked-control effect is unavailable; preserving it for persistence",
                    {{"effect_id", *stored.selected}, {"err", selected.error()}});
      // The fallback is tried only when the catalogue offers one; a failure is logged and the
      // restore goes on.
      if (const auto fallback = persisted::default_fallback_effect(catalog)) {
        auto applied = root.mode.set_effect(catalog, *fallback, state::Clock::now());
        if (applied) {
          logging::info(LOG_TARGET, "applied runtime fallback for unavailable linked effect",
                        {{"unknown_effect", *stored.selected}, {"effect", *fallback}});
        } else {
          logging::warn(LOG_TARGET, "failed to apply runtime fallback for unavailable linked effect",
                        {{"unknown_effect", *stored.selected}, {"effect", *fallback}, {"err", applied.error()}});
        }
      }
      // After the fallback's selection, which clears it.
      root.mode.retained_effect_id = *stored.selected;
    }
    // The other settings are restored whatever happened to the effect.
    root.brightness = stored.brightness;
    root.screen_index = stored.screen_index;
    root.screen_region = stored.screen_region;
    root.audio_device_index = stored.audio_device_index;
    root.audio_settings = stored.audio_settings.normalized();
  });
}

// ---- setters of the root -----------------------------------------------------------------------

void set_linked_brightness(const LightingManager& manager, std::uint8_t brightness) {
  // Stored as given, without clamping; the push limits it to 0..100 for each device.
  with_root(manager, [&](LinkedControlRoot& root) { root.brightness = brightness; });
}

void set_linked_screen_index(const LightingManager& manager, std::optional<std::uint64_t> index) {
  // The index change bumps the mode's revision, as the screen-region and audio setters below also
  // do.
  with_root(manager, [&](LinkedControlRoot& root) {
    root.screen_index = index;
    root.mode.bump_revision();
  });
}

void set_linked_screen_region(const LightingManager& manager, api::dto::ScreenRegion region) {
  with_root(manager, [&](LinkedControlRoot& root) {
    root.screen_region = region;
    root.mode.bump_revision();
  });
}

void set_linked_audio_device_index(const LightingManager& manager, std::optional<std::uint64_t> index) {
  with_root(manager, [&](LinkedControlRoot& root) {
    root.audio_device_index = index;
    root.mode.bump_revision();
  });
}

void set_linked_audio_processing_settings(const LightingManager& manager,
                                          const processing::AudioProcessingSettings& settings) {
  // While the audio configuration is locked the call is ignored without an error, matching the
  // push, which also leaves audio untouched then.
  if (processing::audio_processing_config_locked()) return;
  with_root(manager, [&](LinkedControlRoot& root) {
    root.audio_settings = settings.normalized();
    root.mode.bump_revision();
  });
}

std::expected<void, std::string> set_linked_mode_paused(const LightingManager& manager, bool paused) {
  const bool pause = pausing(manager);
  return with_root_checked(manager, [&](LinkedControlRoot& root) -> std::expected<void, std::string> {
    // Pausing needs an active effect; without one the shared no_active_effect text is returned.
    if (!root.active_effect(*manager.catalog)) return std::unexpected(no_active_effect());
    // Example: paused=true with pause mode off stores false, and no revision bump happens when the
    // stored value is already false.
    const bool stored = paused && pause;
    if (stored != root.mode.paused) {
      root.mode.paused = stored;
      root.mode.bump_revision();
    }
    return {};
  });
}

std::expected<void, std::string> set_linked_scope_effect(const LightingManager& manager,
                                                         const std::optional<std::string>& effect_id) {
  return with_root_checked(manager, [&](LinkedControlRoot& root) -> std::expected<void, std::string> {
    if (effect_id) {
      // Selecting the effect already selected keeps its instant, so it does not restart.
      const auto& selected = root.mode.selected_effect;
      const state::Instant at =
          selected && selected->effect_id == *effect_id ? selected->selected_at : state::Clock::now();
      // set_effect's own result, success or a catalogue error, is returned unchanged.
      return root.mode.set_effect(*manager.catalog, *effect_id, at);
    }
    // A missing effect id clears the selection; this path never fails.
    root.mode.clear_selection();
    return {};
  });
}

std::expected<void, std::string> reset_linked_effect_params(const LightingManager& manager) {
  return with_root_checked(manager, [&](LinkedControlRoot& root) -> std::expected<void, std::string> {
    const auto active = root.active_effect(*manager.catalog);
    // Reset and update act only on the active effect; with none, both fail before touching params.
    if (!active) return std::unexpected(no_active_effect());
    return root.mode.reset_params_for_effect(*manager.catalog, *active);
  });
}

std::expected<void, std::string> update_linked_effect_params(const LightingManager& manager,
                                                             const nlohmann::json& params) {
  // Checked before the root lock, so a body that is not an object never locks the root.
  if (!params.is_object()) return std::unexpected(std::string("Params must be a JSON object"));
  return with_root_checked(manager, [&](LinkedControlRoot& root) -> std::expected<void, std::string> {
    const auto active = root.active_effect(*manager.catalog);
    if (!active) return std::unexpected(no_active_effect());
    // The patch is sanitised for the active effect before merging; a sanitising error aborts with
    // nothing merged.
    auto sanitized = inventory::sanitize_effect_param_patch(*active, params);
    if (!sanitized) return std::unexpected(std::move(sanitized).error());
    return root.mode.merge_params(*manager.catalog, *active, *sanitized);
  });
}

// ---- state readers -----------------------------------------------------------------------------

std::optional<dto::ScopeModeState> linked_mode_state_for_scope(const LightingManager& manager, std::string_view port,
                                                               const std::optional<std::string>& output_id,
                                                               const std::optional<std::string>& segment_id) {
  if (!readers_answer(manager, output_id, segment_id)) return std::nullopt;
  const bool pause = pausing(manager);
  // A missing output means the device scope; only there are the selected fields set, since outputs
  // and segments only inherit under linked control.
  const bool device_scope = !output_id;
  return with_root(manager, std::optional<dto::ScopeModeState>{}, [&](LinkedControlRoot& root) -> std::optional<dto::ScopeModeState> {
    const auto active = root.active_effect(*manager.catalog);
    const bool paused = root.mode.paused && pause;
    dto::ScopeModeState state;
    if (device_scope) {
      state.selected_effect_id = active;
      state.selected_is_paused = paused;
    }
    state.effective_effect_id = active;
    state.effective_is_paused = paused;
    // The params stay JSON null when there is no active effect or the catalogue gives no params
    // for it.
    state.effective_params = nullptr;
    if (active) {
      state.effective_params = root.mode.params_for_effect(*manager.catalog, *active).value_or(nullptr);
      // effective_from is set only when there is an active effect.
      state.effective_from = device_reference(port);
    }
    return state;
  });
}

std::optional<dto::ScopeBrightnessState> linked_brightness_state_for_scope(
    const LightingManager& manager, std::string_view port, const std::optional<std::string>& output_id,
    const std::optional<std::string>& segment_id) {
  if (!readers_answer(manager, output_id, segment_id)) return std::nullopt;
  return with_root(manager, std::optional<dto::ScopeBrightnessState>{}, [&](LinkedControlRoot& root) -> std::optional<dto::ScopeBrightnessState> {
    // The selected and effective brightness are both the root's; the last field is true for any
    // output or segment scope.
    return dto::ScopeBrightnessState{root.brightness, root.brightness, device_reference(port), output_id.has_value()};
  });
}

std::optional<dto::ScopeScreenState> linked_screen_state_for_scope(const LightingManager& manager,
                                                                   std::string_view port,
                                                                   const std::optional<std::string>& output_id,
                                                                   const std::optional<std::string>& segment_id) {
  if (!readers_answer(manager, output_id, segment_id)) return std::nullopt;
  const bool device_scope = !output_id;
  return with_root(manager, std::optional<dto::ScopeScreenState>{}, [&](LinkedControlRoot& root) -> std::optional<dto::ScopeScreenState> {
    dto::ScopeScreenState state;
    if (device_scope) state.selected_index = root.screen_index;
    // Example: with no screen index, the effective index is 0 and effective_from stays unset.
    state.effective_index = root.screen_index.value_or(0);
    if (root.screen_index) state.effective_from = device_reference(port);
    // Outputs and segments report a default selected region, with the root's region as effective.
    state.selected_region = device_scope ? root.screen_region : api::dto::ScreenRegion{};
    state.effective_region = root.screen_region;
    return state;
  });
}

std::optional<dto::ScopeAudioDeviceState> linked_audio_state_for_scope(const LightingManager& manager,
                                                                       std::string_view port,
                                                                       const std::optional<std::string>& output_id,
                                                                       const std::optional<std::string>& segment_id) {
  if (!readers_answer(manager, output_id, segment_id)) return std::nullopt;
  const bool device_scope = !output_id;
  return with_root(manager, std::optional<dto::ScopeAudioDeviceState>{}, [&](LinkedControlRoot& root) -> std::optional<dto::ScopeAudioDeviceState> {
    dto::ScopeAudioDeviceState state;
    if (device_scope) state.selected_index = root.audio_device_index;
    // As with the screen, an unset audio device falls back to index 0 with no effective_from.
    state.effective_index = root.audio_device_index.value_or(0);
    if (root.audio_device_index) state.effective_from = device_reference(port);
    return state;
  });
}

std::optional<dto::ScopeAudioProcessingState> linked_audio_processing_state_for_scope(
    const LightingManager& manager, std::string_view port, const std::optional<std::string>& output_id,
    const std::optional<std::string>& segment_id) {
  if (!readers_answer(manager, output_id, segment_id)) return std::nullopt;
  const bool device_scope = !output_id;
  const bool locked = processing::audio_processing_config_locked();
  return with_root(manager, std::optional<dto::ScopeAudioProcessingState>{}, [&](LinkedControlRoot& root) -> std::optional<dto::ScopeAudioProcessingState> {
    dto::ScopeAudioProcessingState state;
    // With the audio configuration locked, only is_following is set; no value or source is
    // reported.
    if (locked) {
      state.is_following = true;
      return state;
    }
    state.effective_value = root.audio_settings.normalized();
    if (device_scope) state.value = state.effective_value;
    state.effective_from = device_reference(port);
    // Outputs and segments are reported as following the device scope; the device scope itself
    // owns the value.
    state.is_following = !device_scope;
    return state;
  });
}

}  // namespace manager
