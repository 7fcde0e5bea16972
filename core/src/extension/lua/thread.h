#pragma once

// The thread of a Lua extension: its interpreter with the table `ext`, the entry script's table of
// callbacks, the loop over proxy-device frames and extension events, and on the way out the stop
// callback and the release of everything the extension held.

#include <expected>
#include <memory>
#include <string>

#include "extension/lua/host_api.h"

namespace lua_extension {

// What the thread undoes in the rest of the system when it ends: the devices the extension
// registered and the LED locks it owns. Runs once, when asked or when destroyed.
struct ExtensionCleanupGuard {
  std::string plugin_id;
  std::shared_ptr<manager::LightingManager> lighting;
  event::SharedEventBroadcaster broadcaster;
  std::shared_ptr<manager::LedLockManager> led_locks;
  bool armed = true;

  ExtensionCleanupGuard(std::string id, std::shared_ptr<manager::LightingManager> lighting_manager,
                        event::SharedEventBroadcaster events, std::shared_ptr<manager::LedLockManager> locks)
      : plugin_id(std::move(id)),
        lighting(std::move(lighting_manager)),
        broadcaster(std::move(events)),
        led_locks(std::move(locks)) {}
  ExtensionCleanupGuard(const ExtensionCleanupGuard&) = delete;
  ExtensionCleanupGuard& operator=(const ExtensionCleanupGuard&) = delete;
  ~ExtensionCleanupGuard() { cleanup(); }

  // Removes the extension's devices, releases its locks, records "device_disconnected" for each
  // removed device and emits one "devices-changed" when any went. Disarms itself first.
  void cleanup() noexcept;
};

// What the loop does with one frame: builds the frames table (per output id, red, green and blue
// of each LED in order) and calls `on_device_frame` of the callbacks table with the device key and
// it; nothing when the callback is absent, a warning when it fails.
void call_lua_frame_callback(lua_State* state, const lua::RegistryRef& callbacks, const std::string& extension_id,
                             const plugin::extension::FrameDelivery& delivery);

// The thread entry of the Lua runtime, on the extension's own thread.
void run_lua_extension_thread(ExtensionThreadContext context);

// The same with the options of `ext`'s construction (tests give a HID layer of their own).
void run_lua_extension(ExtensionThreadContext context, const InjectOptions& options);

// Registers the thread entry for "lua" in the extension runtime list.
std::expected<void, std::string> register_extension_runtime();

}  // namespace lua_extension
