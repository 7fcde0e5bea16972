/*
 * Builds and drives a Lua controller plug-in for one hardware candidate. try_create_lua_controller
 * checks the match spec, opens the transport, seeds a shared device record from the candidate,
 * prepares an interpreter, installs print, host and device, loads the entry file and runs
 * on_validate and on_init, then wraps the state, the script table and the record in a
 * LuaController. The controller's getters copy fields of the record under its lock, while update,
 * update_device_config and the destructor enter the interpreter under lua_lock_ to call on_tick,
 * on_config and on_shutdown. The script reaches the same record through the device userdata, so
 * both sides see one set of outputs and colours.
 */
#include "plugin/runtime/lua/controller/lua_controller.h"

#include <algorithm>
#include <unordered_map>

#include <fmt/format.h>

#include "logging/logging.h"
#include "plugin/runtime/lua/binding.h"
#include "plugin/runtime/lua/bootstrap.h"
#include "plugin/runtime/lua/system_info/lua_table.h"
#include "plugin/runtime/lua/text.h"
#include "plugin/runtime/lua/value.h"

namespace lua_controller {
namespace {

using plugin::runtime::ControllerDeclined;
using plugin::runtime::ControllerOutcome;

// Joins every argument into one message and logs it at info level; the plug-in id comes from the
// closure's upvalue set by push_with_id, so it works only when called as such a closure.
lua::Outcome print(lua_State* state) noexcept {
  const std::string message = value::stringify_lua_args(state, 1, lua_gettop(state));
  logging::info(LOG_TARGET, "controller plugin lua print", {{"plugin", lua::upvalue_text(state)}, {"msg", message}});
  return lua::results();
}

// Backs host.log; like print it needs the plug-in id as its first upvalue.
lua::Outcome host_log(lua_State* state, lua::Text message) noexcept {
  logging::info(LOG_TARGET, "controller plugin log", {{"plugin", lua::upvalue_text(state)}, {"msg", message.value}});
  return lua::results();
}

// Pushes a closure with the plug-in id as its upvalue.
std::expected<void, std::string> push_with_id(lua_State* state, lua_CFunction function, const std::string& id) {
  // The string is pushed inside a protected call so an allocation failure becomes an error result
  // instead of a Lua panic; the closure then takes it as its single upvalue.
  auto push = [&id](lua_State* inner) noexcept -> int {
    lua_pushlstring(inner, id.data(), id.size());
    return 1;
  };
  if (auto pushed = lua::protect(state, 0, 1, push); !pushed) return pushed;
  return lua::push_closure(state, function, 1);
}

// The globals print, host and device.
std::expected<void, std::string> install_globals(lua_State* state, const plugin::catalog::PluginCommonMetadata& plugin,
                                                 const std::shared_ptr<SharedDevice>& shared, const LuaControllerEnv& env) {
  // The guard restores the stack height on every return, so early error returns leave nothing
  // behind.
  lua::StackGuard guard(state);
  auto new_table = [](lua_State* inner) noexcept -> int {
    lua_newtable(inner);
    return 1;
  };
  if (auto made = lua::protect(state, 0, 1, new_table); !made) return made;
  // Absolute index of the host table, used by set_field after further values have been pushed
  // above it.
  const int host = lua_gettop(state);
  auto set_global = [](const char* name) {
    return [name](lua_State* inner) noexcept -> int {
      lua_setglobal(inner, name);
      return 0;
    };
  };
  // host[name] = the value on top.
  auto set_field = [state, host](const char* name) {
    // Reorders the top to host, value so the protected call receives the table as argument 1 and
    // the value on top; lua_setfield then pops the value into host[name].
    lua_pushvalue(state, host);
    lua_insert(state, -2);
    auto set = [name](lua_State* inner) noexcept -> int {
      lua_setfield(inner, 1, name);
      return 0;
    };
    return lua::protect(state, 2, 0, set);
  };
  // print replaces the standard global with a closure that logs under this plug-in id.
  if (auto made = push_with_id(state, lua::raw_function<&print>(), plugin.id); !made) return made;
  if (auto set = lua::protect(state, 1, 0, set_global("print")); !set) return set;
  if (auto made = push_with_id(state, lua::function<&host_log>(), plugin.id); !made) return made;
  if (auto set = set_field("log"); !set) return set;
  // The system table is added to host only when the plug-in lists this exact permission string; a
  // pusher injected through env takes precedence over the default report.
  if (std::ranges::find(plugin.permissions, "system:info") != plugin.permissions.end()) {
    auto pushed = env.push_system_info ? env.push_system_info(state) : system_info::to_lua_table(state);
    if (!pushed) return pushed;
    if (auto set = set_field("system"); !set) return set;
  }
  // host becomes global only after its fields are set, and from a copy, so the absolute index
  // stays valid until the guard unwinds.
  lua_pushvalue(state, host);
  if (auto set = lua::protect(state, 1, 0, set_global("host")); !set) return set;
  // The userdata holds its own shared_ptr to the record, so the record stays alive for as long as
  // the interpreter keeps device, independent of the controller's reference.
  if (auto made = lua::new_userdata<DeviceHandle>(state, DeviceHandle{shared}); !made) return made;
  return lua::protect(state, 1, 0, set_global("device"));
}

// Pushes the script's callback: true when it is a function, false (nothing pushed) otherwise.
std::expected<bool, std::string> push_callback(lua_State* state, const lua::RegistryRef& script, const char* name) {
  // Room for the script table and the looked-up value.
  if (!lua_checkstack(state, 2)) return std::unexpected(std::string("stack overflow"));
  script.push(state);
  // lua_getfield can run an __index metamethod, hence the protected call; it consumes the script
  // table and leaves only the field, so on true the function alone has been added to the stack.
  auto look_up = [name](lua_State* inner) noexcept -> int {
    lua_getfield(inner, 1, name);
    return 1;
  };
  if (auto found = lua::protect(state, 1, 1, look_up); !found) return std::unexpected(std::move(found.error()));
  // Any non-function value, nil included, counts as no callback.
  if (lua_type(state, -1) == LUA_TFUNCTION) return true;
  lua_pop(state, 1);
  return false;
}

// Calls the function below the top `nargs` values, keeping `nresults` results.
std::expected<void, std::string> call(lua_State* state, int nargs, int nresults) noexcept {
  // lua_call may raise; protect catches that, and it is handed the function plus its nargs
  // arguments, which is why it gets nargs + 1 values.
  auto run = [nargs, nresults](lua_State* inner) noexcept -> int {
    lua_call(inner, nargs, nresults);
    return nresults;
  };
  return lua::protect(state, nargs + 1, nresults, run);
}

// Seeds the record from the plug-in metadata and the candidate; outputs and the other lists start
// empty for the script to fill.
DeviceShared initial_record(const plugin::catalog::PluginCommonMetadata& plugin,
                            const interface::HardwareCandidate& candidate, Transport transport) {
  // Port and path are both the candidate id, and the description falls back to the plug-in name.
  DeviceShared d{.plugin_id = plugin.id,
                 .plugin_name = plugin.name,
                 .controller_port = candidate.id(),
                 .device_path = candidate.id(),
                 .manufacturer = {},
                 .model = {},
                 .description = plugin.description.value_or(plugin.name),
                 .serial_id = {},
                 .conflicting_processes = {},
                 .troubleshooting_url = {},
                 .outputs = {},
                 .config_params = {},
                 .input_events = {},
                 .image_url = {},
                 .transport = std::move(transport),
                 .interface_number = {},
                 .output_colors = {},
                 .vendor_id = {},
                 .product_id = {},
                 .device_type = interface::DeviceType::Light};
  // A serial port gives no serial id and its model falls back to the plug-in name; for HID the
  // model falls back to an empty string and the serial id is filled.
  if (const auto* port = std::get_if<interface::SerialPortCandidate>(&candidate.kind)) {
    d.manufacturer = port->manufacturer.value_or("");
    d.model = port->product.value_or(plugin.name);
    d.interface_number = port->interface_number;
    d.vendor_id = port->vendor_id;
    d.product_id = port->product_id;
  } else {
    // Any kind that is not a serial port is read as a HID device.
    const auto& device = std::get<interface::HidDeviceCandidate>(candidate.kind);
    d.manufacturer = device.manufacturer.value_or("");
    d.model = device.product.value_or("");
    d.serial_id = device.serial_number.value_or("");
    d.interface_number = device.interface_number;
    d.vendor_id = device.vendor_id;
    d.product_id = device.product_id;
  }
  return d;
}

}  // namespace

ControllerOutcome try_create_lua_controller(const plugin::catalog::ControllerPluginMetadata& plugin,
                                            const interface::HardwareCandidate& candidate, LuaControllerEnv env) {
  // A candidate the match spec does not take is declined rather than reported as an error.
  if (!host::controller::protocol_takes_candidate(plugin.match_spec, candidate)) return ControllerDeclined{};
  const auto& common = plugin.common;
  // The transport opens before the interpreter exists; a failure here is returned as an error
  // text.
  auto transport = host::controller::open_controller_transport(plugin.match_spec, candidate, env.hid_api);
  if (!transport) return std::move(transport).error();
  auto shared = std::make_shared<SharedDevice>(std::string(DEVICE_MUTEX),
                                               initial_record(common, candidate, std::move(*transport)));

  auto prepared = bootstrap::prepare_lua_runtime(
      {.plugin_id = common.id, .plugin_dir = common.dir, .log_scope = "plugins", .native_section = nullptr});
  if (!prepared) return std::move(prepared).error();
  // From here the State object owns the interpreter; state is only a borrowed pointer into it.
  lua::State lua = std::move(prepared->state);
  lua_State* state = lua.get();

  // Globals go in before the entry file runs, so top-level script code may already use print, host
  // and device.
  if (auto installed = install_globals(state, common, shared, env); !installed) return std::move(installed).error();
  if (auto loaded = bootstrap::load_plugin_entry(state, common.entry); !loaded) return std::move(loaded).error();
  // Until the controller holds it, the script table is referenced only here; it goes before the
  // state closes on every way out.
  auto script = lua::RegistryRef::take(state);
  if (!script) return std::move(script).error();

  {
    lua::StackGuard guard(state);
    // on_validate is optional; when present it is called with no arguments and one result.
    auto on_validate = push_callback(state, *script, "on_validate");
    if (!on_validate) return std::move(on_validate).error();
    if (*on_validate) {
      // A raising on_validate only declines the candidate, logged at debug level, whereas a
      // raising on_init below is an error.
      if (auto called = call(state, 0, 1); !called) {
        logging::debug(LOG_TARGET, "controller plugin validate failed",
                       {{"plugin", common.id}, {"port", candidate.id()}, {"err", called.error()}});
        return ControllerDeclined{};
      }
      // Only nil or false declines; returning 0, for example, accepts the candidate because 0 is
      // true in Lua.
      if (!lua_toboolean(state, -1)) return ControllerDeclined{};
    }
  }
  {
    lua::StackGuard guard(state);
    auto on_init = push_callback(state, *script, "on_init");
    if (!on_init) return std::move(on_init).error();
    if (*on_init) {
      // on_init is optional; its failure aborts creation with the Lua error text.
      if (auto called = call(state, 0, 0); !called) return std::move(called).error();
    }
  }
  // with_lock yields an error when the record cannot be locked; otherwise at least one output must
  // exist by now, and since initial_record leaves the list empty, the script must have added it.
  auto has_outputs = shared->with_lock([](DeviceShared& d) { return !d.outputs.empty(); });
  if (!has_outputs) return std::move(has_outputs).error();
  if (!*has_outputs) return std::string("Controller plugin did not register any outputs");
  return std::make_unique<LuaController>(std::move(shared), std::move(lua), std::move(*script));
}

// ---- LuaController ------------------------------------------------------------------------------

LuaController::LuaController(std::shared_ptr<SharedDevice> shared, lua::State lua, lua::RegistryRef script)
    : shared_(std::move(shared)), lua_(std::move(lua)), script_(std::move(script)) {}

// Holds the interpreter lock so no update runs during on_shutdown; a missing callback or a failing
// call is ignored.
LuaController::~LuaController() {
  std::lock_guard lock(lua_lock_);
  {
    lua_State* state = lua_.get();
    lua::StackGuard guard(state);
    if (auto on_shutdown = push_callback(state, script_, "on_shutdown"); on_shutdown && *on_shutdown) {
      (void)call(state, 0, 0);
    }
  }
  // The resets run under the lock in this order: the record reference, then the script reference,
  // then the interpreter, so the registry reference is released while its state is still open.
  shared_.reset();
  script_.reset();
  lua_.reset();
}

template <class R, class F>
R LuaController::read(F&& fn, R fallback) const {
  // with_lock gives no value when the record cannot be locked, and then the caller's fallback is
  // returned; for example controller_port gives "unknown".
  auto value = shared_->with_lock([&](DeviceShared& d) -> R { return fn(d); });
  return value ? std::move(*value) : std::move(fallback);
}

std::string LuaController::controller_port() const {
  return read<std::string>([](DeviceShared& d) { return d.controller_port; }, "unknown");
}
std::string LuaController::device_path() const {
  return read<std::string>([](DeviceShared& d) { return d.device_path; }, "unknown");
}
std::string LuaController::manufacturer() const {
  return read<std::string>([](DeviceShared& d) { return d.manufacturer; }, "unknown");
}
std::string LuaController::model() const {
  return read<std::string>([](DeviceShared& d) { return d.model; }, "unknown");
}
std::string LuaController::description() const {
  return read<std::string>([](DeviceShared& d) { return d.description; }, "unknown");
}
std::string LuaController::serial_id() const {
  return read<std::string>([](DeviceShared& d) { return d.serial_id; }, "unknown");
}
std::string LuaController::controller_id() const {
  return read<std::string>([](DeviceShared& d) { return d.plugin_id; }, "core.unknown_controller");
}
std::string LuaController::controller_name() const {
  return read<std::string>([](DeviceShared& d) { return d.plugin_name; }, "Unknown Controller");
}
interface::DeviceType LuaController::device_type() const {
  return read<interface::DeviceType>([](DeviceShared& d) { return d.device_type; }, interface::DeviceType::Light);
}
std::optional<std::string> LuaController::image_url() const {
  return read<std::optional<std::string>>([](DeviceShared& d) { return d.image_url; }, std::nullopt);
}
interface::DeviceConflictMetadata LuaController::conflict_metadata() const {
  return read<interface::DeviceConflictMetadata>(
      [](DeviceShared& d) { return interface::DeviceConflictMetadata{d.conflicting_processes, d.troubleshooting_url}; },
      {});
}
std::vector<interface::OutputPortDefinition> LuaController::outputs() const {
  return read<std::vector<interface::OutputPortDefinition>>([](DeviceShared& d) { return d.outputs; }, {});
}
std::vector<interface::ControllerDeviceConfigParam> LuaController::device_config_params() const {
  return read<std::vector<interface::ControllerDeviceConfigParam>>([](DeviceShared& d) { return d.config_params; }, {});
}
// std::exchange empties the queue under the lock, so each event is returned by one call only; on
// lock failure the result is empty.
std::vector<interface::ControllerDeviceInputEvent> LuaController::drain_device_input_events() {
  return read<std::vector<interface::ControllerDeviceInputEvent>>(
      [](DeviceShared& d) { return std::exchange(d.input_events, {}); }, {});
}
std::string LuaController::plugin_id() const {
  // Fixed at creation; the poisoned fallback is an empty text.
  return read<std::string>([](DeviceShared& d) { return d.plugin_id; }, "");
}

std::expected<void, std::string> LuaController::update(interface::DeviceFrame frame) {
  // Snapshot of each output's id and LED count, copied so the colours can be built without holding
  // the Device mutex.
  auto outputs = shared_->with_lock([](DeviceShared& d) {
    std::vector<std::pair<std::string, std::uint64_t>> sizes;
    sizes.reserve(d.outputs.size());
    for (const auto& output : d.outputs) sizes.emplace_back(output.id, output.leds_count);
    return sizes;
  });
  if (!outputs) return std::unexpected(std::move(outputs.error()));

  std::map<std::string, std::vector<std::uint8_t>> colors;
  try {
    // The later entry of an id given twice counts.
    std::unordered_map<std::string_view, const interface::OutputFrame*> by_id;
    // The views point into frame, which lives for the whole call.
    for (const auto& output_frame : frame.outputs) by_id[output_frame.output_id] = &output_frame;
    for (const auto& [id, count] : *outputs) {
      // Every output gets count * 3 zeroed bytes, so an output missing from the frame stays black;
      // for example 4 LEDs with 2 given colours give 12 bytes whose last 6 are zero, and colours
      // beyond the 4th are ignored. Frame entries for unknown ids are dropped.
      std::vector<std::uint8_t> rgb(count * 3, 0);
      if (auto found = by_id.find(id); found != by_id.end()) {
        const auto& given = found->second->colors;
        const std::size_t n = std::min<std::size_t>(count, given.size());
        for (std::size_t i = 0; i < n; ++i) {
          rgb[i * 3] = given[i].r;
          rgb[i * 3 + 1] = given[i].g;
          rgb[i * 3 + 2] = given[i].b;
        }
      }
      colors[id] = std::move(rgb);
    }
  } catch (const std::bad_alloc&) {
    // A huge LED count can make the allocation fail; both exceptions become an error result
    // instead of leaving the method.
    return std::unexpected(std::string("Not enough memory for the frame's colours"));
  } catch (const std::length_error&) {
    return std::unexpected(std::string("Not enough memory for the frame's colours"));
  }
  // The swap replaces the whole map in one locked step, so the script never sees a half-built
  // frame, and colours of outputs no longer listed disappear.
  auto stored = shared_->with_lock([&](DeviceShared& d) { d.output_colors.swap(colors); });
  if (!stored) return std::unexpected(std::move(stored.error()));

  const auto now = std::chrono::steady_clock::now();
  float dt = 0.0f;
  // The first tick gets dt 0.
  if (last_tick_) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - *last_tick_).count();
    // Whole seconds and the remainder are converted separately to keep float precision; for
    // example 2,500,000,000 ns gives 2 + 0.5 = 2.5.
    dt = static_cast<float>(elapsed / 1'000'000'000) + static_cast<float>(elapsed % 1'000'000'000) / 1e9f;
  }
  last_tick_ = now;

  // The interpreter lock is taken only after the Device mutex was released, which keeps the
  // documented lock order.
  std::lock_guard lock(lua_lock_);
  lua_State* state = lua_.get();
  lua::StackGuard guard(state);
  auto on_tick = push_callback(state, script_, "on_tick");
  if (!on_tick) return std::unexpected(std::move(on_tick.error()));
  // Without on_tick an update succeeds once the colours are stored.
  if (!*on_tick) return {};
  lua_pushnumber(state, static_cast<lua_Number>(dt));
  return call(state, 1, 0);
}

