/*
 * Carries out the shortcut and tray actions on all devices: switching power on, off or by toggle,
 * and stepping brightness up or down. The toggle reads every device's configuration under the
 * device-table lock to choose a direction, then hands that choice to
 * set_all_devices_power_and_persist. The brightness path copies the port list, steps each
 * configuration under its own lock, and only after the table lock is released saves the changed
 * devices and emits one device-list event.
 */
#include "manager/global_actions/global_actions.h"

#include <algorithm>
#include <cstdint>

#include "logging/logging.h"
#include "manager/devices/binding.h"
#include "manager/operations/device_records.h"
#include "manager/operations/effect_power.h"

namespace manager {

namespace {

constexpr std::string_view LOG_TARGET = "corvane::manager::global_actions";
// Points added or removed per brightness shortcut; with clamping, a device at 97 goes to 100 on
// increase and to 92 on decrease.
constexpr int BRIGHTNESS_STEP = 5;

// A brightness stepped in a type wider than a byte: 98 + 5 is 100 and 3 - 5 is 0.
bool step_brightness(std::uint8_t& brightness, int step) {
  const auto stepped = static_cast<std::uint8_t>(std::clamp(static_cast<int>(brightness) + step, 0, 100));
  // Returning false when clamping left the value as it was lets callers skip saving: at 100, an
  // increase changes nothing.
  if (stepped == brightness) return false;
  brightness = stepped;
  return true;
}

bool output_is_lit(const config::OutputConfig& output) {
  // A fully divided output shows its segments, not itself.
  if (output.is_segmented()) {
    return std::any_of(output.segments.begin(), output.segments.end(),
                       [](const config::SegmentConfig& segment) { return !segment.power.off; });
  }
  return !output.power.off;
}

bool device_is_lit(const config::DeviceConfig& config) {
  // A device with no outputs is lit by its own power flag; once it has outputs, only they count
  // and the device flag is ignored.
  if (config.outputs.empty()) return !config.power.off;
  return std::any_of(config.outputs.begin(), config.outputs.end(), output_is_lit);
}

}  // namespace

bool toggle_all_lights_turns_off(LightingManager& manager) {
  auto decided = manager.devices->with_lock([](const DeviceTable& devices) {
    if (devices.empty()) return true;
    for (const auto& [port, device] : devices) {
      auto lit = device.config->with_lock([](const config::DeviceConfig& config) { return device_is_lit(config); });
      // A device whose configuration lock fails counts as dark, so it alone cannot make the toggle
      // switch off.
      if (lit.value_or(false)) return true;
    }
    return false;
  });
  if (!decided) {
    logging::warn(LOG_TARGET, "failed to read device power", {{"err", decided.error()}});
    // If the table cannot be read, the toggle falls back to switching everything off.
    return true;
  }
  return *decided;
}

bool adjust_explicit_brightness(config::DeviceConfig& config, const state::EffectCatalogProbe& catalog, int step) {
  bool changed = step_brightness(config.brightness, step);
  for (auto& output : config.outputs) {
    // step_brightness comes before `|| changed` so it runs for every output and segment; with the
    // operands swapped, short-circuiting would stop stepping after the first change.
    if (output.mode.has_explicit_effect(catalog)) changed = step_brightness(output.brightness, step) || changed;
    for (auto& segment : output.segments) {
      if (segment.mode.has_explicit_effect(catalog)) changed = step_brightness(segment.brightness, step) || changed;
    }
  }
  return changed;
}

std::vector<std::string> adjust_all_devices_brightness_and_persist(LightingManager& manager, int step,
                                                                   const event::SharedEventBroadcaster& events) {
  auto ports = manager.devices->with_lock([](const DeviceTable& devices) {
    std::vector<std::string> all;
    for (const auto& [port, device] : devices) all.push_back(port);
    return all;
  });
  if (!ports) {
    logging::warn(LOG_TARGET, "failed to read devices", {{"err", ports.error()}});
    return {};
  }

  std::vector<std::string> changed;
  (void)manager.devices->with_lock([&](DeviceTable& devices) {
    for (const auto& port : *ports) {
      const auto found = devices.find(port);
      if (found == devices.end()) continue;  // removed since the ports were read
      auto stepped = found->second.config->with_lock(
          [&](config::DeviceConfig& config) { return adjust_explicit_brightness(config, *manager.catalog, step); });
      if (stepped.value_or(false)) changed.push_back(port);
    }
  });

  // Saves and the event happen after both locks are released; one event is sent however many
  // devices changed, and none when nothing did.
  for (const auto& port : changed) save_device_config(manager, port);
  if (!changed.empty()) emit_device_list(manager, *events);
  return changed;
}

std::expected<void, std::string> execute_shortcut_action(LightingManager& manager, api::dto::ShortcutAction action,
                                                         const event::SharedEventBroadcaster& events) {
  using api::dto::ShortcutAction;
  switch (action) {
    case ShortcutAction::TurnAllLightsOn:
      // The second argument is whether to switch off, the same value toggle_all_lights_turns_off
      // returns.
      set_all_devices_power_and_persist(manager, false, events);
      break;
    case ShortcutAction::TurnAllLightsOff:
      set_all_devices_power_and_persist(manager, true, events);
      break;
    case ShortcutAction::ToggleAllLights:
      set_all_devices_power_and_persist(manager, toggle_all_lights_turns_off(manager), events);
      break;
    case ShortcutAction::IncreaseAllBrightness:
      adjust_all_devices_brightness_and_persist(manager, BRIGHTNESS_STEP, events);
      break;
    case ShortcutAction::DecreaseAllBrightness:
      adjust_all_devices_brightness_and_persist(manager, -BRIGHTNESS_STEP, events);
      break;
  }
  return {};
}

}  // namespace manager
