/*
 * Tracks which devices conflict with running programs and keeps their runner state in step. A
 * process snapshot is normalised into a RunningSet, and each device's declared processes are
 * matched against it while the device table is locked. Flags are updated there, and runners are
 * changed through ensure_runner_state_for_device, which collects stopped runners into a list. Only
 * after the table lock is released are those runners stopped, notices shown and the device list
 * emitted. Ignoring a warning follows the same lock-then-stop order.
 */
#include "manager/conflict/conflict.h"

#include <algorithm>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "i18n/i18n.h"
#include "interface/identity.h"
#include "logging/logging.h"
#include "manager/operations/device_records.h"
#include "manager/runner_lifecycle.h"
#include "record/record.h"
#include "system_notification/system_notification.h"

namespace manager::conflict {

namespace {

constexpr std::string_view LOG_TARGET = "corvane::manager::conflict";

// An empty process list never disables a device, whatever the ignored flag says.
bool disabled(const ManagedDevice& device) {
  return !device.conflict_processes.empty() && !device.conflict_warning_ignored;
}

// Called only after the device table is released; each collected runner gets stop_inner, then the
// list is emptied.
void join(StoppedRunners& stopped) {
  for (auto& runner : stopped) runner.stop_inner();
  stopped.clear();
}

}  // namespace

std::string normalize_process_name(std::string_view name) {
  const std::string_view trimmed = interface::trim_white_space(name);
  std::string_view last;
  bool dot_dot = false;
  std::size_t from = 0;
  // The bound is <= so the text after the last '/' is visited too. For "usr/bin/Tool.EXE" the last
  // component is "Tool.EXE", giving "tool.exe". For "a/./" it is "a", and for "a/.." the result is
  // empty.
  while (from <= trimmed.size()) {
    // When no '/' remains, find returns npos; clamping it to the size makes substr take the tail,
    // and from then passes the size and ends the loop.
    const std::size_t end = std::min(trimmed.find('/', from), trimmed.size());
    const std::string_view component = trimmed.substr(from, end - from);
    // Empty and "." components are not components; ".." is one, but names nothing.
    if (!component.empty() && component != ".") {
      last = component;
      dot_dot = component == "..";
    }
    from = end + 1;
  }
  // An empty result is what running_set and matched_running_processes skip as no name.
  if (last.empty() || dot_dot) return {};
  // A component can carry spaces next to a '/', as in "bin/ tool", so it is trimmed again.
  std::string normalised(interface::trim_white_space(last));
  for (char& c : normalised) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return normalised;
}

RunningSet running_set(const std::vector<system_state::ProcessApplication>& apps) {
  RunningSet running;
  for (const auto& app : apps) {
    // A listed application with no running instance counts as not running.
    if (app.instance_count == 0) continue;
    std::string name = normalize_process_name(app.name);
    if (!name.empty()) running.insert(std::move(name));
  }
  return running;
}

std::vector<std::string> matched_running_processes(const std::vector<std::string>& conflicting,
                                                   const RunningSet& running) {
  std::set<std::string> matched;
  for (const auto& declared : conflicting) {
    std::string name = normalize_process_name(declared);
    if (name.empty()) continue;
    // A declared "Tool" matches a running "tool.exe" and is reported as "tool.exe". If "tool" and
    // "tool.exe" both run, both are reported.
    if (!name.ends_with(".exe")) {
      std::string exe = name + ".exe";
      if (running.contains(exe)) matched.insert(std::move(exe));
    }
    if (running.contains(name)) matched.insert(std::move(name));
  }
  // The set sorts and deduplicates, so the result can be compared with a stored list by plain
  // equality.
  return {matched.begin(), matched.end()};
}

void emit_conflict_notification(event::EventBroadcaster& events, const std::vector<std::string>& processes) {
  // {"a.exe","b"} is joined as "a.exe, b".
  std::string joined;
  for (const auto& process : processes) {
    if (!joined.empty()) joined += ", ";
    joined += process;
  }
  const auto title = i18n::localized_text(i18n::MessageKey::DeviceControlPaused, {});
  const auto body = i18n::localized_text(i18n::MessageKey::ConflictingProcesses, {{"processes", joined}});
  // Read once, so the title and the body resolve to the same language.
  const std::string locale = i18n::current_locale();
  // The names reach the notice only as arguments of the notice command, never through a shell.
  if (auto shown = system_notification::show(i18n::resolve_for_locale(title, locale),
                                             i18n::resolve_for_locale(body, locale));
      !shown) {
    logging::warn(LOG_TARGET, "failed to show process conflict system notification", {{"err", shown.error()}});
  }
  (void)events.emit_event("notification", nlohmann::json{{"type", "oneshot"},
                                                         {"level", "warning"},
                                                         {"title", record::to_value(title)},
                                                         {"description", record::to_value(body)}});
}

void install_process_snapshot_step(LightingManager& manager, SnapshotSource source) {
  manager.set_process_snapshot_step(
      [source = std::move(source)](LightingManager& target, const event::SharedEventBroadcaster& events) {
        // The source is called on every run, so each run applies a fresh snapshot.
        apply_process_conflict_snapshot(target, source(), events);
      });
}

}  // namespace manager::conflict

