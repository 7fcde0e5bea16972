#pragma once

// The background start-up task: right after the runtime reported readiness it loads the plug-in
// registries, restores linked control, runs the first device discovery and starts the extensions,
// in this order, while the WebSocket API already answers. Every change of the shared start-up
// status is broadcast as "startup-status-changed"; plug-in administration opens once the plug-in
// entry is "complete" or "failed". One summary line is logged when the task ends.
//
// The task is a coroutine on the runtime's I/O executor; its three slow steps run one after
// another on the blocking pool. The status mutex is held only to change or copy the record, never
// while a step runs or an event is sent.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "api/dto/core_config.h"
#include "api/dto/startup_status.h"
#include "event/event_broadcaster.h"
#include "manager/lighting_manager.h"
#include "profile/app_paths.h"
#include "server/state.h"

namespace plugin::extension {
class ExtensionManager;
}

namespace runtime {

enum class StartupTask { Plugins, DeviceDiscovery, Extensions };

// The slow steps of the task. The service uses default_startup_steps; tests stub them.
struct StartupSteps {
  // Loads the registries and their enabled states; an error text fails the plug-in entry.
  std::function<std::expected<void, std::string>()> initialize_plugins;
  // Records the plug-in inventory for analytics.
  std::function<void()> track_plugin_inventory;
  // Restores linked control from stored settings, once the effect catalogue is loaded.
  std::function<void(const api::dto::CoreConfigDto&)> apply_linked_control;
  // The first device discovery; reports its own problems.
  std::function<void()> discover_devices;
  std::function<void()> start_extensions;
};

struct RuntimeInitializationArgs {
  std::filesystem::path shared_config_dir;
  std::filesystem::path profile_config_dir;
  std::shared_ptr<manager::LightingManager> manager;
  event::SharedEventBroadcaster events;
  std::shared_ptr<plugin::extension::ExtensionManager> extension_manager;
  server::SharedStartupStatus startup_status;
  profile::RuntimeProfile runtime_profile = profile::RuntimeProfile::Advanced;
  bool simple = false;
};

// Sets one entry's state and detail under the mutex, then broadcasts a copy of the whole record
// after releasing it; a failed broadcast is ignored.
void update_startup_task_status(const server::SharedStartupStatus& status, event::EventBroadcaster& events,
                                StartupTask task, api::dto::StartupTaskStateInfo state,
                                std::optional<std::string> detail = std::nullopt);

// The blocking plug-in step: the directories, the scan sources, the registries and the stored
// enabled maps.
std::expected<void, std::string> initialize_plugins(const std::filesystem::path& shared_config_dir,
                                                    const std::filesystem::path& profile_config_dir, bool simple);

// The steps the service runs: the plug-in step, the analytics inventory, `apply_linked_control`
// for the restore, discovery::start and the extension manager's start_all.
StartupSteps default_startup_steps(const RuntimeInitializationArgs& args,
                                   std::function<void(const api::dto::CoreConfigDto&)> apply_linked_control);

// Logs "startup summary" with the three states, the device count and the registry sizes.
void log_startup_summary(const server::SharedStartupStatus& status, const manager::LightingManager& manager,
                         profile::RuntimeProfile runtime_profile, std::chrono::steady_clock::duration elapsed);

// Starts the task detached on `io`; its blocking jobs run on `blocking`. Returns at once.
void spawn_runtime_initialization(boost::asio::any_io_executor io, boost::asio::any_io_executor blocking,
                                  RuntimeInitializationArgs args, StartupSteps steps);

}  // namespace runtime
