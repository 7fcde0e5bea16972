/*
 * Holds the logic the device records need beyond plain fields: choosing the name a device is shown
 * by, ordering controller options, and deriving the conflict and disabled fields from the
 * conflicting processes that run now.
 */
#include "manager/dto/dto.h"

#include <algorithm>

namespace manager::dto {

std::string device_display_name(const std::optional<std::string>& nickname, const std::string& model,
                                 const std::string& description, const std::string& device_id) {
  // An empty nickname counts as unset. For example, nickname "" with model "X1" gives "X1".
  if (nickname && !nickname->empty()) return *nickname;
  if (!model.empty()) return model;
  if (!description.empty()) return description;
  return device_id;
}

void sort_controller_options(std::vector<DeviceControllerOption>& options) {
  // std::string compares as unsigned bytes, so this is byte order.
  std::stable_sort(options.begin(), options.end(),
                   [](const DeviceControllerOption& a, const DeviceControllerOption& b) { return a.name.raw < b.name.raw; });
}

// Example: ["a"] and not ignored disables the device with reason ["a"], empty settings and no
// outputs. ["a"] and ignored leaves it enabled with conflict_state.ignored true. An empty list
// leaves it enabled with ignored false, whatever the flag.
void apply_conflict(Device& device, std::vector<std::string> running_processes, bool ignored_by_user) {
  const bool running = !running_processes.empty();
  device.disabled = running && !ignored_by_user;
  device.conflict_state = DeviceConflictState{running_processes, running && ignored_by_user};
  if (device.disabled) {
    device.disabled_reason = DeviceDisabledReason{DeviceDisabledReasonKind::ProcessConflicting, std::move(running_processes)};
    device.settings = DeviceSettingsState{};
    device.outputs.clear();
  } else {
    device.disabled_reason.reset();
  }
}

}  // namespace manager::dto
