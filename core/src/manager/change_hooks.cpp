/*
 * Builds the change callbacks for the lighting manager's LED locks and edit previews. Both come
 * from refreshing_callback, which locks a weak reference to the manager, deduplicates the changed
 * ports, refreshes each port's runner state through refresh_device_runtime, logs failures at debug
 * level and then runs a per-hook step. The lock hook's step emits the lock snapshot of the
 * affected ports, and the preview hook's step is empty.
 */
#include "manager/change_hooks.h"

#include <algorithm>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "logging/logging.h"
#include "manager/runner_lifecycle.h"
#include "record/record.h"

namespace manager {

namespace {

constexpr std::string_view LOG_TARGET = "corvane::manager";

// Sorting comes first so unique can drop every duplicate: {"b","a","b"} becomes {"a","b"}, so each
// port is refreshed once.
std::vector<std::string> sorted_unique(std::vector<std::string> ports) {
  std::sort(ports.begin(), ports.end());
  ports.erase(std::unique(ports.begin(), ports.end()), ports.end());
  return ports;
}

// A change callback that holds the manager weakly: when it still exists, each port is refreshed
// once, in byte order, and `then` runs with the manager and those ports.
template <class Then>
std::function<void(const std::vector<std::string>&)> refreshing_callback(
    const std::shared_ptr<LightingManager>& manager, event::SharedEventBroadcaster broadcaster,
    std::string_view failure, Then then) {
  std::weak_ptr<LightingManager> weak = manager;
  // The broadcaster is captured once and handed both to every refresh and to the step.
  return [weak, broadcaster = std::move(broadcaster), failure, then](const std::vector<std::string>& changed) {
    const auto strong = weak.lock();
    if (!strong) return;
    const auto ports = sorted_unique(changed);
    for (const auto& port : ports) {
      auto refreshed = refresh_device_runtime(*strong, port, broadcaster);
      // A failed refresh is only logged; the remaining ports are still refreshed, and the step
      // still runs.
      if (!refreshed) logging::debug(LOG_TARGET, failure, {{"port", port}, {"err", refreshed.error()}});
    }
    // The step gets the sorted, deduplicated ports, not the raw list the caller passed.
    then(*strong, ports, broadcaster);
  };
}

}  // namespace

void init_lock_change_callback(const std::shared_ptr<LightingManager>& manager,
                               event::SharedEventBroadcaster broadcaster) {
  manager->led_locks->set_on_change(refreshing_callback(
      manager, std::move(broadcaster), "failed to refresh runner state from demand update",
      [](LightingManager& m, const std::vector<std::string>& ports, const event::SharedEventBroadcaster& events) {
        // Starts as an array, so "locks" is present even when no port has a lock.
        nlohmann::json locks = nlohmann::json::array();
        for (const auto& output : m.led_locks->snapshot_for_ports(ports)) locks.push_back(record::to_value(output));
        nlohmann::json payload = nlohmann::json::object();
        payload["affectedPorts"] = ports;
        payload["locks"] = std::move(locks);
        (void)events->emit_event("led-locks-changed", std::move(payload));
      }));
}

void init_edit_preview_change_callback(const std::shared_ptr<LightingManager>& manager,
                                       event::SharedEventBroadcaster broadcaster) {
  // The empty step keeps only the per-port refresh.
  manager->led_edit_preview->set_on_change(
      refreshing_callback(manager, std::move(broadcaster), "failed to refresh runner state from preview update",
                          [](LightingManager&, const std::vector<std::string>&, const event::SharedEventBroadcaster&) {}));
}

}  // namespace manager
