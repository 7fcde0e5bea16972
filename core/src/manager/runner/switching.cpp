/*
 * Works out which render targets a configuration change should switch, and waits for the render
 * thread to confirm them. The functions share no state. A switch is judged by comparing two
 * all_target_effects snapshots, restricted to the targets from scope_targets_for_switch. Reports
 * then arrive on a receiver that take_switch_receiver has emptied, and each is matched against the
 * expected map by target, effect id and revision.
 */
#include "manager/runner/switching.h"

#include <fmt/format.h>

#include <utility>
#include <variant>

#include "manager/runner/effect_runtime.h"
#include "manager/runner/mapping.h"
#include "util/deadline.h"

namespace manager::runner::switching {

namespace {

// Unlike for_each_output_target, this lists every segment, with or without LEDs. Targets the
// render thread skips have no entry in a TargetEffectMap, so the lookups in expected_switch_events
// and mark_transition_skip_targets drop them.
void add_output_targets(const config::OutputConfig& output, std::vector<SwitchTarget>& targets) {
  if (output.is_segmented()) {
    for (const auto& segment : output.segments) targets.push_back({output.id, segment.id});
  } else {
    targets.push_back({output.id, std::nullopt});
  }
}

}  // namespace

std::expected<std::vector<SwitchTarget>, std::string> scope_targets_for_switch(const config::DeviceConfig& device,
                                                                               const config::CanonicalScope& scope) {
  std::vector<SwitchTarget> targets;
  if (scope.level() == config::CanonicalScope::Level::Device) {
    for (const auto& output : device.outputs) add_output_targets(output, targets);
    return targets;
  }
  const config::OutputConfig* output = device.output(scope.output_id());
  if (output == nullptr) return std::unexpected(fmt::format("Output '{}' not found", scope.output_id()));
  if (scope.level() == config::CanonicalScope::Level::Output) {
    add_output_targets(*output, targets);
    return targets;
  }
  // The segment only has to exist; whether it has LEDs is left to the later map lookups.
  if (output->segment(scope.segment_id()) == nullptr) {
    return std::unexpected(fmt::format("Segment '{}' not found", scope.segment_id()));
  }
  targets.push_back({output->id, scope.segment_id()});
  return targets;
}

TargetEffectMap all_target_effects(const state::EffectCatalogProbe& catalog, const config::DeviceConfig& device,
                                   std::string_view port) {
  TargetEffectMap map;
  // One task is reused for all targets; set_target_geometry rewrites its key and geometry each
  // time, and its offset and brightness are not used here.
  TargetTask task;
  for (const auto& output : device.outputs) {
    for_each_output_target(output, [&](const config::SegmentConfig* segment) {
      set_target_geometry(task, output, segment);
      if (!render_size(task)) return;
      const auto scope = segment ? config::CanonicalScope::segment(output.id, segment->id)
                                 : config::CanonicalScope::output(output.id);
      // A target whose effect does not resolve still gets an entry, with no id, so it is known but
      // never expected or marked.
      TargetEffect effect;
      if (auto resolved = config::resolve_effect_for_rendering(catalog, device, port, scope)) {
        effect.effect_id = std::move(resolved->effect_id);
        effect.revision = resolved->revision;
      }
      map.insert_or_assign(task.target, std::move(effect));
    });
  }
  return map;
}

ExpectedSwitchMap expected_switch_events(const TargetEffectMap& before, const TargetEffectMap& after,
                                         const std::vector<SwitchTarget>& targets) {
  ExpectedSwitchMap expected;
  for (const auto& target : targets) {
    const auto next = after.find(target);
    // A target with no effect after the change, or one that is not rendered, has nothing to
    // confirm.
    if (next == after.end() || !next->second.effect_id) continue;
    const auto previous = before.find(target);
    // Example: {"a", 3} to {"a", 4} expects nothing, since only the params change; {"a", 3} to
    // {"b", 3} expects {"b", 3}.
    if (previous != before.end() && previous->second.effect_id == next->second.effect_id) continue;
    expected.insert_or_assign(target, ExpectedSwitch{*next->second.effect_id, next->second.revision});
  }
  return expected;
}

void mark_transition_skip_targets(util::Synchronized<TransitionSkipSet>& skips, const std::vector<SwitchTarget>& targets,
                                  const TargetEffectMap& before, const TargetEffectMap& after) {
  // A poisoned set only costs the fades their skip.
  (void)skips.with_lock([&](TransitionSkipSet& set) {
    for (const auto& target : targets) {
      const auto next = after.find(target);
      if (next == after.end() || !next->second.effect_id) continue;
      const auto previous = before.find(target);
      // The whole TargetEffect is compared, so a revision change alone, or a target with no
      // earlier entry, is marked even when no switch is expected.
      if (previous == before.end() || previous->second != next->second) set.insert(target);
    }
  });
}

std::expected<SwitchReceiver, std::string> take_switch_receiver(ManagedDevice& device) {
  if (!device.switch_rx) return std::unexpected(std::string("Effect switch already in progress"));
  // An empty optional means another caller holds the receiver until it is put back.
  SwitchReceiver receiver = std::move(*std::exchange(device.switch_rx, std::nullopt));
  // Reports of earlier switches must not confirm this one.
  while (receiver.try_recv()) {
  }
  return receiver;
}

std::expected<void, std::string> wait_for_expected_switches(SwitchReceiver& receiver, const ExpectedSwitchMap& expected,
                                                            std::chrono::nanoseconds timeout) {
  if (expected.empty()) return {};
  // The expected map is copied so confirmed targets can be erased while the caller's map stays
  // intact.
  ExpectedSwitchMap outstanding = expected;
  const util::Deadline deadline = util::deadline_after(timeout);
  const auto timed_out = [] { return std::unexpected(std::string(SWITCH_TIMEOUT_ERROR)); };
  while (!outstanding.empty()) {
    // The deadline is checked before every receive, because reports for other targets can keep
    // arriving and would otherwise stretch the wait.
    if (util::expired(deadline)) return timed_out();
    auto event = receiver.recv_until(deadline);
    if (!event) {
      if (event.error() == util::channel::RecvTimeoutError::Timeout) return timed_out();
      return std::unexpected(std::string("Effect switch channel disconnected"));
    }
    const auto matches = [&](const SwitchTarget& target, const std::string& effect_id, std::uint64_t revision) {
      const auto found = outstanding.find(target);
      return found != outstanding.end() && found->second.effect_id == effect_id && found->second.revision == revision;
    };
    if (const auto* ready = std::get_if<SwitchReady>(&*event)) {
      // A duplicate or non-matching Ready finds nothing in outstanding and is ignored.
      if (matches(ready->target, ready->effect_id, ready->revision)) outstanding.erase(ready->target);
    } else if (const auto* failed = std::get_if<SwitchFailed>(&*event)) {
      // The first matching failure ends the wait, and any targets still outstanding are not waited
      // for.
      if (matches(failed->target, failed->effect_id, failed->revision)) return std::unexpected(failed->error);
    }
  }
  return {};
}

}  // namespace manager::runner::switching
