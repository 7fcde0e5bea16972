/*
 * Changes a device's effect selection and power for one scope (the whole device, an output or a
 * segment) and lets the render thread follow. Each entry point locks the device table and finds
 * the device by port. It then locks the device's configuration to canonicalize the requested scope
 * and change the mode or the power. With the configuration released and the table still held, it
 * switches the device back to software mode where needed and re-evaluates the runner. The
 * confirmed selection is split in two: set_scope_effect_wait_ready takes the device's switch
 * receiver, keeps a snapshot and computes the expected switch events under lock, and
 * finalize_scope_switch_wait_ready waits unlocked and restores the snapshot on failure.
 */
#include "manager/operations/effect_power.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "manager/devices/binding.h"
#include "manager/mode_policy/mode_policy.h"
#include "manager/operations/default_effect.h"
#include "manager/operations/device_records.h"
#include "manager/runner_lifecycle.h"
#include "telemetry/events.h"
#include "telemetry/telemetry.h"
#include "util/try.h"

namespace manager {

namespace {

namespace switching = runner::switching;

using config::CanonicalScope;

// A change marked to skip the cross-fade: the scope's targets and every target's effect before
// the change, so that the targets the change really switched can be marked afterwards.
struct SkipMarks {
  // The render targets under the canonical scope, taken before the change;
  // mark_transition_skip_targets gets them with both effect maps and works out from these which of
  // them switched.
  std::vector<SwitchTarget> targets;
  switching::TargetEffectMap before;

  // Gives nullopt when no skip was asked, so callers test the optional before after_change. An
  // error from scope_targets_for_switch propagates through TRY before the caller has modified
  // anything.
  static std::expected<std::optional<SkipMarks>, std::string> before_change(
      bool skip_transition, const state::EffectCatalogProbe& catalog, const config::DeviceConfig& config,
      std::string_view port, const CanonicalScope& scope) {
    if (!skip_transition) return std::nullopt;
    return SkipMarks{TRY(switching::scope_targets_for_switch(config, scope)),
                     switching::all_target_effects(catalog, config, port)};
  }

