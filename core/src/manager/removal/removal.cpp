/*
 * Takes controller candidates out of the device table in two ways: all candidates made by given
 * plug-ins, or one device an extension registered itself. It also lets an extension resize an
 * output of its own controller. Plug-in removal gathers everything it takes into one PluginRemoval
 * under a single table lock. It then joins the stopped runners and disconnects the taken
 * controllers with the table unlocked, and relocks only to rebind the devices whose active
 * candidate left. The extension paths first prove ownership through owned_extension_candidate.
 */
#include "manager/removal/removal.h"

#include <algorithm>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "logging/logging.h"
#include "manager/devices/binding.h"
#include "manager/runner_lifecycle.h"

namespace manager {

namespace {

constexpr std::string_view LOG_TARGET = "corvane::manager::removal";

// What the first phase of a removal by plug-in took out of the table.
struct PluginRemoval {
  // One entry per device that lost at least one candidate, pushed in table order; the caller sorts
  // it by port.
  std::vector<RemovedDevice> removed;
  std::vector<ControllerCandidate> candidates;  // in the order they left their devices
  std::vector<std::string> rebind_ports;
  // Runners that were asked to stop while the table was locked; they are finished only after the
  // lock is released.
  StoppedRunners stopped;
};

// Moves the runner out, leaving the device without one, and only requests its stop; finishing it
// is left to join so a lock holder never waits on the thread. A device without a runner is left as
// it is.
void take_runner(ManagedDevice& device, StoppedRunners& stopped) {
  if (!device.runner) return;
  DeviceRunner runner = std::move(*std::exchange(device.runner, std::nullopt));
  runner.request_stop();
  stopped.push_back(std::move(runner));
}

void remove_plugin_candidates_locked(DeviceTable& devices, const std::set<std::string, std::less<>>& plugin_ids,
                                     PluginRemoval& removal) {
  // The ports are copied first because the loop below erases devices from the same table it would
  // otherwise be walking.
  std::vector<std::string> ports;
  ports.reserve(devices.size());
  for (const auto& [port, device] : devices) ports.push_back(port);

  for (const auto& port : ports) {
    ManagedDevice& device = devices.at(port);
    // Matching ports are collected before any is extracted, so the candidate map is not changed
    // while it is being iterated.
    std::vector<std::string> matching;
    for (const auto& [controller_port, candidate] : device.candidates) {
      // An empty plug-in id is none, and none never matches.
      if (!candidate.plugin_id.empty() && plugin_ids.contains(candidate.plugin_id)) matching.push_back(controller_port);
    }
    if (matching.empty()) continue;

    // Recorded whether or not the device survives; a device that only loses inactive candidates
    // keeps its runner and is neither erased nor rebound.
    removal.removed.push_back(RemovedDevice{device.port, device.device_id});
    // Checked before extraction, while the active port can still be found among the matching ones.
    const bool active_removed =
        std::find(matching.begin(), matching.end(), device.active_controller_port) != matching.end();
    for (const auto& controller_port : matching) {
      removal.candidates.push_back(std::move(device.candidates.extract(controller_port).mapped()));
    }
    // With no candidate left the whole device goes, its runner stopped first.
    if (device.candidates.empty()) {
      take_runner(device, removal.stopped);
      devices.erase(port);
    } else if (active_removed) {
      take_runner(device, removal.stopped);
      // Until the rebind, the best remaining candidate stands in, so the device never sits in the
      // table without an active candidate.
      device.active_controller_port = resolve_candidate_port(device.candidates, device.preferred_controller_id);
      removal.rebind_ports.push_back(port);
    }
  }
}

// Stable sort then unique on the key, so the first item of each key in the original order
// survives; ports "b", "a", "b" become "a", "b".
template <class T, class Key>
void sort_unique_by(std::vector<T>& items, Key key) {
  std::stable_sort(items.begin(), items.end(), [&](const T& a, const T& b) { return key(a) < key(b); });
  items.erase(std::unique(items.begin(), items.end(), [&](const T& a, const T& b) { return key(a) == key(b); }),
              items.end());
}

// Finishes every runner through stop_inner and empties the list, so the rebind phase can collect
// further runners into the same list.
void join(StoppedRunners& stopped) {
  for (auto& runner : stopped) runner.stop_inner();
  stopped.clear();
}

}  // namespace

std::vector<RemovedDevice> remove_devices_by_controller_plugins(LightingManager& manager,
                                                                const std::vector<std::string>& plugin_ids,
                                                                const event::SharedEventBroadcaster& events) {
  // An empty list returns at once, without taking the table lock.
  if (plugin_ids.empty()) return {};
  const std::set<std::string, std::less<>> ids(plugin_ids.begin(), plugin_ids.end());

  PluginRemoval removal;
  // A failed lock is only logged; the later phases still run on whatever was collected.
  auto taken = manager.devices->with_lock(
      [&](DeviceTable& devices) { remove_plugin_candidates_locked(devices, ids, removal); });
  if (!taken) logging::warn(LOG_TARGET, "failed to remove devices by controller plugin", {{"err", taken.error()}});
  sort_unique_by(removal.removed, [](const RemovedDevice& r) -> const std::string& { return r.port; });
  sort_unique_by(removal.rebind_ports, [](const std::string& port) -> const std::string& { return port; });

  // A render thread lets go of its controller before the controller is disconnected.
  join(removal.stopped);
  // Controllers are disconnected only after their render threads are finished.
  for (const auto& candidate : removal.candidates) disconnect_candidate(candidate);

  // The second hold of the table is taken only when some device lost its active candidate.
  if (!removal.rebind_ports.empty()) {
    (void)manager.devices->with_lock([&](DeviceTable& devices) {
      for (const auto& port : removal.rebind_ports) {
        const auto found = devices.find(port);
        // Another thread may have removed the device while the table was unlocked.
        if (found == devices.end()) continue;
        // The rebind may stop more runners; they land in removal.stopped and are finished after
        // this lock is released.
        auto rebound = rebind_device_config_locked(manager, found->second, events, &removal.stopped);
        if (!rebound) {
          logging::warn(LOG_TARGET, "failed to refresh logical device after batched candidate removal",
                        {{"port", port}, {"err", rebound.error()}});
        }
      }
    });
    join(removal.stopped);
  }
  return std::move(removal.removed);
}

std::vector<RemovedDevice> remove_devices_by_controller_plugin(LightingManager& manager, std::string_view plugin_id,
                                                               const event::SharedEventBroadcaster& events) {
  return remove_devices_by_controller_plugins(manager, {std::string(plugin_id)}, events);
}

namespace {

// The extension's own candidate under the port, or why there is none.
std::expected<const ControllerCandidate*, std::string> owned_extension_candidate(const ManagedDevice& device,
                                                                                  std::string_view controller_port,
                                                                                  std::string_view extension_id) {
  const auto found = device.candidates.find(std::string(controller_port));
  if (found == device.candidates.end()) {
    return std::unexpected(fmt::format("Extension device '{}' not found", controller_port));
  }
  const ControllerCandidate& candidate = found->second;
  if (candidate.origin != CandidateOrigin::Extension) {
    return std::unexpected(fmt::format("Controller '{}' is not an extension device", controller_port));
  }
  // Another extension's device is not this extension's to change.
  if (candidate.plugin_id != extension_id) {
    return std::unexpected(fmt::format("Extension device '{}' not found", controller_port));
  }
  return &candidate;
}

}  // namespace

std::expected<RemovedDevice, std::string> remove_extension_device(LightingManager& manager,
                                                                  std::string_view controller_port,
                                                                  std::string_view extension_id,
                                                                  const event::SharedEventBroadcaster& events) {
  // Built once and used both for a missing port and for a failed removal.
  const std::string not_found = fmt::format("Extension device '{}' not found", controller_port);
  auto checked = manager.devices->with_lock([&](const DeviceTable& devices) -> std::expected<void, std::string> {
    const auto port = find_device_port_by_controller_port_locked(devices, controller_port);
    if (!port) return std::unexpected(not_found);
    auto owned = owned_extension_candidate(devices.at(*port), controller_port, extension_id);
    if (!owned) return std::unexpected(std::move(owned).error());
    return {};
  });
  if (!checked) return std::unexpected(std::move(checked).error());

  // The ownership check above ran under an earlier lock that is already released, so this removal
  // takes its own; its own error is replaced by not_found.
  auto removed = remove_controller_candidate(manager, controller_port, events);
  if (!removed) return std::unexpected(not_found);
  return std::move(*removed);
}

std::expected<std::string, std::string> update_output_ext_by_controller(LightingManager& manager,
                                                                        std::string_view controller_port,
                                                                        std::string_view extension_id,
                                                                        std::string_view output_id,
                                                                        std::uint64_t leds_count,
                                                                        std::optional<interface::MatrixMap> matrix) {
  // The whole update runs under one hold of the table, so the candidate cannot leave between the
  // check and the change.
  auto updated = manager.devices->with_lock([&](DeviceTable& devices) -> std::expected<std::string, std::string> {
    const auto port = find_device_port_by_controller_port_locked(devices, controller_port);
    if (!port) return std::unexpected(std::string("Device not found"));
    const auto device_it = devices.find(*port);
    if (device_it == devices.end()) return std::unexpected(std::string("Device not found"));
    ManagedDevice& device = device_it->second;
    // Checked separately so a port without a candidate gets its own message rather than the
    // ownership error.
    if (!device.candidates.contains(std::string(controller_port))) {
      return std::unexpected(std::string("Controller candidate not found"));
    }
    auto owned = owned_extension_candidate(device, controller_port, extension_id);
    if (!owned) return std::unexpected(std::move(owned).error());
    const ControllerCandidate& candidate = **owned;

    // The controller lock is nested inside the table lock; without a matrix only the LED count
    // changes.
    auto changed = candidate.controller->with_lock(
        [&](std::unique_ptr<interface::Controller>& controller) -> std::expected<void, std::string> {
          if (!matrix) return controller->set_output_leds_count(output_id, leds_count);
          return controller->update_output(output_id, leds_count, matrix);
        });
    if (!changed) return std::unexpected(std::move(changed).error());

    // A change to an inactive candidate reaches its controller only; the stored configuration
    // describes the active one.
    if (candidate.controller_port != device.active_controller_port) return *port;
    auto stored = device.config->with_lock([&](config::DeviceConfig& config) -> std::expected<void, std::string> {
      config::OutputConfig* output = config.output_mut(output_id);
      if (output == nullptr) return std::unexpected(fmt::format("Output '{}' not found", output_id));
      output->leds_count = leds_count;
      // Without a new matrix the stored matrix is kept.
      if (matrix) output->matrix = std::move(matrix);
      // An open preview restores the new count when it ends.
      manager.led_edit_preview->update_session_original(*port, output_id, leds_count);
      return {};
    });
    // A failure here leaves the controller with the new count.
    if (!stored) return std::unexpected(std::move(stored).error());
    return *port;
  });
  return updated;
}

}  // namespace manager
