/*
 * Switches linked control on and off, and re-seeds the linked root from one scope. Switching on
 * seeds the root from the given scope's snapshot, or from the first scope in device table order
 * that shows an effect (only while the root has no effect of its own), or at least takes that
 * scope's brightness. It then sets the flag, copies the root into every device configuration, and
 * either calls set_all_devices_power (when the root has a known effect) or refreshes the runners
 * of the pushed ports. Switching off clears the flag, then refreshes every device runner.
 */
#include "manager/linked/switching/switching.h"

#include <utility>
#include <vector>

#include "logging/logging.h"
#include "manager/linked/linked.h"
#include "manager/operations/effect_power.h"

namespace manager {

namespace {

constexpr std::string_view LOG_TARGET = "corvane::manager::linked";

struct ScopeId {
  std::optional<std::string> output_id;
  std::optional<std::string> segment_id;
};

// Whether the root keeps its own setup when no source gives one: it has an effect the catalogue
// knows, or an effect retained from "core.json".
bool root_has_own_effect(const LightingManager& manager) {
  // A failed lock gives no value, which value_or reads as "no own effect", so seeding still goes
  // ahead.
  auto own = manager.linked_root->with_lock([&](const LinkedControlRoot& root) {
    return root.mode.retained_effect_id.has_value() || root.active_effect(*manager.catalog).has_value();
  });
  return own.value_or(false);
}

bool root_has_active_effect(const LightingManager& manager) {
  auto active = manager.linked_root->with_lock(
      [&](const LinkedControlRoot& root) { return root.active_effect(*manager.catalog).has_value(); });
  return active.value_or(false);
}

// The first scope of any device (device table order) that shows an effect: per device the device
// scope, then each output followed by its segments.
std::optional<LinkedControlSnapshot> fallback_seed(const LightingManager& manager) {
  // A root with its own effect is never overwritten by a fallback. A retained id counts as its own
  // effect, so a stored effect the catalogue lacks keeps its place.
  if (root_has_own_effect(manager)) return std::nullopt;
  const state::EffectCatalogProbe& catalog = *manager.catalog;
  // Only port and scope ids are collected under the table and configuration locks; the snapshots
  // are taken after both locks are released.
  auto candidates = manager.devices->with_lock([&](const DeviceTable& table) {
    std::vector<std::pair<std::string, ScopeId>> scopes;
    for (const auto& [port, device] : table) {
      (void)device.config->with_lock([&](const config::DeviceConfig& config) {
        const auto consider = [&](const config::CanonicalScope& scope, ScopeId id) {
          if (config::resolve_effect_for_scope(catalog, config, port, scope)) scopes.emplace_back(port, std::move(id));
        };
        consider(config::CanonicalScope::device(), {});
        for (const auto& output : config.outputs) {
          consider(config::CanonicalScope::output(output.id), {output.id, std::nullopt});
          for (const auto& segment : output.segments) {
            consider(config::CanonicalScope::segment(output.id, segment.id), {output.id, segment.id});
          }
        }
      });
    }
    return scopes;
  });
  if (!candidates) {
    logging::warn(LOG_TARGET, "failed to read devices for the linked-control seed", {{"err", candidates.error()}});
    return std::nullopt;
  }
  // Candidates are tried in order and the first that yields a snapshot wins. For example, a device
  // with no effect whose output "o1" has one gives (port, "o1", none).
  for (const auto& [port, id] : *candidates) {
    if (auto snapshot = snapshot_linked_control(manager, port, id.output_id, id.segment_id)) return snapshot;
  }
  return std::nullopt;
}

void switch_on(LightingManager& manager, const std::optional<std::string>& port,
               const std::optional<std::string>& output_id, const std::optional<std::string>& segment_id,
               const event::SharedEventBroadcaster& events) {
  std::optional<LinkedControlSnapshot> seed;
  if (port) {
    seed = snapshot_linked_control(manager, *port, output_id, segment_id);
    // The requested scope shows no effect, so the fallback scan is tried next.
    if (!seed) seed = fallback_seed(manager);
    if (!seed) {
      // With no seed anywhere, the root keeps its setup and only takes the scope's brightness.
      if (const auto brightness = snapshot_linked_brightness(manager, *port, output_id, segment_id)) {
        set_linked_brightness(manager, *brightness);
      }
    }
  } else {
    seed = fallback_seed(manager);
  }
  if (seed) apply_linked_control_snapshot(manager, *seed);

  // The flag is set before the push, so state readers answer from the root from here on.
  manager.linked_control.store(true);
  // This is measured after seeding, so it reflects the effect just copied in.
  const bool active = root_has_active_effect(manager);
  const auto ports = apply_linked_root_to_device_configs(manager);
  // The result of set_all_devices_power is ignored, because switching never fails.
  if (active) {
    (void)set_all_devices_power(manager, false, events);
  } else {
    refresh_device_runners_for_ports(manager, ports, events);
  }
}

void switch_off(LightingManager& manager, const event::SharedEventBroadcaster& events) {
  // The flag is cleared first, so the refresh below re-evaluates each runner with linked control
  // off.
  manager.linked_control.store(false);
  auto ports = manager.devices->with_lock([](const DeviceTable& table) {
    std::vector<std::string> out;
    out.reserve(table.size());
    for (const auto& [port, device] : table) out.push_back(port);
    return out;
  });
  // If the table cannot be read, the flag stays off but no runner is refreshed.
  if (!ports) {
    logging::warn(LOG_TARGET, "failed to read devices after linked control was switched off", {{"err", ports.error()}});
    return;
  }
  refresh_device_runners_for_ports(manager, *ports, events);
}

}  // namespace

void set_linked_control_enabled(LightingManager& manager, bool enabled, const std::optional<std::string>& port,
                                const std::optional<std::string>& output_id,
                                const std::optional<std::string>& segment_id,
                                const event::SharedEventBroadcaster& events) {
  if (enabled) {
    switch_on(manager, port, output_id, segment_id, events);
  } else {
    switch_off(manager, events);
  }
}

void sync_linked_effect_with_options(LightingManager& manager, const std::string& port,
                                     const std::optional<std::string>& output_id,
                                     const std::optional<std::string>& segment_id,
                                     const event::SharedEventBroadcaster& events) {
  // A scope without an effect leaves the root and the devices untouched.
  const auto snapshot = snapshot_linked_control(manager, port, output_id, segment_id);
  if (!snapshot) return;
  apply_linked_control_snapshot(manager, *snapshot);
  (void)apply_linked_root_to_device_configs(manager);
  (void)set_all_devices_power(manager, false, events);
}

}  // namespace manager
