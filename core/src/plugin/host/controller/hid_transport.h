#pragma once

// The HID device of a native controller with the other interfaces of the same physical device: the
// candidate's own interface (the primary) and every companion that could be opened when the
// controller was created. Companions are grouped by serial number, or else by the path's group
// key. No lock of its own: it lives in its controller's state and is used under that lock.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "resource/hid/hid.h"

namespace host::controller {

struct HidInterfaceHandle {
  std::string path;
  std::unique_ptr<hid::Device> device;
};

struct HidInterfaceInfo {
  std::string port_key;
  std::optional<std::int32_t> interface_number;
  bool primary = false;
  bool operator==(const HidInterfaceInfo&) const = default;
};

// Names one interface of a transport.
struct HidSelector {
  struct Primary {
    bool operator==(const Primary&) const = default;
  };
  struct InterfaceNumber {
    std::int32_t number = 0;
    bool operator==(const InterfaceNumber&) const = default;
  };
  struct Path {
    std::string path;
    bool operator==(const Path&) const = default;
  };
  std::variant<Primary, InterfaceNumber, Path> value;
  bool operator==(const HidSelector&) const = default;

  // Never fails: anything unreadable selects the primary. An integer (whole JSON number in the
  // signed 64-bit range) picks an interface number by its low 32 bits, a string a path; an object
  // is read through "interface_number", then "port_key".
  static HidSelector from_json(const nlohmann::json* value);
};

struct HidTransport {
  std::string path;
  std::optional<std::int32_t> primary_interface;
  std::unique_ptr<hid::Device> primary;
  std::map<std::int32_t, HidInterfaceHandle> interfaces_by_number;
  std::map<std::string, std::unique_ptr<hid::Device>> interfaces_by_path;

  // The selected open device, or null.
  hid::Device* get_device_mut(const HidSelector& selector);
  // The primary row first, then the companions by number, then by path.
  std::vector<HidInterfaceInfo> list_interfaces() const;
};

// The group key of a path: a HID path identity's device key, else the path trimmed and with ASCII
// letters lower-cased.
std::string normalize_hid_group_key(std::string_view path);

// Builds the transport around the already opened primary device from `devices` (an enumeration of
// this moment). Never fails: a companion that cannot be opened is left out.
HidTransport open_hid_companion_interfaces(hid::Api& api, const std::vector<hid::DeviceInfo>& devices,
                                           std::uint16_t vendor_id, std::uint16_t product_id, const std::string& path,
                                           const std::optional<std::string>& serial,
                                           std::optional<std::int32_t> primary_interface,
                                           std::unique_ptr<hid::Device> primary);

}  // namespace host::controller
