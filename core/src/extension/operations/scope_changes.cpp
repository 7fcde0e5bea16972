/*
 * Applies an extension's lighting change either to the linked-control root or to one scope, and
 * then runs the route's follow-up step only when the manager actually changed something. Each
 * operation calls one manager function and wraps its result in a ChangeOutcome, which finish
 * reads. The wrapper decides the changed flag in one of three ways. whole counts success as a
 * change. with_refresh counts a successful change as a change even when the runner refresh after
 * it fails. on_root counts the root setters, which return nothing, as a change every time.
 * Scope-taking operations dereference the RoutedScope only on their non-root branch, so the scope
 * must be present whenever the route's target is not Root.
 */
#include "extension/operations/scope_changes.h"

#include <algorithm>
#include <utility>

#include "manager/linked/linked.h"
#include "manager/linked/switching/switching.h"
#include "manager/operations/effect_power.h"
#include "manager/operations/scope_setters.h"
#include "manager/runner_lifecycle.h"
#include "record/record.h"

namespace extension_ops {

namespace {

// A change that either happens whole or not at all.
ChangeOutcome whole(Status result) {
  // A failed manager call counts as no change, so finish skips the step and returns the error
  // alone.
  const bool changed = result.has_value();
  return {changed, std::move(result)};
}

// A scope change followed by a refresh of the device's runner: a failed refresh keeps the change.
ChangeOutcome with_refresh(const ChangeSink& sink, const ScopeRef& scope, Status changed) {
  // Without a successful change there is no refresh. Once the change succeeded, changed stays true
  // whatever the refresh returns, so the step still runs and the refresh's error becomes the
  // result.
  if (!changed) return {false, std::move(changed)};
  return {true, manager::refresh_device_runtime(*sink.lighting, scope.port, sink.events)};
}

// The root's change, which cannot fail.
template <class F>
ChangeOutcome on_root(F&& change) {
  // Root setters give no status, so the outcome is always a change with success.
  change();
  return {true, {}};
}

}  // namespace

Status finish(const ChangeSink& sink, const Route& route, const RoutedScope& scope, ChangeOutcome outcome) {
  // The step runs before the result is returned, even when a later part of the operation failed
  // after the manager had changed something (changed true, result an error).
  if (outcome.changed) run_step(sink, route, scope);
  return std::move(outcome.result);
}

Status audio_settings_unlocked() {
  // The lock is read at each call; the setters below do not call this themselves.
  if (processing::audio_processing_config_locked()) return std::unexpected(std::string(AUDIO_SETTINGS_LOCKED));
  return {};
}

Status set_scope_effect(const ChangeSink& sink, const Route& route, const ScopeRef& scope,
                        const std::optional<std::string>& effect_id, const std::optional<nlohmann::json>& params,
                        bool skip_transition) {
  // The check comes before the switch, so bad params leave the scope untouched.
  if (params && !params->is_object()) return std::unexpected(std::string(PARAMS_NOT_OBJECT));
  auto& m = *sink.lighting;
  auto switched = manager::set_scope_effect_with_options(m, scope.port, scope.output_id, scope.segment_id, effect_id,
                                                         sink.events, {.skip_transition = skip_transition});
  // The effect is switched first. If that fails, the params are not merged and nothing is stepped.
  ChangeOutcome outcome = whole(std::move(switched));
  if (outcome.changed && params) {
    // The merge's error replaces the result, but changed stays true. For example, a switch that
    // succeeds followed by a merge that fails still runs the step and returns the merge error.
    outcome.result = manager::update_scope_effect_params(m, scope.port, scope.output_id, scope.segment_id, *params);
  }
  return finish(sink, route, scope, std::move(outcome));
}

Status update_effect_params(const ChangeSink& sink, const Route& route, const RoutedScope& scope,
                            const nlohmann::json& params) {
  auto& m = *sink.lighting;
  // The root branch never touches the scope, so an absent scope is fine here.
  if (route.target == Target::Root) return finish(sink, route, scope, whole(manager::update_linked_effect_params(m, params)));
  // Here `scope` must hold a value; the arrow dereferences it unchecked.
  return finish(sink, route, scope,
                whole(manager::update_scope_effect_params(m, scope->port, scope->output_id, scope->segment_id, params)));
}

Status reset_effect_params(const ChangeSink& sink, const Route& route, const RoutedScope& scope) {
  auto& m = *sink.lighting;
  if (route.target == Target::Root) return finish(sink, route, scope, whole(manager::reset_linked_effect_params(m)));
  return finish(sink, route, scope,
                whole(manager::reset_scope_effect_params(m, scope->port, scope->output_id, scope->segment_id)));
}

Status set_mode_paused(const ChangeSink& sink, const Route& route, const RoutedScope& scope, bool paused) {
  auto& m = *sink.lighting;
  if (route.target == Target::Root) return finish(sink, route, scope, whole(manager::set_linked_mode_paused(m, paused)));
  // The scope variant is also given the event sink; the root variant is not.
  return finish(sink, route, scope,
                whole(manager::set_scope_mode_paused(m, scope->port, scope->output_id, scope->segment_id, paused,
                                                     sink.events)));
}

Status set_scope_power(const ChangeSink& sink, const Route& route, const ScopeRef& scope, bool off,
                       bool skip_transition) {
  return finish(sink, route, scope,
                whole(manager::set_scope_power_with_options(*sink.lighting, scope.port, scope.output_id,
                                                            scope.segment_id, off, sink.events,
                                                            {.skip_transition = skip_transition})));
}

std::vector<std::string> set_all_devices_power(const ChangeSink& sink, bool off) {
  // This bypasses finish: there is no route step, and the manager's list of switched ports is
  // returned as it comes.
  return manager::set_all_devices_power_and_persist(*sink.lighting, off, sink.events);
}

Status set_brightness(const ChangeSink& sink, const Route& route, const RoutedScope& scope, std::uint64_t brightness) {
  auto& m = *sink.lighting;
  // The value is clamped before narrowing, so the cast cannot wrap. For example, 250 becomes 100,
  // and 4294967296 also becomes 100 rather than 0.
  const auto value = static_cast<std::uint8_t>(std::min<std::uint64_t>(brightness, 100));
  if (route.target == Target::Root) {
    // The root brightness setter cannot fail, so the step always runs.
    return finish(sink, route, scope, on_root([&] { manager::set_linked_brightness(m, value); }));
  }
  return finish(sink, route, scope,
                whole(manager::set_scope_brightness(m, scope->port, scope->output_id, scope->segment_id, value)));
}

Status flip_layout(const ChangeSink& sink, const Route& route, const ScopeRef& scope, bool vertical) {
  return finish(sink, route, scope,
                whole(manager::flip_scope_layout(*sink.lighting, scope.port, scope.output_id, scope.segment_id,
                                                 vertical)));
}

Status set_screen_index(const ChangeSink& sink, const Route& route, const RoutedScope& scope,
                        std::optional<std::uint64_t> index) {
  auto& m = *sink.lighting;
  if (route.target == Target::Root) {
    // Passing no index at the root is forwarded unchanged to the manager.
    return finish(sink, route, scope, on_root([&] { manager::set_linked_screen_index(m, index); }));
  }
  return finish(sink, route, scope,
                whole(manager::set_scope_screen_index(m, scope->port, scope->output_id, scope->segment_id, index,
                                                      sink.events)));
}

Status set_screen_region(const ChangeSink& sink, const Route& route, const RoutedScope& scope,
                         const api::dto::ScreenRegion& region) {
  auto& m = *sink.lighting;
  if (route.target == Target::Root) {
    return finish(sink, route, scope, on_root([&] { manager::set_linked_screen_region(m, region); }));
  }
  auto changed = manager::set_scope_screen_region(m, scope->port, scope->output_id, scope->segment_id, region);
  // The refresh targets the device on scope->port, so a failed refresh is reported while the
  // region change stays.
  return finish(sink, route, scope, with_refresh(sink, *scope, std::move(changed)));
}

Status set_audio_device_index(const ChangeSink& sink, const Route& route, const RoutedScope& scope,
                              std::optional<std::uint64_t> index) {
  auto& m = *sink.lighting;
  if (route.target == Target::Root) {
    return finish(sink, route, scope, on_root([&] { manager::set_linked_audio_device_index(m, index); }));
  }
  return finish(sink, route, scope,
                whole(manager::set_scope_audio_device_index(m, scope->port, scope->output_id, scope->segment_id,
                                                            index, sink.events)));
}

Status set_audio_processing_settings(const ChangeSink& sink, const Route& route, const RoutedScope& scope,
                                     const processing::AudioProcessingSettings& settings) {
  auto& m = *sink.lighting;
  if (route.target == Target::Root) {
    return finish(sink, route, scope, on_root([&] { manager::set_linked_audio_processing_settings(m, settings); }));
  }
  auto changed =
      manager::set_scope_audio_processing_settings(m, scope->port, scope->output_id, scope->segment_id, settings);
  // As with the region, a failed refresh keeps the settings change and its step.
  return finish(sink, route, scope, with_refresh(sink, *scope, std::move(changed)));
}

Status reset_audio_processing_settings(const ChangeSink& sink, const Route& route, const RoutedScope& scope) {
  auto& m = *sink.lighting;
  if (route.target == Target::Root) {
    return finish(sink, route, scope, on_root([&] {
                    // Resetting the root means storing default-constructed settings; there is no
                    // separate root reset call.
                    manager::set_linked_audio_processing_settings(m, processing::AudioProcessingSettings{});
                  }));
  }
  auto changed = manager::reset_scope_audio_processing_settings(m, scope->port, scope->output_id, scope->segment_id);
  // The scope reset goes through the same refresh rule as setting the audio settings.
  return finish(sink, route, scope, with_refresh(sink, *scope, std::move(changed)));
}

nlohmann::json linked_control_reply(const manager::LightingManager& lighting) {
  // "enabled" comes from the manager's flag and "state" from the root configuration converted by
  // record::to_value.
  return nlohmann::json{{"enabled", lighting.is_linked_control()},
                        {"state", record::to_value(manager::linked_control_config(lighting))}};
}

nlohmann::json set_linked_control(const ChangeSink& sink, bool enabled, const LinkedSource& source) {
  // Each part of the source is passed through as given, so an absent port, output or segment stays
  // absent.
  manager::set_linked_control_enabled(*sink.lighting, enabled, source.port, source.output_id, source.segment_id,
                                      sink.events);
  // The step runs with no change check and no scope, on a route built from the operation, the
  // sink's binding and the new flag.
  run_step(sink, route(ChangeOp::SetLinkedControl, sink.binding, enabled), std::nullopt);
  // The reply is read after the step, so it shows the state left by the switch.
  return linked_control_reply(*sink.lighting);
}

}  // namespace extension_ops
