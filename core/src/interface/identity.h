#pragma once

// Device identity and path keys: the stable texts by which a physical device is recognised.
//
// - The device id (build_device_identity) comes from what a controller reports: manufacturer,
//   model, serial. Device configurations are stored and recognised under it.
// - The match key (device_path_match_key) of a HID path is the same for every interface and
//   collection of one physical device, across reconnects.
// - The presence key (controller_presence_key) names one interface and collection of a HID device,
//   or one serial port, so that a scan does not open bound hardware twice.
//
// Paths that are not HID paths of the recognised form keep their own text (trimmed, case kept), and
// all keys compare exactly. Every function here is pure and cannot fail.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace interface {

// What a controller reports about the physical device. Ordered field by field, byte-wise.
struct DeviceIdentity {
  std::string manufacturer;
  std::string model;
  std::string serial_id;  // may be empty
  auto operator<=>(const DeviceIdentity&) const = default;
  bool operator==(const DeviceIdentity&) const = default;
};

// The facts read from one HID device path.
struct HidPathIdentity {
  std::uint16_t vid = 0;
  std::uint16_t pid = 0;
  std::optional<std::uint8_t> interface_number;  // "MI_" and two hex digits
  std::optional<std::uint8_t> collection;        // "COL" and two hex digits
  std::optional<std::string> instance_id;        // ASCII lower case
  bool operator==(const HidPathIdentity&) const = default;

  // "hid:vid=1234:pid=abcd", then ":inst=<instance>" when there is one.
  std::string device_key() const;
  // The device key, then ":mi=00" and ":col=02" for the fields that are present.
  std::string interface_key() const;
};

struct SerialPortCandidate {
  std::string port_name;  // both the candidate's id and its path
  std::optional<std::uint16_t> vendor_id;   // present, with product_id, exactly for USB serial ports
  std::optional<std::uint16_t> product_id;
  std::optional<std::int32_t> interface_number;
  std::optional<std::string> manufacturer;
  std::optional<std::string> product;
  bool operator==(const SerialPortCandidate&) const = default;
};

struct HidDeviceCandidate {
  std::string id;    // the device path as text, bytes that are not valid UTF-8 replaced
  std::string path;  // the device path bytes exactly as the HID layer reports them; opens the device
  std::uint16_t vendor_id = 0;
  std::uint16_t product_id = 0;
  std::optional<std::int32_t> interface_number;
  std::optional<std::string> serial_number;
  std::optional<std::string> manufacturer;
  std::optional<std::string> product;
  bool operator==(const HidDeviceCandidate&) const = default;
};

// One piece of hardware a scan found, offered to the controller plug-ins.
struct HardwareCandidate {
  std::variant<SerialPortCandidate, HidDeviceCandidate> kind;
  bool operator==(const HardwareCandidate&) const = default;

  // The port name of a serial port, the path text of a HID device.
  const std::string& id() const;
  // A serial port's trimmed name (never parsed as a HID path); a HID device's
  // controller_presence_key.
  std::string presence_key() const;
};

// The device id: the three parts normalised and joined with "-".
std::string build_device_identity(std::string_view manufacturer, std::string_view model, std::string_view serial);

// White space trimmed; each run of characters other than ASCII letters and digits made one "_";
// "_" trimmed from both ends; "unknown" when nothing is left. Never empty.
std::string normalize_identity_part(std::string_view part);

// The identity read from a path such as "\\?\HID#VID_1234&PID_ABCD&MI_00&COL02#7&2a3b&0&0001#{...}";
// nothing when the path is not a HID path of that form.
std::optional<HidPathIdentity> parse_hid_path_identity(std::string_view path);

// The `count` hex digits (1 to 4) right after the first occurrence of `prefix` in an upper-cased
// path piece; nothing when the prefix is missing or the digits are not all there.
std::optional<std::uint16_t> parse_hid_hex_component(std::string_view piece, std::string_view prefix,
                                                     std::size_t count);

// The HID device key of the path, else the trimmed path.
std::string device_path_match_key(std::string_view path);

// Whether two paths reach the same physical device: equal match keys, byte for byte.
bool device_paths_match(std::string_view a, std::string_view b);

// The HID interface key of the path, else the trimmed path.
std::string controller_presence_key(std::string_view path);

// The text without Unicode white space (White_Space property) at either end; malformed UTF-8 is
// never white space.
std::string_view trim_white_space(std::string_view text);

}  // namespace interface
