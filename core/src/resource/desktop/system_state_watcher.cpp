/*
 * Keeps the process-wide watcher whose process and focus snapshots, broadcaster slot and callback
 * list each sit behind their own lock. Serves the snapshots as values or as JSON chosen by topic
 * name. Registering a callback appends it to the list, then calls it once with the current
 * applications.
 */
#include "resource/desktop/system_state_watcher.h"

#include <utility>

namespace system_state {

SystemStateWatcher& SystemStateWatcher::instance() {
  static SystemStateWatcher watcher;
  return watcher;
}

SystemStateWatcher& SystemStateWatcher::install_broadcaster(event::SharedEventBroadcaster broadcaster) {
  SystemStateWatcher& watcher = instance();
  event::SharedEventBroadcaster previous;
  (void)watcher.broadcaster_.with_lock([&](event::SharedEventBroadcaster& slot) {
    previous = std::exchange(slot, std::move(broadcaster));
  });
  return watcher;  // the previous broadcaster is released outside the lock
}

event::SharedEventBroadcaster SystemStateWatcher::broadcaster() const {
  return broadcaster_.with_lock([](const event::SharedEventBroadcaster& slot) { return slot; }).value_or(nullptr);
}

ProcessStateSnapshot SystemStateWatcher::current_process_snapshot() const {
  // If with_lock yields nothing, the result is a default snapshot: unsupported, with no
  // applications.
  return cache_.with_lock([](const Cache& cache) { return cache.process; }).value_or(ProcessStateSnapshot{});
}

std::optional<nlohmann::json> SystemStateWatcher::current_topic_snapshot_json(std::string_view topic) const {
  if (topic == "window_focus") {
    // The focus snapshot is copied out under the lock and converted to JSON after the lock is
    // released.
    const auto focus = cache_.with_lock([](const Cache& cache) { return cache.focus; }).value_or(FocusStateSnapshot{});
    return record::to_value(focus);
  }
  if (topic == "process") return record::to_value(current_process_snapshot());
  return std::nullopt;
}

void SystemStateWatcher::register_process_change_callback(ProcessChangeCallback callback) {
  // Null pointers and pointers to empty functions are ignored, so every stored callback is
  // callable.
  if (!callback || !*callback) return;
  (void)callbacks_.with_lock([&](std::vector<ProcessChangeCallback>& list) { list.push_back(callback); });
  // The snapshot is read after the callback is stored, and the call happens with none of this
  // watcher's locks held.
  const ProcessStateSnapshot snapshot = current_process_snapshot();
  (*callback)(ProcessStateChanged{snapshot.apps, {}, snapshot.supported});
}

}  // namespace system_state
