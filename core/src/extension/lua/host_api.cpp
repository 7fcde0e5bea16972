/*
 * Builds the `ext` table for a Lua extension, fills it with function groups according to the
 * extension's permissions, and finally sets it as a global. The functions reach one shared
 * ExtensionApiContext, built from the thread context, through api_context, which reads the box at
 * upvalue 1. The TCP, HTTP and process tables are handed back in ExtensionRuntimeResources, whose
 * cleanup kills the processes and closes connections, while the HID table is kept in the registry
 * instead. Groups are installed in a fixed order, and the first failure ends injection.
 */
#include "extension/lua/host_api.h"

#include <utility>

#include "catalog/broadcast.h"
#include "extension/lua/groups.h"
#include "extension/lua/plugin_admin.h"
#include "extension/operations/media_state.h"
#include "logging/logging.h"

namespace lua_extension {

namespace {

using plugin::extension::extension_has_permission;

bool granted(const ExtensionApiContext& context, std::string_view permission) {
  return extension_has_permission(context.permissions, permission);
}

void log_dangerous(const ExtensionApiContext& context, std::string_view permission) {
  logging::info(LOG_TARGET, "dangerous plugin permission enabled",
                {{"extension_id", context.plugin_id}, {"permission", permission}});
}

}  // namespace

// Copies the plug-in's id, locales and permissions and the thread's handles. stop_signal is taken
// by address, so the thread context must outlive this API context.
ExtensionApiContext ExtensionApiContext::from_thread_context(ExtensionThreadContext& context) {
  const auto& common = context.plugin.common;
  return ExtensionApiContext{common.id,
                             context.frame_tx,
                             context.lighting,
                             context.broadcaster,
                             context.led_locks,
                             context.shortcuts,
                             context.startup,
                             context.manager,
                             common.locales,
                             context.simple_mode,
                             common.permissions,
                             &context.stop_signal,
                             context.plugin_admin};
}

const ExtensionApiContext& api_context(lua_State* state) noexcept {
  return *lua::to_userdata<ApiContextBox>(state, lua_upvalueindex(1))->context;
}

// Tears down the current tables before taking the other's, and self-assignment does nothing, so
// assigning over a live set stops its processes and closes its connections first.
ExtensionRuntimeResources& ExtensionRuntimeResources::operator=(ExtensionRuntimeResources&& other) noexcept {
  if (this != &other) {
    cleanup();
    processes = std::move(other.processes);
    network = std::move(other.network);
    http = std::move(other.http);
  }
  return *this;
}

void ExtensionRuntimeResources::cleanup() noexcept {
  // The catch keeps cleanup noexcept: an exception thrown during teardown is logged instead of
  // escaping. The results of with_lock are discarded.
  try {
    if (processes) (void)processes->with_lock([](plugin::extension::ProcessHandles& table) { table.kill_all(); });
    if (network) (void)network->with_lock([](plugin::extension::NetworkHandles& table) { table.close_all(); });
    if (http) (void)http->with_lock([](plugin::extension::HttpHandles& table) { table.close_all(); });
  } catch (const std::exception& e) {
    logging::warn(LOG_TARGET, "extension resource cleanup failed", {{"err", e.what()}});
  }
}

std::expected<ExtensionRuntimeResources, std::string> inject_extension_host_api(lua_State* state,
                                                                                ExtensionThreadContext& thread,
                                                                                const InjectOptions& options) {
  const lua::StackGuard guard(state);
  if (!lua_checkstack(state, 8)) return std::unexpected(std::string("stack overflow"));
  // 1. The future `ext`.
  auto make = [](lua_State* inner) noexcept -> int {
    lua_newtable(inner);
    return 1;
  };
  if (auto made = lua::protect(state, 0, 1, make); !made) return std::unexpected(std::move(made.error()));
  const int ext_index = lua_gettop(state);
  // 2. The context every function carries.
  auto context = std::make_shared<const ExtensionApiContext>(ExtensionApiContext::from_thread_context(thread));
  if (auto made = lua::new_userdata<ApiContextBox>(state, ApiContextBox{context}); !made) {
    return std::unexpected(std::move(made.error()));
  }
  const Installer ext(state, ext_index, lua_gettop(state));

  // Whatever fails from here on drops the tables made so far with `resources`.
  ExtensionRuntimeResources resources;
  auto run = [&]() -> std::expected<void, std::string> {
    // 3. Groups 1 to 8.
    if (auto r = register_base(ext, thread, *context); !r) return r;
    if (auto r = register_notifications(ext); !r) return r;
    if (auto r = register_devices(ext); !r) return r;
    if (auto r = register_leds(ext); !r) return r;
    if (auto r = register_catalog(ext); !r) return r;
    // Media functions are installed only with MEDIA_PERMISSION, while the other groups up to
    // scopes are installed for every extension.
    if (granted(*context, extension_ops::MEDIA_PERMISSION)) {
      if (auto r = register_media(ext); !r) return r;
    }
    if (auto r = register_system_state(ext); !r) return r;
    if (auto r = register_scopes(ext); !r) return r;
    // 4.-6. The network table and its groups.
    const bool tcp = granted(*context, "network") || granted(*context, "network:tcp");
    const bool http = granted(*context, "network") || granted(*context, "network:http");
    if (tcp || http) {
      if (auto r = ext.new_table("net"); !r) return r;
      const Installer net = ext.into(-1);
      if (tcp) {
        if (auto r = register_tcp(ext, net, resources.network); !r) return r;
      }
      if (http) {
        if (auto r = register_http(ext, net, resources.http); !r) return r;
      }
      // Pops the net table that new_table left on the stack, which is reached only when both
      // registrations succeeded.
      lua_pop(state, 1);
    }
    // 7. Processes.
    if (granted(*context, "process")) {
      log_dangerous(*context, "process");
      if (auto r = register_processes(ext, resources.processes); !r) return r;
    }
    // 8. Raw HID.
    if (granted(*context, "hardware:hid")) {
      log_dangerous(*context, "hardware:hid");
      if (auto r = register_hid(ext, options); !r) return r;
    }
    // 9. The global.
    lua_pushvalue(state, ext_index);
    auto set_global = [](lua_State* inner) noexcept -> int {
      lua_setglobal(inner, "ext");
      return 0;
    };
    return lua::protect(state, 1, 0, set_global);
  };
  if (auto installed = run(); !installed) return std::unexpected(std::move(installed.error()));
  return resources;
}

}  // namespace lua_extension
