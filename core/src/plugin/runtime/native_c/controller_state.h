#pragma once

// The state one native controller shares with its plug-in's callbacks, and the host context the
// plug-in receives as `ctx`. Private to the controller bridge and its JSON calls.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "interface/controller.h"
#include "plugin/host/controller/transport.h"
#include "plugin/runtime/native_c/controller.h"
#include "plugin/runtime/native_c/json_call.h"
#include "plugin/runtime/native_c/library.h"
#include "resource/serial/serial_port.h"
#include "util/synchronized.h"

namespace native_c {

struct NativeControllerInfo {
  std::string plugin_id;
  std::string controller_name;
  std::string controller_port;
  std::string device_path;
  std::string manufacturer;
  std::string model;
  std::string description;
  std::string serial_id;
  std::string controller_id;
  std::optional<std::string> image_url;
  interface::DeviceType device_type = interface::DeviceType::Light;
};

using NativeTransport = host::controller::ControllerTransport;

struct NativeControllerState {
  NativeControllerInfo info;
  std::vector<interface::OutputPortDefinition> outputs;
  std::vector<interface::ControllerDeviceConfigParam> settings;
  std::vector<interface::ControllerDeviceInputEvent> pending_inputs;
  NativeTransport transport;
  // Per output id, the colours of the latest frame (3 bytes per LED). Every update replaces the
  // whole map's content; the buffers are reused while the outputs stay the same.
  std::map<std::string, std::vector<std::uint8_t>> last_colors;
  nlohmann::json settings_values = nlohmann::json::object();
};

using SharedControllerState = std::shared_ptr<util::Synchronized<NativeControllerState>>;

// The ctx of a native controller; heap-allocated, so its address stays put while the instance lives.
struct NativeControllerHost : NativeHostHeader {
  NativeControllerHost(std::string id, std::vector<std::string> permissions, SharedControllerState state,
                       std::function<std::expected<nlohmann::json, std::string>()> system_info)
      : NativeHostHeader(std::move(id), "controllers"),
        permissions(std::move(permissions)),
        state(std::move(state)),
        system_info(std::move(system_info)) {}

  const std::vector<std::string> permissions;
  SharedControllerState state;
  std::function<std::expected<nlohmann::json, std::string>()> system_info;
  library::JsonCallMemo json_memo;
};

// The `call_json` slot of controllers.
std::int32_t controller_call_json(void* ctx, const char* method, std::size_t method_len, const char* args_json,
                                  std::size_t args_len, std::uint8_t* out, std::size_t out_capacity,
                                  std::size_t* out_len) noexcept;

// One method: the reply, or the error text.
std::expected<nlohmann::json, std::string> controller_call_json_inner(NativeControllerHost& host,
                                                                      std::string_view method,
                                                                      const nlohmann::json& args);

}  // namespace native_c
