#pragma once

// A device driver written in Lua. The factory opens the candidate's serial port (or its HID
// interface with the companions of the same physical device), builds one interpreter for it, gives
// the script `print`, `host` and `device`, runs the entry file, "on_validate" and "on_init", and
// hands back a LuaController that the render loop drives through "on_tick".
//
// Locks, in this order: the caller's controller lock, the interpreter lock (re-entrant, taken for
// every entry into the state), the Device mutex. No script code and no raising Lua call runs while
// the Device mutex is held.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "catalog/metadata.h"
#include "interface/controller.h"
#include "plugin/host/controller/transport.h"
#include "plugin/runtime/lists.h"
#include "plugin/runtime/lua/binding.h"
#include "plugin/runtime/lua/state.h"
#include "resource/hid/hid.h"
#include "resource/serial/serial_port.h"
#include "util/synchronized.h"

namespace lua_controller {

inline constexpr std::string_view LOG_TARGET = "corvane::plugin::runtime::lua::controller";
inline constexpr std::string_view DEVICE_MUTEX = "Device mutex";
// The most one script read or feature-report request allocates.
inline constexpr std::size_t MAX_TRANSFER = 65536;
inline constexpr std::uint64_t SLEEP_LIMIT_MS = 10000;

using Transport = host::controller::ControllerTransport;

struct DeviceShared {
  std::string plugin_id;
  std::string plugin_name;
  std::string controller_port;
  std::string device_path;
  std::string manufacturer;
  std::string model;
  std::string description;
  std::string serial_id;
  std::vector<std::string> conflicting_processes;
  std::optional<std::string> troubleshooting_url;
  std::vector<interface::OutputPortDefinition> outputs;
  std::vector<interface::ControllerDeviceConfigParam> config_params;
  std::vector<interface::ControllerDeviceInputEvent> input_events;
  std::optional<std::string> image_url;
  Transport transport;
  std::optional<std::int32_t> interface_number;
  std::map<std::string, std::vector<std::uint8_t>> output_colors;  // three bytes per LED
  std::optional<std::uint16_t> vendor_id;
  std::optional<std::uint16_t> product_id;
  interface::DeviceType device_type = interface::DeviceType::Light;
};

using SharedDevice = util::Synchronized<DeviceShared>;

// The script's `device`: the other reference to the record.
struct DeviceHandle {
  static constexpr const char* lua_name = "DeviceHandle";
  static std::span<const lua::Method> lua_methods();
  std::shared_ptr<SharedDevice> shared;
};

class LuaController final : public interface::Controller {
 public:
  LuaController(std::shared_ptr<SharedDevice> shared, lua::State lua, lua::RegistryRef script);
  // "on_shutdown" (its failure ignored), then the record reference and the interpreter go.
  ~LuaController() override;

  std::string controller_port() const override;
  std::string device_path() const override;
  std::string manufacturer() const override;
  std::string model() const override;
  std::string description() const override;
  std::string serial_id() const override;
  std::string controller_id() const override;
  std::string controller_name() const override;
  interface::DeviceType device_type() const override;
  std::optional<std::string> image_url() const override;
  interface::DeviceConflictMetadata conflict_metadata() const override;
  std::vector<interface::OutputPortDefinition> outputs() const override;
  std::expected<void, std::string> update(interface::DeviceFrame frame) override;
  std::vector<interface::ControllerDeviceConfigParam> device_config_params() const override;
  std::expected<void, std::string> update_device_config(std::map<std::string, nlohmann::json> values) override;
  std::vector<interface::ControllerDeviceInputEvent> drain_device_input_events() override;
  std::expected<void, std::string> set_output_leds_count(std::string_view output_id, std::uint64_t count) override;
  std::string plugin_id() const override;

  // The record, for tests that need to reach inside the Device mutex.
  const std::shared_ptr<SharedDevice>& shared() const { return shared_; }

 private:
  template <class R, class F>
  R read(F&& fn, R fallback) const;

  std::shared_ptr<SharedDevice> shared_;
  std::recursive_mutex lua_lock_;
  std::optional<std::chrono::steady_clock::time_point> last_tick_;
  // Declared last: the reference goes before the interpreter closes.
  lua::State lua_;
  lua::RegistryRef script_;
};

// What the factory takes from outside the plug-in.
struct LuaControllerEnv {
  // The HID layer; default the process's hidapi.
  host::controller::HidApiSource hid_api;
  // Pushes the system report given to scripts with "system:info"; default the process's report.
  std::function<std::expected<void, std::string>(lua_State*)> push_system_info;
};

plugin::runtime::ControllerOutcome try_create_lua_controller(const plugin::catalog::ControllerPluginMetadata& plugin,
                                                             const interface::HardwareCandidate& candidate,
                                                             LuaControllerEnv env = {});

// Registers the factory for Lua controller plug-ins.
std::expected<void, std::string> register_controller_runtime();

// The bytes a script hands to `write`: nil none, a number one clamped byte, a string its bytes, a
// table its elements 1..count (default its raw length) clamped, up to the first that is missing or no
// number; count limits strings and tables.
std::expected<std::vector<std::uint8_t>, std::string> lua_value_to_bytes(lua_State* state, int index,
                                                                         std::optional<std::uint64_t> count);

// A script's interface choice: an integer or float names an interface number, a string a path,
// anything else the primary.
std::expected<host::controller::HidSelector, std::string> hid_selector_from_lua(lua_State* state, int index);

}  // namespace lua_controller
