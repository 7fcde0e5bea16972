/*
 * Checks the device scope, then each output and each of its segments, and answers yes at the first
 * scope that is powered off or selects an effect the catalogue knows.
 */
#include "manager/lock/runner_demand.h"

namespace manager {

namespace {

bool scope_demands(const state::EffectCatalogProbe& catalog, const config::ScopeValues& scope) {
  // A powered-off scope needs rendering whatever effect it selects.
  if (scope.power.off) return true;
  return scope.mode.selected_effect && catalog.knows_effect(scope.mode.selected_effect->effect_id);
}

}  // namespace

bool ConfigDemand::needs_runner(std::string_view, const config::DeviceConfig& config) const {
  if (scope_demands(*catalog_, config)) return true;
  for (const auto& output : config.outputs) {
    if (scope_demands(*catalog_, output)) return true;
    for (const auto& segment : output.segments) {
      if (scope_demands(*catalog_, segment)) return true;
    }
  }
  return false;
}

}  // namespace manager
