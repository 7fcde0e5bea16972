/*
 * Runs one Lua extension for its whole life on the calling thread. It prepares an interpreter,
 * injects the host API and evaluates the entry script, keeping the value the script leaves as the
 * callbacks table. It then calls on_start and loops over a frame channel and an event channel,
 * chosen fairly, until a Stop event arrives or the event channel disconnects. Every callback runs
 * through Callbacks, which protects table look-ups and calls, logs failures and keeps the stack
 * balanced, so a failing script never ends the loop. After on_stop, the injected resources are
 * cleaned up, then the guard removes the plugin's devices and LED locks.
 */
#include "extension/lua/thread.h"

#include <utility>
#include <variant>

#include "catalog/broadcast.h"
#include "logging/logging.h"
#include "manager/operations/device_records.h"
#include "manager/removal/removal.h"
#include "plugin/runtime/lists.h"
#include "plugin/runtime/lua/bootstrap.h"
#include "plugin/runtime/lua/state.h"
#include "plugin/runtime/lua/value.h"
#include "telemetry/events.h"
#include "telemetry/telemetry.h"

namespace lua_extension {

namespace {

using plugin::extension::ExtensionEvent;
using plugin::extension::FrameDelivery;

// One extension's interpreter and callbacks table, with the record fields every log carries.
struct Callbacks {
  // All three members are borrowed, so a Callbacks value must not outlive the state, the registry
  // reference or the id it names.
  lua_State* state;
  const lua::RegistryRef& table;
  const std::string& extension_id;

  void log_failure(std::string_view callback, const std::string& error) const {
    logging::warn(LOG_TARGET, "lua callback failed",
                  {{"extension_id", extension_id}, {"callback", callback}, {"err", error}});
  }

  // Pushes the named field of the callbacks table when it holds a function; false (nothing pushed)
  // when it is absent or holds anything else. A failing look-up is logged as the callback's failure.
  bool push(const char* name, std::string_view logged_as) const {
    // If the stack cannot grow, the callback is skipped without a log entry.
    if (!lua_checkstack(state, 3)) return false;
    // The table is the one argument of look_up, which replaces it with a single result.
    // lua_getfield may run an __index metamethod, which is why the look-up is protected.
    table.push(state);
    auto look_up = [name](lua_State* inner) noexcept -> int {
      // A callbacks value that is not a table gives nil, so the callback is treated as absent
      // instead of raising an error.
      if (!lua_istable(inner, 1)) {
        lua_pushnil(inner);
        return 1;
      }
      lua_getfield(inner, 1, name);
      return 1;
    };
    if (auto got = lua::protect(state, 1, 1, look_up); !got) {
      log_failure(logged_as, got.error());
      return false;
    }
    if (lua_isfunction(state, -1)) return true;
    // Pops the non-function so that a false return leaves the stack as it was.
    lua_pop(state, 1);
    return false;
  }

  // Calls the function below its `nargs` arguments; the error text on failure.
  std::expected<void, std::string> call(int nargs) const {
    // No results are kept and there is no message handler; on failure the error object is left on
    // top.
    if (lua_pcall(state, nargs, 0, 0) == LUA_OK) return {};
    // The text is copied out before the error object is popped, keeping the stack balanced.
    std::string error = lua::error_text(state, -1);
    lua_pop(state, 1);
    return std::unexpected(std::move(error));
  }

  void call_plain(const char* name) const {
    if (!push(name, name)) return;
    if (auto called = call(0); !called) log_failure(name, called.error());
  }

  // Converts the payload, then calls the callback with it (and the topic before it, when given).
  void call_json(const char* name, const nlohmann::json& payload, const char* topic = nullptr) const {
    if (!lua_checkstack(state, 4)) return;
    // The payload is pushed first, so a failed conversion leaves nothing to pop.
    if (auto pushed = value::json_value_to_lua(state, payload); !pushed) {
      logging::warn(LOG_TARGET, "failed to convert JSON payload",
                    {{"extension_id", extension_id}, {"callback", name}, {"err", pushed.error()}});
      return;
    }
    if (!push(name, name)) {
      // No callback was found, so only the payload is removed.
      lua_pop(state, 1);
      return;
    }
    int nargs = 1;
    if (topic != nullptr) {
      auto push_topic = [topic](lua_State* inner) noexcept -> int {
        lua_pushstring(inner, topic);
        return 1;
      };
      if (auto pushed = lua::protect(state, 0, 1, push_topic); !pushed) {
        // Pops the function and the payload; lua_pushstring can raise on memory, which is why it
        // runs protected.
        lua_pop(state, 2);
        log_failure(name, pushed.error());
        return;
      }
      nargs = 2;
    }
    // The function goes below its arguments: [payload, fn(, topic)] becomes [fn(, topic), payload].
    lua_rotate(state, -(nargs + 1), -1);
    if (auto called = call(nargs); !called) log_failure(name, called.error());
  }

