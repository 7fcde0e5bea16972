/*
 * Finds devices among the given ports that carry no effective effect at any scope, and gives each
 * one the catalogue's default fallback effect. apply_default_effect_to_devices builds every device
 * record and filters them through select_effectless_device_ports. It then passes the remaining
 * ports to apply_default_effect_to_selected_ports. That function sets device-scope power, selects
 * the effect and saves the configuration of each port that accepted it. Problems are logged, never
 * returned.
 */
#include "manager/operations/default_effect.h"

#include <unordered_set>
#include <utility>

#include "logging/logging.h"
#include "manager/devices/binding.h"
#include "manager/operations/device_records.h"
#include "manager/operations/effect_power.h"
#include "manager/store/apply.h"

namespace manager {

namespace {

constexpr std::string_view LOG_TARGET = "corvane::manager::operations";

// A single effective effect id at the device scope, on any output or on any segment makes the
// device count as having an effect, so it is left alone.
bool is_effectless(const dto::Device& device) {
  if (device.mode.effective_effect_id) return false;
  for (const auto& output : device.outputs) {
    if (output.mode.effective_effect_id) return false;
    for (const auto& segment : output.segments) {
      if (segment.mode.effective_effect_id) return false;
    }
  }
  return true;
}

}  // namespace

void apply_default_effect_to_devices(LightingManager& manager, const std::vector<std::string>& ports,
                                     const event::SharedEventBroadcaster& events) {
  // Returns before building every device record when no port was asked for.
  if (ports.empty()) return;
  apply_default_effect_to_selected_ports(manager, select_effectless_device_ports(get_devices(manager), ports), events);
}

void apply_default_effect_to_new_devices(LightingManager& manager, const std::vector<std::string>& ports,
                                         const event::SharedEventBroadcaster& events) {
  apply_default_effect_to_devices(manager, ports, events);
}

std::vector<std::string> select_effectless_device_ports(const std::vector<dto::Device>& devices,
                                                        const std::vector<std::string>& ports) {
  // The set gives constant-time lookups and absorbs duplicate ports; the result follows record
  // order, not the order of `ports`.
  const std::unordered_set<std::string> wanted(ports.begin(), ports.end());
  std::vector<std::string> selected;
  for (const auto& device : devices) {
    if (wanted.contains(device.port) && is_effectless(device)) selected.push_back(device.port);
  }
  return selected;
}

void apply_default_effect_to_selected_ports(LightingManager& manager, std::vector<std::string> ports,
                                            const event::SharedEventBroadcaster& events) {
  if (ports.empty()) return;
  // Looked up once for all ports; an empty optional means the catalogue knows none of the fallback
  // effects, and nothing is changed.
  const auto effect_id = persisted::default_fallback_effect(*manager.catalog);
  if (!effect_id) {
    logging::warn(LOG_TARGET, "no default fallback effect is available; skipping effectless-device recovery",
                  {{"target_count", ports.size()}});
    return;
  }
  logging::info(LOG_TARGET, "applying default fallback effect to effectless devices",
                {{"target_count", ports.size()}, {"effect_id", *effect_id}});
  for (const auto& port : ports) {
    (void)set_scope_power_with_options(manager, port, std::nullopt, std::nullopt, false, events);
    auto selected = set_scope_effect_with_options(manager, port, std::nullopt, std::nullopt, effect_id, events);
    if (!selected) {
      logging::warn(LOG_TARGET, "failed to apply default fallback effect",
                    {{"port", port}, {"effect_id", *effect_id}, {"err", selected.error()}});
      continue;
    }
    logging::info(LOG_TARGET, "applied default fallback effect", {{"port", port}, {"effect_id", *effect_id}});
    // Only ports whose effect selection succeeded reach the save; a failed port is logged and
    // skipped without affecting the others.
    save_device_config(manager, port);
  }
}

}  // namespace manager
