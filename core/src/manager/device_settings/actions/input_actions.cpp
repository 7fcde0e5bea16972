/*
 * Turns a controller input into a software action and runs it. dispatch_controller_input reads the
 * selected setting value under the device table lock, then calls
 * dispatch_controller_setting_action. That function takes the table lock again to read the power
 * state, changes power, saves the device file and broadcasts the device list.
 * init_controller_input_callback starts a detached worker that passes inputs through this path one
 * at a time.
 */
#include "manager/device_settings/actions/input_actions.h"

#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "logging/logging.h"
#include "manager/device_settings/device_settings.h"
#include "manager/devices/binding.h"
#include "manager/operations/device_records.h"
#include "manager/operations/effect_power.h"

namespace manager {

namespace {

constexpr std::string_view LOG_TARGET = "corvane::manager::device_settings";
constexpr std::string_view POWER_TOGGLE = "device.power.toggle";

}  // namespace

std::expected<void, std::string> dispatch_controller_input(LightingManager& manager,
                                                           const ControllerInputDispatch& dispatch,
                                                           const event::SharedEventBroadcaster& events) {
  const std::string& key = dispatch.event.key;
  auto action = manager.devices->with_lock([&](DeviceTable& table) -> std::expected<std::string, std::string> {
    const auto found = table.find(dispatch.port);
    if (found == table.end()) return std::unexpected(std::string("Device not found"));
    const ManagedDevice& device = found->second;
    // The controller's lock is released once the parameters are read, before the configuration
    // lock is taken.
    auto params = device.active_candidate().controller->with_lock(
        [](std::unique_ptr<interface::Controller>& controller) { return controller->device_config_params(); });
    if (!params) return std::unexpected(std::move(params).error());
    auto value = device.config->with_lock([&](const config::DeviceConfig& config) {
      return device_settings::selected_setting_value(config, *params, key);
    });
    if (!value) return std::unexpected(std::move(value).error());
    // A select may hold a number; only a text value can name an action.
    if (!value->is_string()) {
      return std::unexpected(fmt::format("Device setting '{}' does not select an action", key));
    }
    return value->get<std::string>();
  });
  if (!action) return std::unexpected(std::move(action).error());
  // The table lock is already released here; the action takes it again itself.
  return dispatch_controller_setting_action(manager, dispatch.port, *action, events);
}

std::expected<void, std::string> dispatch_controller_setting_action(LightingManager& manager, std::string_view port,
                                                                    std::string_view action,
                                                                    const event::SharedEventBroadcaster& events) {
  // The comparison is exact, so any other text, including a different letter case, is rejected.
  if (action != POWER_TOGGLE) return std::unexpected(fmt::format("Unknown controller software action '{}'", action));
  auto is_off = manager.devices->with_lock([&](DeviceTable& table) -> std::expected<bool, std::string> {
    const auto found = table.find(std::string(port));
    if (found == table.end()) return std::unexpected(std::string("Device not found"));
    return found->second.config->with_lock(
        [](const config::DeviceConfig& config) { return device_settings::device_power_is_off(config); });
  });
  if (!is_off) return std::unexpected(std::move(is_off).error());
  // The flag passed is the negation of is_off: a device that is fully off passes false, and one
  // with any part on passes true.
  auto powered = set_scope_power_with_options(manager, port, std::nullopt, std::nullopt, !*is_off, events);
  // On failure nothing is saved and no list is emitted.
  if (!powered) return powered;
  save_device_config(manager, port);
  emit_device_list(manager, *events);
  return {};
}

void init_controller_input_callback(const std::shared_ptr<LightingManager>& manager,
                                    event::SharedEventBroadcaster events) {
  auto receiver = manager->take_controller_input_receiver();
  if (!receiver) return;
  std::weak_ptr<LightingManager> weak = manager;
  try {
    // The thread is detached and never joined; it ends only by returning from this loop.
    std::thread([receiver = std::move(*receiver), weak = std::move(weak), events = std::move(events)]() mutable {
      logging::set_thread_name("device-input");
      while (true) {
        auto dispatch = receiver.recv();
        if (!dispatch) return;
        // The manager is locked once per input, so the worker does not keep it alive while it
        // waits in recv.
        const auto strong = weak.lock();
        if (!strong) return;
        auto done = dispatch_controller_input(*strong, *dispatch, events);
        if (!done) logging::debug(LOG_TARGET, "failed to dispatch controller input action", {{"err", done.error()}});
      }
    }).detach();
  } catch (const std::system_error& error) {
    // Inputs then stay unanswered; everything else works.
    logging::error(LOG_TARGET, "failed to spawn thread", {{"err", error.what()}});
  }
}

}  // namespace manager