  void call_frame(const FrameDelivery& delivery) const {
    if (!lua_checkstack(state, 6)) return;
    if (!push("on_device_frame", "on_device_frame")) return;
    const auto& key = delivery.device_key;
    // Pushes the device key and a hash table presized for one entry per frame, capped at 65536
    // entries.
    auto make = [&key, count = delivery.frames.size()](lua_State* inner) noexcept -> int {
      lua_pushlstring(inner, key.data(), key.size());
      lua_createtable(inner, 0, static_cast<int>(std::min<std::size_t>(count, 1 << 16)));
      return 2;
    };
    if (auto made = lua::protect(state, 0, 2, make); !made) {
      // Only the function from push is removed here.
      lua_pop(state, 1);
      logging::warn(LOG_TARGET, "on_device_frame callback failed", {{"extension_id", extension_id}, {"err", made.error()}});
      return;
    }
    for (const auto& frame : delivery.frames) {
      // The copy becomes fill's single argument, so inside fill index 1 is the frames table. Since
      // fill returns nothing, the stack is back to [function, key, table] after every frame.
      lua_pushvalue(state, -1);
      auto fill = [&frame](lua_State* inner) noexcept -> int {
        const auto& colors = frame.colors;
        lua_pushlstring(inner, frame.output_id.data(), frame.output_id.size());
        // Three array slots per colour, capped at 2^30: two colours fill slots 1 to 6 as r1, g1,
        // b1, r2, g2, b2.
        lua_createtable(inner, static_cast<int>(std::min<std::size_t>(colors.size() * 3, 1 << 30)), 0);
        lua_Integer slot = 1;
        for (const auto& color : colors) {
          lua_pushinteger(inner, color.r);
          lua_rawseti(inner, -2, slot++);
          lua_pushinteger(inner, color.g);
          lua_rawseti(inner, -2, slot++);
          lua_pushinteger(inner, color.b);
          lua_rawseti(inner, -2, slot++);
        }
        // Keyed by output id without metamethods, so a later frame with the same output id
        // replaces an earlier one.
        lua_rawset(inner, 1);
        return 0;
      };
      (void)lua::protect(state, 1, 0, fill);  // a part that cannot be built is left out
    }
    // The two arguments are the device key and the frames table.
    if (auto called = call(2); !called) {
      logging::warn(LOG_TARGET, "on_device_frame callback failed", {{"extension_id", extension_id}, {"err", called.error()}});
    }
  }

