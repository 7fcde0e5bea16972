#pragma once

// The bookkeeping of an effect switch that a caller wants to see happen: which render targets of a
// device a change will move to a new effect instance, which of them should skip their cross-fade,
// and the wait on the device's switch channel until the render thread reports each of them ready
// (or one failed, or time ran out).
//
// Only targets the render thread really renders are ever expected or marked: the maps below list
// targets through the render thread's own rules (for_each_output_target, render_size), so an
// output or segment without LEDs never holds a confirmation up.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "manager/device/managed_device.h"
#include "manager/device/switching.h"
#include "manager/scope/config.h"
#include "manager/scope/effect_catalog_probe.h"

namespace manager::runner::switching {

// What a render target would be asked to show: an effect and the revision of its request. The
// revision means nothing without an effect.
struct TargetEffect {
  std::optional<std::string> effect_id;
  std::uint64_t revision = 0;
  bool operator==(const TargetEffect&) const = default;
};
using TargetEffectMap = std::unordered_map<SwitchTarget, TargetEffect, SwitchTargetHash>;

// A switch a caller waits for.
struct ExpectedSwitch {
  std::string effect_id;
  std::uint64_t revision = 0;
  bool operator==(const ExpectedSwitch&) const = default;
};
using ExpectedSwitchMap = std::unordered_map<SwitchTarget, ExpectedSwitch, SwitchTargetHash>;

// 5 s of the render thread's own readiness timeout plus a margin, so its failure normally arrives
// first.
inline constexpr std::chrono::nanoseconds SWITCH_WAIT_TIMEOUT = std::chrono::seconds(5) + std::chrono::milliseconds(250);

// The targets a change of the scope touches: every target of the device; an output's segments when
// it is divided, else the output; the segment itself (rendered or not). "Output '<id>' not found",
// "Segment '<id>' not found".
std::expected<std::vector<SwitchTarget>, std::string> scope_targets_for_switch(const config::DeviceConfig& device,
                                                                               const config::CanonicalScope& scope);

// For every target the render thread renders, the effect it resolves to now.
TargetEffectMap all_target_effects(const state::EffectCatalogProbe& catalog, const config::DeviceConfig& device,
                                   std::string_view port);

// The targets of the list that will get a new effect instance: a new effect id after the change
// (a new revision of the same effect only updates its params).
ExpectedSwitchMap expected_switch_events(const TargetEffectMap& before, const TargetEffectMap& after,
                                         const std::vector<SwitchTarget>& targets);

// Marks the targets of the list whose request changes (effect or revision) to show the change
// without a cross-fade.
void mark_transition_skip_targets(util::Synchronized<TransitionSkipSet>& skips, const std::vector<SwitchTarget>& targets,
                                  const TargetEffectMap& before, const TargetEffectMap& after);

// Takes the device's switch receiver and drops every report already queued; "Effect switch already
// in progress" while another caller holds it. The caller puts it back when done.
std::expected<SwitchReceiver, std::string> take_switch_receiver(ManagedDevice& device);

// Waits until every expected switch is reported ready: the error of a matching failure, "Effect
// switch timeout (5s)" after `timeout`, "Effect switch channel disconnected". Reports for other
// targets, effects or revisions are ignored. Holds no lock.
std::expected<void, std::string> wait_for_expected_switches(SwitchReceiver& receiver, const ExpectedSwitchMap& expected,
                                                            std::chrono::nanoseconds timeout = SWITCH_WAIT_TIMEOUT);

}  // namespace manager::runner::switching
