#pragma once

// The global table `ext` of a Lua extension: built group by group in a fixed order, each group of
// functions present only when the manifest grants its permission, with the handle tables that the
// extension thread releases when the extension ends.
//
// Every `ext` function is a binding-kit trampoline whose first upvalue is the extension's
// ApiContextBox: the shared services stay alive as long as the interpreter state.

#include <lua.hpp>

#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "extension/extension_manager.h"
#include "extension/handles/hid_handles.h"
#include "extension/handles/http_handles.h"
#include "extension/handles/network_handles.h"
#include "extension/process_handles.h"
#include "plugin/runtime/lua/binding.h"
#include "resource/hid/hid.h"
#include "util/synchronized.h"

namespace lua_extension {

using plugin::extension::ExtensionThreadContext;

// What every `ext` function of one extension carries.
struct ExtensionApiContext {
  std::string plugin_id;
  util::channel::Sender<plugin::extension::FrameDelivery> frame_tx;
  std::shared_ptr<manager::LightingManager> lighting;
  event::SharedEventBroadcaster broadcaster;
  std::shared_ptr<manager::LedLockManager> led_locks;
  std::shared_ptr<shortcut::ShortcutController> shortcuts;
  plugin::extension::SharedStartupStatus startup;
  std::weak_ptr<plugin::extension::ExtensionManager> manager;
  plugin::catalog::LocaleTable locales;
  bool simple_mode = false;
  // The manifest's permissions, as the extension was started with them.
  std::vector<std::string> permissions;
  // The thread's stop signal, which outlives the interpreter; `sleep` ends early on it.
  util::channel::Receiver<std::monostate>* stop_signal = nullptr;
  // The plug-in administration the extension may run (none without one).
  std::shared_ptr<const plugin::extension::PluginAdminAccess> plugin_admin{};

  static ExtensionApiContext from_thread_context(ExtensionThreadContext& context);
};

// The userdata that holds the context for the functions.
struct ApiContextBox {
  static constexpr const char* lua_name = "ExtensionApiContext";
  static std::span<const lua::Method> lua_methods() { return {}; }
  std::shared_ptr<const ExtensionApiContext> context;
};

// The context of the running `ext` function (its first upvalue).
const ExtensionApiContext& api_context(lua_State* state) noexcept;

using SharedProcesses = std::shared_ptr<util::Synchronized<plugin::extension::ProcessHandles>>;
using SharedNetwork = std::shared_ptr<util::Synchronized<plugin::extension::NetworkHandles>>;
using SharedHttp = std::shared_ptr<util::Synchronized<plugin::extension::HttpHandles>>;

// The handle tables that need an explicit release when the extension ends; each present only when
// its group was installed. `cleanup` may run twice: the tables are empty after the first run.
struct ExtensionRuntimeResources {
  SharedProcesses processes;
  SharedNetwork network;
  SharedHttp http;

  ExtensionRuntimeResources() = default;
  ExtensionRuntimeResources(ExtensionRuntimeResources&&) noexcept = default;
  ExtensionRuntimeResources& operator=(ExtensionRuntimeResources&& other) noexcept;
  ExtensionRuntimeResources(const ExtensionRuntimeResources&) = delete;
  ExtensionRuntimeResources& operator=(const ExtensionRuntimeResources&) = delete;
  ~ExtensionRuntimeResources() { cleanup(); }

  // Kills the child processes, closes the TCP connections, then the HTTP requests and streams.
  void cleanup() noexcept;
};

// The userdata that keeps the raw HID table for the HID functions; it goes with the state.
struct HidTableBox {
  static constexpr const char* lua_name = "ExtensionHidHandles";
  static std::span<const lua::Method> lua_methods() { return {}; }
  std::shared_ptr<util::Synchronized<plugin::extension::HidHandles>> handles;
};

// Registry key under which the HID table's userdata is kept.
inline constexpr const char* HID_TABLE_KEY = "corvane.extension.hid";

struct InjectOptions {
  // The HID layer of the raw HID group; none: the process's.
  std::shared_ptr<hid::Api> hid_api;
};

// Builds `ext` for the extension and stores it as the global `ext`. On the first failing group the
// handle tables made so far are released, no global `ext` is set and the error is returned.
std::expected<ExtensionRuntimeResources, std::string> inject_extension_host_api(lua_State* state,
                                                                                ExtensionThreadContext& context,
                                                                                const InjectOptions& options = {});

// The log target of the extension thread and of `ext`'s own records.
inline constexpr std::string_view LOG_TARGET = "corvane::extension::lua";

}  // namespace lua_extension
