#pragma once

// Process conflicts. A controller names the programs that may drive its device too; while one of
// them runs, the device is disabled (its render thread stops) and the user is told once, with a
// desktop notice and a "notification" event, until the processes change. The user may ignore the
// warning for a device; it stays ignored only while exactly the same processes run.
//
// The running programs come from the system-state watcher. Conflict state lives in memory only.
// Each pass holds the device table for its whole walk, with brief holds of each active
// controller inside; notices and "devices-changed" go out after the table is released.

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "event/event_broadcaster.h"
#include "manager/lighting_manager.h"
#include "resource/desktop/system_state_watcher.h"

namespace manager::conflict {

// Running process names, normalised, ordered byte by byte.
using RunningSet = std::set<std::string, std::less<>>;

// Trims, keeps the last "/"-separated component (empty for "", "." and ".." endings), trims again
// and lower-cases A-Z. A backslash is no separator.
std::string normalize_process_name(std::string_view name);

// The normalised names of the applications with at least one instance; empty names dropped.
RunningSet running_set(const std::vector<system_state::ProcessApplication>& apps);

// The declared names that run, normalised, sorted, without duplicates. A name without ".exe" is
// also looked up with it, and a match of that form is reported with ".exe".
std::vector<std::string> matched_running_processes(const std::vector<std::string>& conflicting,
                                                   const RunningSet& running);

// Shows the desktop notice in the current language and emits "notification" with its texts in
// every language. A notice that cannot be shown is logged; the event still goes out.
void emit_conflict_notification(event::EventBroadcaster& events, const std::vector<std::string>& processes);

// Where the current process snapshot comes from; the service asks the system-state watcher.
using SnapshotSource = std::function<system_state::ProcessStateSnapshot()>;

// Makes restores and controller choices of the manager apply the snapshot of `source`.
void install_process_snapshot_step(LightingManager& manager, SnapshotSource source);

}  // namespace manager::conflict

namespace manager {

// Re-evaluates every device against the snapshot; an unsupported snapshot clears every conflict.
void apply_process_conflict_snapshot(LightingManager& manager, const system_state::ProcessStateSnapshot& snapshot,
                                     const event::SharedEventBroadcaster& events);

// The user ignores the warning of the device at the port, or stops ignoring it. "Device not found",
// or the error of re-evaluating its render thread. Ignoring a device without active processes
// does nothing.
std::expected<void, std::string> set_device_conflict_warning_ignored(LightingManager& manager, std::string_view port,
                                                                     bool ignored,
                                                                     const event::SharedEventBroadcaster& events);

// Start-up: every process change of the system-state watcher is applied (holding the manager
// weakly), and restores and controller choices apply the watcher's current snapshot.
void init_process_conflict_callback(const std::shared_ptr<LightingManager>& manager,
                                    event::SharedEventBroadcaster broadcaster);

}  // namespace manager
