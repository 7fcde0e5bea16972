/*
 * Decides whether each device should have a render thread, and starts or stops it to match.
 * ensure_runner_state_for_device removes a finished thread and stops the runner while an unignored
 * process conflict exists. Otherwise it keeps a runner only when a registered demand needs one for
 * the device's config, or when the controller still lists device config params after its settings
 * are applied. Stopping under the device-table lock only requests the stop; threads collected in a
 * StoppedRunners list are joined with stop_inner after that lock is released.
 * restart_active_runners takes every running thread out, joins them all, then re-evaluates those
 * devices.
 */
#include "manager/runner_lifecycle.h"

#include <algorithm>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "logging/logging.h"
#include "manager/runner/device_runner.h"

namespace manager {

namespace {

constexpr std::string_view LOG_TARGET = "corvane::manager::runner";

// Takes the thread out of the record and clears its flag; the caller's list or the reaper joins it.
void drop_runner(ManagedDevice& device, std::string_view port, std::string_view message, std::string_view reason,
                 StoppedRunners* stopped) {
  // With no thread this is a no-op, so callers may call it unconditionally.
  if (!device.runner) return;
  std::optional<DeviceRunner> runner = std::exchange(device.runner, std::nullopt);
  logging::info(LOG_TARGET, message, {{"port", port}, {"reason", reason}});
  // This only signals the thread; callers still hold the device-table lock, so the join through
  // stop_inner happens later from the list.
  runner->request_stop();
  if (stopped != nullptr) stopped->push_back(std::move(*runner));
}

// Gathered under the config lock and used after it is released, so the controller is never locked
// while the config is.
struct Demands {
  bool config = false;
  std::map<std::string, nlohmann::json> settings;
};

bool controller_settings_demand(const ControllerCandidate& active, std::string_view port,
                                std::map<std::string, nlohmann::json> settings) {
  // A failed settings update is only logged; the result depends on whether the controller still
  // reports device config params.
  auto demand = active.controller->with_lock([&](std::unique_ptr<interface::Controller>& controller) {
    auto applied = controller->update_device_config(std::move(settings));
    if (!applied) {
      logging::warn(LOG_TARGET, "failed to apply controller device settings", {{"port", port}, {"err", applied.error()}});
    }
    return !controller->device_config_params().empty();
  });
  // If the controller lock cannot be taken, the result counts as no demand, which can stop the
  // runner.
  if (!demand) {
    logging::warn(LOG_TARGET, "failed to apply controller device settings", {{"port", port}, {"err", demand.error()}});
    return false;
  }
  return *demand;
}

void start_runner(LightingManager& manager, ManagedDevice& device, std::string_view port,
                  const event::SharedEventBroadcaster& events) {
  const ControllerCandidate& active = device.active_candidate();
  (void)device.device_fps->with_lock([](double& rate) { rate = 0.0; });
  device.runner.reset();
  auto started = runner::start_device_runner(runner::RunnerInputs{
      .port = std::string(port),
      .controller_port = device.active_controller_port,
      .started_at = state::Clock::now(),
      .catalog = manager.catalog,
      .previews = manager.led_edit_preview,
      .config = device.config,
      .locks = manager.led_locks,
      .controller = active.controller,
      .transition_skips = device.transition_skips,
      .switch_tx = device.switch_tx,
      .recovery_tx = manager.controller_recovery_tx,
      .input_tx = manager.controller_input_tx,
      .broadcaster = events,
      .frame_rate = device.device_fps,
      .discovery_order = active.discovery_order,
  });
  if (!started) {
    // Left without a thread; the next evaluation tries again.
    logging::error(LOG_TARGET, "failed to spawn thread", {{"port", port}, {"err", started.error()}});
    return;
  }
  device.runner = std::move(*started);
}

}  // namespace

std::expected<void, std::string> ensure_runner_state_for_device(LightingManager& manager, ManagedDevice& device,
                                                                std::string_view port,
                                                                const event::SharedEventBroadcaster& events,
                                                                StoppedRunners* stopped) {
  // A finished thread is removed first, so the demand check below can start a replacement in the
  // same call.
  if (device.runner && !device.runner->is_running()) {
    drop_runner(device, port, "removing stopped device runner", "runner_thread_finished", stopped);
  }
  // A conflict wins over every demand and still reports success.
  if (!device.conflict_processes.empty() && !device.conflict_warning_ignored) {
    drop_runner(device, port, "device runner stopped", "process_conflict", stopped);
    return {};
  }

  // Only the demand check and a copy of the settings run under the config lock; a lock failure is
  // returned as the error.
  auto demands = device.config->with_lock([&](const config::DeviceConfig& config) {
    Demands found;
    found.config = std::any_of(manager.runner_demands.begin(), manager.runner_demands.end(),
                               [&](const auto& demand) { return demand->needs_runner(port, config); });
    found.settings = config.controller_settings;
    return found;
  });
  if (!demands) return std::unexpected(std::move(demands).error());
  // Settings are pushed to the controller on every evaluation, even while a runner is already
  // running.
  const bool settings_demand = controller_settings_demand(device.active_candidate(), port, std::move(demands->settings));

  if (demands->config || settings_demand) {
    // A runner that is already running is left alone; it is not restarted when demands change.
    if (!device.runner) {
      start_runner(manager, device, port, events);
      // start_runner leaves no runner when spawning fails, so success is logged only when one
      // exists.
      if (device.runner) {
        logging::info(LOG_TARGET, "device runner started",
                      {{"port", port}, {"config_demand", demands->config}, {"controller_settings_demand", settings_demand}});
      }
    }
  } else {
    drop_runner(device, port, "device runner stopped", "no_runtime_demand", stopped);
  }
  return {};
}

std::expected<void, std::string> ensure_runner_state_locked(LightingManager& manager, DeviceTable& devices,
                                                            std::string_view port,
                                                            const event::SharedEventBroadcaster& events,
                                                            StoppedRunners* stopped) {
  const auto found = devices.find(std::string(port));
  if (found == devices.end()) return std::unexpected(std::string("Device not found"));
  return ensure_runner_state_for_device(manager, found->second, port, events, stopped);
}

std::expected<void, std::string> refresh_device_runtime(LightingManager& manager, std::string_view port,
                                                        const event::SharedEventBroadcaster& events) {
  StoppedRunners stopped;
  // Stopped runners are collected under the lock and joined after it is released.
  auto result = manager.devices->with_lock(
      [&](DeviceTable& devices) { return ensure_runner_state_locked(manager, devices, port, events, &stopped); });
  for (auto& runner : stopped) runner.stop_inner();
  return result;
}

void restart_active_runners(LightingManager& manager, const event::SharedEventBroadcaster& events) {
  std::vector<std::pair<std::string, DeviceRunner>> taken;
  StoppedRunners stopped;
  (void)manager.devices->with_lock([&](DeviceTable& devices) {
    for (auto& [port, device] : devices) {
      // Runners are moved out under the first lock, so joining them below holds no lock.
      if (device.runner) taken.emplace_back(port, std::move(*std::exchange(device.runner, std::nullopt)));
    }
  });
  if (taken.empty()) return;
  // All threads are asked to stop before any is joined, so they wind down together instead of one
  // after another.
  for (auto& [port, runner] : taken) runner.request_stop();
  for (auto& [port, runner] : taken) runner.stop_inner();
  (void)manager.devices->with_lock([&](DeviceTable& devices) {
    for (const auto& [port, runner] : taken) {
      const auto found = devices.find(port);
      // A device removed while its runner was being stopped is skipped.
      if (found == devices.end()) continue;
      // Only devices that had a runner are re-evaluated; any runner dropped during this pass joins
      // the stopped list and is joined after the lock.
      auto restarted = ensure_runner_state_for_device(manager, found->second, port, events, &stopped);
      if (!restarted) {
        logging::warn(LOG_TARGET, "failed to restart device runner after plugin reload",
                      {{"port", port}, {"err", restarted.error()}});
      }
    }
  });
  for (auto& runner : stopped) runner.stop_inner();
}

}  // namespace manager