std::expected<void, std::string> LuaController::update_device_config(std::map<std::string, nlohmann::json> values) {
  std::lock_guard lock(lua_lock_);
  lua_State* state = lua_.get();
  lua::StackGuard guard(state);
  auto on_config = push_callback(state, script_, "on_config");
  if (!on_config) return std::unexpected(std::move(on_config.error()));
  // Without on_config the values are dropped and success is returned.
  if (!*on_config) return {};
  auto build = [&values](lua_State* inner) noexcept -> int {
    // The size hint is capped at 2^24 so the cast to int cannot overflow; it only pre-sizes the
    // table.
    lua_createtable(inner, 0, static_cast<int>(std::min<std::size_t>(values.size(), 1 << 24)));
    for (auto it = values.begin(); it != values.end(); ++it) {
      lua_pushlstring(inner, it->first.data(), it->first.size());
      value::push_json(inner, it->second);
      // lua_rawset pops key and value and bypasses metamethods; the table left on top becomes the
      // single argument of on_config.
      lua_rawset(inner, -3);
    }
    return 1;
  };
  if (auto built = lua::protect(state, 0, 1, build); !built) return built;
  return call(state, 1, 0);
}

std::expected<void, std::string> LuaController::set_output_leds_count(std::string_view output_id, std::uint64_t count) {
  return shared_->with_lock([&](DeviceShared& d) -> std::expected<void, std::string> {
    // The check yields the index of the output or an error text that is passed on unchanged; on
    // error nothing changes.
    auto position =
        interface::check_output_leds_count(d.outputs, output_id, count, interface::AllowedCountsWording::ListAllowed);
    if (!position) return std::unexpected(std::move(position.error()));
    d.outputs[*position].leds_count = count;
    return {};
  });
}

// The registered factory always uses a default LuaControllerEnv, meaning the process's hidapi and
// system report.
std::expected<void, std::string> register_controller_runtime() {
  return plugin::runtime::register_controller_runtime(
      {plugin::catalog::PluginRuntime::Lua,
       [](const plugin::catalog::ControllerPluginMetadata& plugin, const interface::HardwareCandidate& candidate) {
         return try_create_lua_controller(plugin, candidate);
       }});
}

}  // namespace lua_controller