  // Called under the same configuration lock as before_change, right after the change, so the
  // after-map is read from the changed configuration; it writes into the device's
  // transition_skips.
  void after_change(ManagedDevice& device, const state::EffectCatalogProbe& catalog,
                    const config::DeviceConfig& config, std::string_view port) const {
    switching::mark_transition_skip_targets(*device.transition_skips, targets, before,
                                            switching::all_target_effects(catalog, config, port));
  }
};

// Used by both shape checks in this file, which run before any lock is taken.
constexpr std::string_view INVALID_SCOPE = "Invalid scope: segment_id requires output_id";

// Maps the optional ids to the narrowest scope given: no output gives the device, an output alone
// gives that output, and both give the segment. Callers reject a segment_id without an output_id
// before reaching here.
CanonicalScope requested_scope(const std::optional<std::string>& output_id,
                               const std::optional<std::string>& segment_id) {
  if (!output_id) return CanonicalScope::device();
  if (!segment_id) return CanonicalScope::output(*output_id);
  return CanonicalScope::segment(*output_id, *segment_id);
}

// Label for the scope field of the usage report.
std::string_view scope_kind(const CanonicalScope& scope) {
  switch (scope.level()) {
    case CanonicalScope::Level::Device:
      return "device";
    case CanonicalScope::Level::Output:
      return "output";
    case CanonicalScope::Level::Segment:
      return "segment";
  }
  // Reached only if level() holds a value outside the three enumerators; it falls back to the
  // widest scope.
  return "device";
}

// An effect the scope stopped showing, for the usage report.
struct EndedEffect {
  std::string effect_id;
  // Whole seconds the effect was shown, never negative.
  std::uint64_t secs = 0;
  // Points at one of scope_kind's string literals, so it stays valid as long as the struct does.
  std::string_view scope;
};

// The device id is sent only in hashed form, together with the effect id, the seconds, the scope
// kind and the "switch" label.
void report_ended_effect(std::string_view device_id, const EndedEffect& ended) {
  telemetry::track("effect_usage_duration",
                   telemetry::events::effect_usage_duration_props(telemetry::identity::hash_device_id(device_id),
                                                                  ended.effect_id, ended.secs, ended.scope, "switch"));
}

// The selection keeps the instant of the effect the scope shows already, so that it does not
// restart; any other effect starts now.
state::Instant selection_instant(const std::optional<config::ResolvedEffect>& shown, std::string_view effect_id) {
  // E.g. the scope shows "x", selected at T, and "x" is chosen again: T is kept, so the comparison
  // after the change sees nothing new and no usage is reported. Choosing "y" gives now().
  if (shown && shown->effect_id == effect_id) return shown->selected_at;
  return state::Clock::now();
}

// Selects the effect on the scope, makes everything below follow it and switches it all on.
std::expected<void, std::string> select_effect(const state::EffectCatalogProbe& catalog, config::DeviceConfig& config,
                                               const CanonicalScope& scope, std::string_view effect_id,
                                               state::Instant selected_at) {
  // Fails through TRY when the scope's output or segment is missing, before anything has been
  // changed.
  state::ModeConfig* mode = TRY(config::mode_for_scope_mut(config, scope));
  TRY(mode->set_effect(catalog, effect_id, selected_at));
  // Runs only after set_effect succeeded, so a rejected effect leaves the children's own
  // selections untouched.
  config::force_children_inherit(config, scope);
  // false means on; the result of switching the scope and everything below it on is the result of
  // the whole selection.
  return config.set_power_recursive(scope, false);
}

// Runs `fn(devices, device)` on the device at the port with the device table locked, after the
// scope's shape is checked.
template <class F>
std::expected<void, std::string> with_scope_device(LightingManager& manager, std::string_view port,
                                                   const std::optional<std::string>& output_id,
                                                   const std::optional<std::string>& segment_id, F&& fn) {
  // Checked before the table is locked, so a malformed request never waits on the lock.
  if (segment_id && !output_id) return std::unexpected(std::string(INVALID_SCOPE));
  return manager.devices->with_lock([&](DeviceTable& devices) -> std::expected<void, std::string> {
    const auto found = devices.find(std::string(port));
    if (found == devices.end()) return std::unexpected(std::string("Device not found"));
    // fn runs with the table lock still held; it also receives the table, which
    // ensure_runner_state_locked needs.
    return fn(devices, found->second);
  });
}

}  // namespace

// Everything from scope resolution to measuring the ended effect happens under one configuration
// lock, so shown and now_shown describe the same configuration before and after the change. The
// report, the switch to software mode and the runner update follow with the configuration released
// and the table still held.
std::expected<void, std::string> set_scope_effect_with_options(LightingManager& manager, std::string_view port,
                                                               const std::optional<std::string>& output_id,
                                                               const std::optional<std::string>& segment_id,
                                                               const std::optional<std::string>& effect_id,
                                                               const event::SharedEventBroadcaster& events,
                                                               SwitchOptions options) {
  const auto& catalog = *manager.catalog;
  return with_scope_device(manager, port, output_id, segment_id, [&](DeviceTable& devices, ManagedDevice& device)
                                                                     -> std::expected<void, std::string> {
    auto ended = device.config->with_lock(
        [&](config::DeviceConfig& config) -> std::expected<std::optional<EndedEffect>, std::string> {
          // Canonicalized against the locked configuration, so the marks, the resolution and the
          // change all use the same scope.
          const CanonicalScope scope = config::canonicalize_scope(config, requested_scope(output_id, segment_id));
          // Taken before the change so that the before-map holds the old effects.
          const auto marks = TRY(SkipMarks::before_change(options.skip_transition, catalog, config, port, scope));
          // The effect the scope shows before the change, whether it is selected on the scope
          // itself or inherited.
          const auto shown = config::resolve_effect_for_scope(catalog, config, port, scope);
          if (effect_id) {
            TRY(select_effect(catalog, config, scope, *effect_id, selection_instant(shown, *effect_id)));
          } else {
            // No effect id clears the scope's own selection; clearing changes no power and does
            // not switch to software mode.
            state::ModeConfig* mode = TRY(config::mode_for_scope_mut(config, scope));
            mode->clear_selection();
          }

          std::optional<EndedEffect> ended;
          const auto now_shown = config::resolve_effect_for_scope(catalog, config, port, scope);
          // An ended effect is reported when the scope showed something and now shows nothing,
          // another effect, or the same effect with a new instant.
          if (shown && (!now_shown || now_shown->effect_id != shown->effect_id ||
                        now_shown->selected_at != shown->selected_at)) {
            // Measured from the old selection instant to now; a negative span, e.g. from an
            // instant later than now, is stored as 0.
            const auto active = std::chrono::duration_cast<std::chrono::seconds>(state::Clock::now() - shown->selected_at);
            ended = EndedEffect{shown->effect_id, static_cast<std::uint64_t>(std::max<std::int64_t>(active.count(), 0)),
                                scope_kind(scope)};
          }
          // Runs after the usage check but still inside the lock, so the after-map matches the
          // configuration just measured.
          if (marks) marks->after_change(device, catalog, config, port);
          return ended;
        });
    // A lock error or a failed change returns before anything is reported or the runner is
    // touched.
    if (!ended) return std::unexpected(ended.error());
    // Reported with the configuration lock already released.
    if (*ended) report_ended_effect(device.device_id, **ended);

    // Only a new selection switches the device back to software mode; clearing leaves the mode as
    // it is.
    if (effect_id) {
      auto online = mode_policy::set_software_online_for_device_config(device);
      if (!online) return std::unexpected(std::move(online).error());
    }
    // Re-evaluates the render thread for both selecting and clearing, with the table lock still
    // held.
    return ensure_runner_state_locked(manager, devices, port, events);
  });
}

// Unlike the plain setter, this keeps a copy of the whole configuration so the change can be
// undone, and it holds the device's switch receiver for the whole of the switch, from the change
// until the wait ends.
std::expected<void, std::string> set_scope_effect_wait_ready(LightingManager& manager, std::string_view port,
                                                             const std::optional<std::string>& output_id,
                                                             const std::optional<std::string>& segment_id,
                                                             const std::optional<std::string>& effect_id,
                                                             const event::SharedEventBroadcaster& events) {
  if (segment_id && !output_id) return std::unexpected(std::string(INVALID_SCOPE));
  // Clearing goes to the unconfirmed setter and is never waited on.
  if (!effect_id) return set_scope_effect_with_options(manager, port, output_id, segment_id, effect_id, events);
  const auto& catalog = *manager.catalog;

  auto pending = manager.devices->with_lock([&](DeviceTable& devices) -> std::expected<PendingScopeSwitch, std::string> {
    const auto found = devices.find(std::string(port));
    if (found == devices.end()) return std::unexpected(std::string("Device not found"));
    ManagedDevice& device = found->second;
    // Takes the receiver out of the device; every error path in this lambda puts it back into
    // device.switch_rx before returning.
    auto taken = switching::take_switch_receiver(device);
    if (!taken) return std::unexpected(std::move(taken).error());
    SwitchReceiver receiver = std::move(*taken);

    struct Change {
      config::DeviceConfig snapshot;
      switching::ExpectedSwitchMap expected;
    };
    auto change = device.config->with_lock([&](config::DeviceConfig& config) -> std::expected<Change, std::string> {
      const CanonicalScope scope = config::canonicalize_scope(config, requested_scope(output_id, segment_id));
      // The copy is made before any change; it serves both as the rollback source here and as the
      // snapshot kept for the wait.
      Change change{config, {}};
      // All target effects before the change, compared with the map after it to predict which
      // targets must report a switch.
      const auto before = switching::all_target_effects(catalog, config, port);
      const auto targets = TRY(switching::scope_targets_for_switch(config, scope));
      const auto shown = config::resolve_effect_for_scope(catalog, config, port, scope);
      auto selected = select_effect(catalog, config, scope, *effect_id, selection_instant(shown, *effect_id));
      if (!selected) {
        // A failed selection can leave earlier steps applied, e.g. a set effect whose power change
        // failed; the snapshot undoes this inside the same lock.
        config = change.snapshot;
        return std::unexpected(std::move(selected).error());
      }
      // Built from the before and after maps and the scope's targets; the wait blocks on exactly
      // these events.
      change.expected =
          switching::expected_switch_events(before, switching::all_target_effects(catalog, config, port), targets);
      return change;
    });
    if (!change) {
      // Handed back so that a later confirmed selection can take the receiver.
      device.switch_rx = std::move(receiver);
      return std::unexpected(std::move(change).error());
    }
    // A device in its firmware mode would go on showing the firmware's effect while this reports
    // success, so it goes back to software mode as with a plain selection; the selection stays if
    // that fails.
    if (auto online = mode_policy::set_software_online_for_device_config(device); !online) {
      device.switch_rx = std::move(receiver);
      return std::unexpected(std::move(online).error());
    }
    (void)ensure_runner_state_for_device(manager, device, port, events);
    // The shared configuration handle is kept only to recognise this device record after the wait.
    return PendingScopeSwitch{std::move(change->snapshot), device.config, std::move(receiver),
                              std::move(change->expected)};
  });
  // The table lock is released here, so the wait holds no lock.
  if (!pending) return std::unexpected(std::move(pending).error());
  return finalize_scope_switch_wait_ready(manager, port, events, std::move(*pending));
}

// Waits with no lock held, then locks the table again to either keep the change or roll it back,
// and hands the receiver back to the same device record.
std::expected<void, std::string> finalize_scope_switch_wait_ready(LightingManager& manager, std::string_view port,
                                                                  const event::SharedEventBroadcaster& events,
                                                                  PendingScopeSwitch pending) {
  // Blocks until every expected switch arrives or the wait fails.
  const auto waited = switching::wait_for_expected_switches(pending.receiver, pending.expected);
  // Set inside the lock and read after it, so the save and the event run unlocked.
  bool rolled_back = false;
  auto finished = manager.devices->with_lock([&](DeviceTable& devices) -> std::expected<void, std::string> {
    const auto found = devices.find(std::string(port));
    // A device that went away and came back under the same port during the wait is another
    // record with a switch channel of its own: nothing of this switch belongs to it.
    if (found == devices.end() || found->second.config != pending.config) {
      // The receiver is then dropped together with pending, and nothing is rolled back.
      return std::unexpected(std::string("Device not found"));
    }
    ManagedDevice& device = found->second;
    // On failure the snapshot replaces the whole configuration, and the runner is re-evaluated
    // from it.
    if (!waited) {
      (void)device.config->with_lock([&](config::DeviceConfig& config) { config = std::move(pending.config_snapshot); });
      (void)ensure_runner_state_for_device(manager, device, port, events);
      rolled_back = true;
    }
    // Handed back both on success and after a rollback.
    device.switch_rx = std::move(pending.receiver);
    // Success, or the wait's error once the rollback is done.
    return waited;
  });
  // The rollback also undid what others changed during the wait and saved: the device file and
  // every client follow the configuration that runs again.
  if (rolled_back) {
    save_device_config(manager, port);
    emit_device_list(manager, *events);
  }
  return finished;
}

// The controller's id and parameters are read under the controller lock and released before the
// configuration is locked, so the two locks are never nested here.
std::expected<void, std::string> set_scope_power_with_options(LightingManager& manager, std::string_view port,
                                                              const std::optional<std::string>& output_id,
                                                              const std::optional<std::string>& segment_id, bool off,
                                                              const event::SharedEventBroadcaster& events,
                                                              SwitchOptions options) {
  const auto& catalog = *manager.catalog;
  return with_scope_device(manager, port, output_id, segment_id, [&](DeviceTable& devices, ManagedDevice& device)
                                                                     -> std::expected<void, std::string> {
    struct ControllerFacts {
      std::string controller_id;
      std::vector<interface::ControllerDeviceConfigParam> settings;
    };
    const auto facts = TRY(device.active_candidate().controller->with_lock(
        [](std::unique_ptr<interface::Controller>& controller) {
          return ControllerFacts{controller->controller_id(), controller->device_config_params()};
        }));

    TRY(device.config->with_lock([&](config::DeviceConfig& config) -> std::expected<void, std::string> {
      const CanonicalScope scope = config::canonicalize_scope(config, requested_scope(output_id, segment_id));
      const auto marks = TRY(SkipMarks::before_change(options.skip_transition, catalog, config, port, scope));
      // off=true switches the scope and everything below it off; a scope that is off keeps its
      // selection.
      TRY(config.set_power_recursive(scope, off));
      if (marks) marks->after_change(device, catalog, config, port);
      (void)mode_policy::apply_power_transition_for_config(facts.controller_id, facts.settings, config, off);
      return {};
    }));
    // The runner is re-evaluated while the table lock is still held.
    return ensure_runner_state_locked(manager, devices, port, events);
  });
}

std::vector<std::string> set_all_devices_power(LightingManager& manager, bool off,
                                               const event::SharedEventBroadcaster& events) {
  // Ports are copied out under one short lock, then each device is set under a lock of its own; a
  // device removed in between simply fails and is left out.
  auto ports = manager.devices->with_lock([](const DeviceTable& devices) {
    std::vector<std::string> ports;
    ports.reserve(devices.size());
    for (const auto& [port, device] : devices) ports.push_back(port);
    return ports;
  });
  std::vector<std::string> set;
  // A failed table lock yields no ports and therefore an empty result.
  for (const auto& port : ports.value_or(std::vector<std::string>{})) {
    // Whole-device scope with default options, so no transition is skipped.
    if (set_scope_power_with_options(manager, port, std::nullopt, std::nullopt, off, events)) set.push_back(port);
  }
  return set;
}

std::vector<std::string> set_all_devices_power_and_persist(LightingManager& manager, bool off,
                                                           const event::SharedEventBroadcaster& events) {
  auto ports = set_all_devices_power(manager, off, events);
  // An empty result also covers every device failing, so nothing is saved or emitted then.
  if (ports.empty()) return ports;
  // Only when switching on, and only for the ports that were set.
  if (!off) apply_default_effect_to_devices(manager, ports, events);
  // Saved one port at a time after all power changes, followed by a single device-list event.
  for (const auto& port : ports) save_device_config(manager, port);
  emit_device_list(manager, *events);
  return ports;
}

}  // namespace manager
