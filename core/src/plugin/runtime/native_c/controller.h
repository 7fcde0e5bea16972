#pragma once

// Native controller plug-ins as running controllers. `try_create_native_c_controller` opens the
// candidate's serial port or HID device, loads the library, lets the plug-in probe and accept the
// device, and reads its identity and outputs; the returned controller forwards every Controller
// operation to the plug-in's controller table.
//
// One lock: the controller state ("Native controller state mutex"), shared by the controller and
// the plug-in's callbacks. The host never holds it while it calls into the plug-in, so the plug-in
// may use every callback from inside any of its functions; `read` and `write` hold it for the
// transfer, which serialises device I/O between the plug-in's threads.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "catalog/metadata.h"
#include "plugin/runtime/lists.h"
#include "resource/hid/hid.h"

namespace native_c {

inline constexpr std::string_view CONTROLLER_LOG_TARGET = "corvane::plugin::native::controller";
inline constexpr std::string_view CONTROLLER_STATE_LOCK = "Native controller state mutex";
// The most a plug-in's HID read or feature-report request allocates.
inline constexpr std::size_t MAX_HID_TRANSFER = 65536;

// Where a native controller finds the services beyond its device.
struct ControllerHostEnv {
  // The HID layer; default the process's hidapi.
  std::function<std::expected<std::shared_ptr<hid::Api>, std::string>()> hid_api;
  // The system report as JSON ("system.info"); default the process's report.
  std::function<std::expected<nlohmann::json, std::string>()> system_info;
};

// The factory of the native-c controller runtime: a controller, a decline, or an error text.
plugin::runtime::ControllerOutcome try_create_native_c_controller(const plugin::catalog::ControllerPluginMetadata& plugin,
                                                                  const interface::HardwareCandidate& candidate);
plugin::runtime::ControllerOutcome try_create_native_c_controller(const plugin::catalog::ControllerPluginMetadata& plugin,
                                                                  const interface::HardwareCandidate& candidate,
                                                                  ControllerHostEnv env);

}  // namespace native_c