namespace manager {

namespace {

using conflict::disabled;
using conflict::join;

// What a pass over the devices found.
struct ConflictPass {
  // Set when any device's process list or ignored flag changed; it leads to one device-list
  // emission per pass.
  bool changed = false;
  std::vector<std::vector<std::string>> notifications;  // the processes of each device to announce
  // Runners stopped while the table is held; they are stopped only after it is released.
  StoppedRunners stopped;
};

std::vector<std::string> conflicting_processes_of(const ManagedDevice& device) {
  // The controller's own lock is held only while its metadata is read.
  auto declared = device.active_candidate().controller->with_lock(
      [](std::unique_ptr<interface::Controller>& controller) { return controller->conflict_metadata(); });
  if (!declared) {
    logging::warn(conflict::LOG_TARGET, "failed to read controller conflict metadata",
                  {{"port", device.port}, {"err", declared.error()}});
    // Unreadable metadata counts as no conflicting processes, which clears an existing conflict on
    // the device.
    return {};
  }
  return std::move(declared->conflicting_processes);
}

void apply_supported_snapshot(LightingManager& manager, const conflict::RunningSet& running,
                              const event::SharedEventBroadcaster& events, ConflictPass& pass) {
  (void)manager.devices->with_lock([&](DeviceTable& devices) {
    for (auto& [port, device] : devices) {
      // Copies of the old state, compared after the update to decide whether anything changed.
      const std::vector<std::string> previous = device.conflict_processes;
      const bool previous_ignored = device.conflict_warning_ignored;
      const bool was_disabled = disabled(device);

      auto matches = conflict::matched_running_processes(conflicting_processes_of(device), running);
      // An ignored warning stays ignored only while exactly the same processes run.
      if (matches.empty() || (device.conflict_warning_ignored && matches != previous)) {
        device.conflict_warning_ignored = false;
      }
      device.conflict_processes = std::move(matches);

      const bool now_disabled = disabled(device);
      // Nothing changed: no runner update, no notice and no change mark.
      if (now_disabled == was_disabled && device.conflict_processes == previous &&
          device.conflict_warning_ignored == previous_ignored) {
        continue;
      }
      // Runners are touched only when the disabled state flips. A new process list on a device
      // that stays disabled only adds a notice.
      if (now_disabled != was_disabled) {
        auto ensured = ensure_runner_state_for_device(manager, device, port, events, &pass.stopped);
        if (!ensured) {
          logging::warn(conflict::LOG_TARGET, "failed to update runner state after process conflict change",
                        {{"port", port}, {"err", ensured.error()}});
        }
      }
      // A device that is still disabled but has a different process list is announced again.
      if (now_disabled) pass.notifications.push_back(device.conflict_processes);
      pass.changed = true;
    }
  });
}

void clear_process_conflicts(LightingManager& manager, const event::SharedEventBroadcaster& events,
                             ConflictPass& pass) {
  (void)manager.devices->with_lock([&](DeviceTable& devices) {
    for (auto& [port, device] : devices) {
      const bool was_disabled = disabled(device);
      // The change mark is set only when there was state to clear.
      if (!device.conflict_processes.empty() || device.conflict_warning_ignored) pass.changed = true;
      device.conflict_processes.clear();
      device.conflict_warning_ignored = false;
      // Only devices that were disabled need their runners restored.
      if (!was_disabled) continue;
      auto ensured = ensure_runner_state_for_device(manager, device, port, events, &pass.stopped);
      if (!ensured) {
        logging::warn(conflict::LOG_TARGET, "failed to update runner state after process monitoring became unavailable",
                      {{"port", port}, {"err", ensured.error()}});
      }
    }
  });
}

}  // namespace

void apply_process_conflict_snapshot(LightingManager& manager, const system_state::ProcessStateSnapshot& snapshot,
                                     const event::SharedEventBroadcaster& events) {
  ConflictPass pass;
  if (snapshot.supported) {
    apply_supported_snapshot(manager, conflict::running_set(snapshot.apps), events, pass);
  } else {
    clear_process_conflicts(manager, events, pass);
  }
  // Both lock scopes have ended here; notices and the device list follow the stopping of runners.
  join(pass.stopped);
  for (const auto& processes : pass.notifications) conflict::emit_conflict_notification(*events, processes);
  if (pass.changed) emit_device_list(manager, *events);
}

std::expected<void, std::string> set_device_conflict_warning_ignored(LightingManager& manager, std::string_view port,
                                                                     bool ignored,
                                                                     const event::SharedEventBroadcaster& events) {
  StoppedRunners stopped;
  auto changed = manager.devices->with_lock([&](DeviceTable& devices) -> std::expected<bool, std::string> {
    const auto found = devices.find(std::string(port));
    if (found == devices.end()) return std::unexpected(std::string("Device not found"));
    ManagedDevice& device = found->second;
    if (device.conflict_processes.empty()) {
      // A warning can only be ignored while it is active; a flag left from before is cleared.
      if (ignored || !device.conflict_warning_ignored) return false;
      device.conflict_warning_ignored = false;
      return true;
    }
    // Setting the same value again is no change and emits nothing.
    if (device.conflict_warning_ignored == ignored) return false;
    device.conflict_warning_ignored = ignored;
    auto ensured = ensure_runner_state_for_device(manager, device, port, events, &stopped);
    // The flag is already changed when the runner update fails; the error is still returned after
    // the stopped runners are handled.
    if (!ensured) return std::unexpected(std::move(ensured).error());
    return true;
  });
  join(stopped);
  // On an error no device list is emitted.
  if (!changed) return std::unexpected(std::move(changed).error());
  if (*changed) emit_device_list(manager, *events);
  return {};
}

void init_process_conflict_callback(const std::shared_ptr<LightingManager>& manager,
                                    event::SharedEventBroadcaster broadcaster) {
  auto& watcher = system_state::SystemStateWatcher::instance();
  // The snapshot step pulls the watcher's current snapshot. The callback below pushes each process
  // change.
  conflict::install_process_snapshot_step(*manager, [&watcher] { return watcher.current_process_snapshot(); });
  std::weak_ptr<LightingManager> weak = manager;
  watcher.register_process_change_callback(std::make_shared<const std::function<void(const system_state::ProcessStateChanged&)>>(
      [weak, broadcaster = std::move(broadcaster)](const system_state::ProcessStateChanged& change) {
        const auto strong = weak.lock();
        if (!strong) return;
        // A change is turned into a snapshot of its supported flag and apps, so it takes the same
        // path as a pulled snapshot.
        apply_process_conflict_snapshot(*strong, {change.supported, change.apps}, broadcaster);
      }));
}

}  // namespace manager