  void deliver(const ExtensionEvent::HostEvent& event, const std::vector<std::string>& permissions) const {
    const auto row = plugin::extension::extension_broadcast_event(event.name);
    // Event names missing from the broadcast table are dropped.
    if (!row) return;
    // The permission is checked before either delivery, so one missing permission stops both.
    if (!plugin::extension::extension_has_permission(permissions, row->permission)) return;
    if (row->callback) call_json(std::string(*row->callback).c_str(), *event.payload);
    // A row may name both a callback and a topic, in which case the same payload is delivered
    // twice, the second time to on_system_state_changed with the topic first.
    if (row->topic) call_json("on_system_state_changed", *event.payload, std::string(*row->topic).c_str());
  }
};

}  // namespace

void call_lua_frame_callback(lua_State* state, const lua::RegistryRef& callbacks, const std::string& extension_id,
                             const plugin::extension::FrameDelivery& delivery) {
  Callbacks{state, callbacks, extension_id}.call_frame(delivery);
}

void ExtensionCleanupGuard::cleanup() noexcept {
  // The guard is disarmed before any work, so a second call does nothing even if the first one
  // threw.
  if (!armed) return;
  armed = false;
  try {
    std::vector<manager::RemovedDevice> removed;
    if (lighting) removed = manager::remove_devices_by_controller_plugin(*lighting, plugin_id, broadcaster);
    if (led_locks) led_locks->unlock_all_by_owner(plugin_id);
    // Telemetry is sent once per removed device, after the LED locks are released.
    for (const auto& device : removed) {
      telemetry::track("device_disconnected", telemetry::events::device_disconnected_props(device.device_id));
    }
    // The device list is broadcast only when something was actually removed and both lighting and
    // broadcaster exist.
    if (!removed.empty() && lighting && broadcaster) manager::emit_device_list(*lighting, *broadcaster);
  } catch (const std::exception& e) {
    logging::error(LOG_TARGET, "extension cleanup failed", {{"extension_id", plugin_id}, {"err", e.what()}});
  }
}

// The thread entry runs with default inject options.
void run_lua_extension_thread(ExtensionThreadContext context) { run_lua_extension(std::move(context), {}); }

void run_lua_extension(ExtensionThreadContext context, const InjectOptions& options) {
  const std::string id = context.plugin.common.id;
  logging::Span span(logging::Level::Info, LOG_TARGET, "extension.runtime", {{"extension_id", id}});
  const auto& permissions = context.plugin.common.permissions;

  const plugin::catalog::PluginNativeManifest* native_section = nullptr;
  // The native section is passed to the runtime only with the "native" permission; otherwise it
  // stays null.
  if (plugin::extension::extension_has_permission(permissions, "native")) {
    logging::info(LOG_TARGET, "dangerous plugin permission enabled", {{"extension_id", id}, {"permission", "native"}});
    native_section = &context.plugin.native;
  }

  auto prepared = bootstrap::prepare_lua_runtime({id, context.plugin.common.dir, "extensions", native_section});
  if (!prepared) {
    logging::error(LOG_TARGET, "failed to prepare Lua runtime", {{"extension_id", id}, {"err", prepared.error()}});
    return;
  }
  // The state stays owned by prepared, which is destroyed last in this function.
  lua_State* state = prepared->state.get();

  auto injected = inject_extension_host_api(state, context, options);
  if (!injected) {
    logging::error(LOG_TARGET, "failed to inject extension host API", {{"extension_id", id}, {"err", injected.error()}});
    return;
  }
  // Destroyed in reverse order: the callbacks table, the guard, the resources; the state last.
  ExtensionRuntimeResources resources = std::move(*injected);
  ExtensionCleanupGuard guard(id, context.lighting, context.broadcaster, context.led_locks);
  lua::RegistryRef table;

  if (auto loaded = bootstrap::load_plugin_entry(state, context.plugin.common.entry); !loaded) {
    logging::error(LOG_TARGET, "failed to evaluate extension entry script", {{"extension_id", id}, {"err", loaded.error()}});
    return;
  }
  // Moves the value the entry script produced into the registry; a failure is logged as a failed
  // entry evaluation.
  if (auto taken = lua::RegistryRef::take(state); taken) {
    table = std::move(*taken);
  } else {
    logging::error(LOG_TARGET, "failed to evaluate extension entry script", {{"extension_id", id}, {"err", taken.error()}});
    return;
  }

  const Callbacks callbacks{state, table, id};
  // on_start runs before any frame or event is taken from the channels.
  callbacks.call_plain("on_start");

  for (;;) {
    // Variant index 0 holds a frame, index 1 an event; either may be empty.
    auto got = util::channel::select_fair(context.frame_rx, context.event_rx);
    if (got.index() == 0) {
      // The frame channel cannot end while the context holds its sender.
      if (auto& frame = std::get<0>(got)) callbacks.call_frame(*frame);
      continue;
    }
    auto& event = std::get<1>(got);
    if (!event) {
      logging::warn(LOG_TARGET, "extension event channel disconnected", {{"extension_id", id}});
      break;
    }
    // Stop leaves the loop without a callback of its own; on_stop follows below.
    if (std::holds_alternative<ExtensionEvent::Stop>(event->item)) break;
    if (std::holds_alternative<ExtensionEvent::ScanDevices>(event->item)) {
      callbacks.call_plain("on_scan_devices");
    } else if (const auto* page = std::get_if<ExtensionEvent::PageMessage>(&event->item)) {
      callbacks.call_json("on_page_message", page->payload);
    } else if (const auto* host = std::get_if<ExtensionEvent::HostEvent>(&event->item)) {
      callbacks.deliver(*host, permissions);
    }
  }

  // on_stop runs after both Stop and disconnection, and the resources are cleaned up before the
  // guard.
  callbacks.call_plain("on_stop");
  resources.cleanup();
  guard.cleanup();
  logging::info(LOG_TARGET, "extension stopped", {{"extension_id", id}});
}

std::expected<void, std::string> register_extension_runtime() {
  // Registers the thread entry as the runner for plugins whose runtime is Lua.
  return plugin::runtime::register_extension_runtime({plugin::catalog::PluginRuntime::Lua, &run_lua_extension_thread});
}

}  // namespace lua_extension
