#pragma once

// Devices that extensions register, seen from the device table: the registration record that the
// proxy controller under a controller port holds, the ports of the devices, the candidates of one
// device, a hand-made delivery of the proxy's black frame, and the record a bare registration
// gets.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "extension/proxy_controller.h"
#include "manager/lighting_manager.h"

namespace test_support {

// The registration record of a device registered with only its controller port, by this plug-in.
inline plugin::extension::ProxyDeviceInfo registration_defaults(const std::string& port, const std::string& plugin_id) {
  plugin::extension::ProxyDeviceInfo info;
  info.controller_port = port;
  info.device_path = port;
  info.controller_id = "extension." + plugin_id;
  info.device_type = interface::DeviceType::Light;
  info.plugin_id = plugin_id;
  return info;
}

// The output a registration without outputs gets; `no_maximum` is how the binding writes "no
// maximum LED count" (the largest number it can carry).
inline plugin::extension::ProxyOutputInfo default_output(std::uint64_t no_maximum) {
  plugin::extension::ProxyOutputInfo output;
  output.id = "default";
  output.name = "default";
  output.output_type = interface::SegmentType::Linear;
  output.max_total_leds = no_maximum;
  return output;
}

// Runs `fn` on the controller under the controller port, under its lock; none when no device has
// such a candidate.
template <class F>
auto with_candidate_controller(manager::LightingManager& m, const std::string& controller_port, F&& fn)
    -> std::optional<decltype(fn(std::declval<interface::Controller&>()))> {
  using Result = decltype(fn(std::declval<interface::Controller&>()));
  interface::SharedController shared;
  (void)m.devices->with_lock([&](manager::DeviceTable& table) {
    for (auto& [port, device] : table) {
      if (auto found = device.candidates.find(controller_port); found != device.candidates.end()) {
        shared = found->second.controller;
      }
    }
  });
  if (!shared) return std::nullopt;
  return shared->with_lock([&](std::unique_ptr<interface::Controller>& controller) -> Result { return fn(*controller); })
      .value();
}

// The registration record of the proxy controller under the controller port; none when there is
// none or it is another kind of controller.
inline std::optional<plugin::extension::ProxyDeviceInfo> registered_device(manager::LightingManager& m,
                                                                           const std::string& controller_port) {
  auto info = with_candidate_controller(m, controller_port, [](interface::Controller& controller) {
    const auto* proxy = dynamic_cast<const plugin::extension::ProxyController*>(&controller);
    return proxy != nullptr ? std::optional(proxy->info()) : std::nullopt;
  });
  return info ? *info : std::nullopt;
}

// The ports of the device table, sorted.
inline std::vector<std::string> device_ports(manager::LightingManager& m) {
  auto ports = m.devices
                   ->with_lock([](manager::DeviceTable& table) {
                     std::vector<std::string> out;
                     for (const auto& [port, device] : table) out.push_back(port);
                     return out;
                   })
                   .value();
  std::sort(ports.begin(), ports.end());
  return ports;
}

// The controller ports of the device at the port, sorted; empty when there is no such device.
inline std::vector<std::string> candidate_ports(manager::LightingManager& m, const std::string& port) {
  auto ports = m.devices
                   ->with_lock([&](manager::DeviceTable& table) {
                     std::vector<std::string> out;
                     if (auto found = table.find(port); found != table.end()) {
                       for (const auto& [controller_port, candidate] : found->second.candidates) {
                         out.push_back(controller_port);
                       }
                     }
                     return out;
                   })
                   .value();
  std::sort(ports.begin(), ports.end());
  return ports;
}

}  // namespace test_support
