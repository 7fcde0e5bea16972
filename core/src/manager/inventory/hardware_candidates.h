#pragma once

// The hardware a scan looks at: the system's serial ports and HID devices, turned into
// HardwareCandidates and offered to the drivers: first the compiled-in ones, then the enabled
// controller plug-ins. Nothing here takes a lock of the lighting manager; the scans that call it
// hold the scan lock, so two enumerations never overlap.
//
// The buses are read through a HardwareEnumerator, so that tests script what a machine has. The
// system one reads serial ports through libudev and HID devices through hidapi.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "interface/controller.h"
#include "interface/identity.h"
#include "resource/hid/hid.h"

namespace inventory {

// One serial port as the system lists it.
struct SerialPortInfo {
  enum class Kind { Usb, Pci, Bluetooth, Unknown };

  std::string port_name;  // the device node
  Kind kind = Kind::Unknown;
  // USB ports only.
  std::uint16_t vendor_id = 0;
  std::uint16_t product_id = 0;
  std::optional<std::string> serial_number;
  std::optional<std::string> manufacturer;
  std::optional<std::string> product;
  std::optional<std::int32_t> interface_number;
};

// The two buses. Each call is one fresh enumeration; an error text means the bus could not be
// read at all (which is not the same as a bus without devices).
class HardwareEnumerator {
 public:
  virtual ~HardwareEnumerator() = default;
  virtual std::expected<std::vector<SerialPortInfo>, std::string> serial_ports() = 0;
  virtual std::expected<std::vector<hid::DeviceInfo>, std::string> hid_devices() = 0;
};

// The machine's buses: libudev for serial ports, the service's HID layer for HID devices.
std::shared_ptr<HardwareEnumerator> system_hardware_enumerator();

// What one enumeration found, and whether each bus could be read.
struct InventoryEnumeration {
  std::vector<interface::HardwareCandidate> candidates;  // serial ports first, then HID devices
  bool serial_ok = true;
  bool hid_ok = true;
};

// The serial candidate of a port: the USB fields only for a USB port; its serial number is not
// carried.
interface::HardwareCandidate serial_candidate(const SerialPortInfo& port);

// The HID candidate of an entry: the path as text with U+FFFD for bytes that are not UTF-8, texts
// absent when empty or not decodable (the HID layer marks those with U+FFFD), interface number
// absent when negative.
interface::HardwareCandidate hid_candidate(const hid::DeviceInfo& device);

// Every serial port, then every HID entry, in the enumerations' order, nothing filtered. A bus
// that cannot be read adds nothing and is logged ("failed to enumerate serial ports", "failed to
// initialize hidapi"); the other bus still counts.
InventoryEnumeration enumerate_inventory_candidates(HardwareEnumerator& enumerator);

using PresenceSet = std::unordered_set<std::string>;

// The presence keys of the candidates; duplicates collapse.
PresenceSet candidates_to_presence_set(std::span<const interface::HardwareCandidate> candidates);

// A compiled-in driver: given a candidate, a new controller, nullptr when the candidate is not its
// device, or an error text.
struct ControllerMetadata {
  std::string id;
  std::function<std::expected<std::unique_ptr<interface::Controller>, std::string>(
      const interface::HardwareCandidate&)>
      create;
};

// The compiled-in drivers, in order; the service has none, tests add theirs through
// ScopedControllerDrivers.
std::vector<ControllerMetadata> controller_drivers();

// For tests: drivers appended to the compiled-in list while this lives.
class ScopedControllerDrivers {
 public:
  ScopedControllerDrivers() = default;
  ~ScopedControllerDrivers();
  ScopedControllerDrivers(const ScopedControllerDrivers&) = delete;
  ScopedControllerDrivers& operator=(const ScopedControllerDrivers&) = delete;

  ScopedControllerDrivers& add(ControllerMetadata driver);

 private:
  std::vector<std::string> added_;
};

// Offers each candidate whose presence key is not in `skip` to the compiled-in drivers, then to the
// controller plug-ins; at most one controller per candidate, in candidate order. A candidate nobody
// takes is reported to analytics.
std::vector<std::unique_ptr<interface::Controller>> try_create_inventory_controllers(
    std::span<const interface::HardwareCandidate> candidates, const PresenceSet& skip);

// Whether a controller port looks like a serial port: the usual device-node prefixes, or COM and a
// number in any letter case.
bool is_probable_serial_port(std::string_view path);

}  // namespace inventory
