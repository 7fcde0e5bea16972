// The machine's buses. Serial ports come from libudev: every tty device that has a parent device
// (virtual terminals and pseudo-terminals have none). The USB facts are read from the sysfs
// attributes of the USB parents, not from udev properties, so that they are there on systems
// without a udev database too. HID devices come from the service's HID layer. Test set-ups add
// ports of their own after the system's (extra_serial_ports.h).

#include <libudev.h>

#include <charconv>
#include <memory>
#include <string>

#include "manager/inventory/extra_serial_ports.h"
#include "manager/inventory/hardware_candidates.h"

namespace inventory {

namespace {

struct UdevDeleter {
  void operator()(udev* u) const { udev_unref(u); }
  void operator()(udev_enumerate* e) const { udev_enumerate_unref(e); }
  void operator()(udev_device* d) const { udev_device_unref(d); }
};
template <class T>
using UdevPtr = std::unique_ptr<T, UdevDeleter>;

std::optional<std::string> attribute(udev_device* device, const char* name) {
  const char* value = udev_device_get_sysattr_value(device, name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

template <class T>
std::optional<T> hex_attribute(udev_device* device, const char* name) {
  const auto text = attribute(device, name);
  if (!text) return std::nullopt;
  T value{};
  const auto* end = text->data() + text->size();
  const auto [ptr, ec] = std::from_chars(text->data(), end, value, 16);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

// Fills the USB fields when the port hangs below a USB device with readable ids.
void read_usb_parent(udev_device* tty, SerialPortInfo& port) {
  // Parents are owned by their child; they are not unreferenced here.
  udev_device* usb = udev_device_get_parent_with_subsystem_devtype(tty, "usb", "usb_device");
  if (usb == nullptr) return;
  const auto vendor = hex_attribute<std::uint16_t>(usb, "idVendor");
  const auto product = hex_attribute<std::uint16_t>(usb, "idProduct");
  if (!vendor || !product) return;
  port.kind = SerialPortInfo::Kind::Usb;
  port.vendor_id = *vendor;
  port.product_id = *product;
  port.serial_number = attribute(usb, "serial");
  port.manufacturer = attribute(usb, "manufacturer");
  port.product = attribute(usb, "product");
  if (udev_device* interface = udev_device_get_parent_with_subsystem_devtype(tty, "usb", "usb_interface")) {
    if (const auto number = hex_attribute<std::uint8_t>(interface, "bInterfaceNumber")) port.interface_number = *number;
  }
}

SerialPortInfo::Kind parent_kind(udev_device* parent) {
  const char* subsystem = udev_device_get_subsystem(parent);
  const std::string_view name = subsystem != nullptr ? subsystem : "";
  if (name == "pci") return SerialPortInfo::Kind::Pci;
  if (name == "bluetooth") return SerialPortInfo::Kind::Bluetooth;
  return SerialPortInfo::Kind::Unknown;
}

class SystemHardwareEnumerator final : public HardwareEnumerator {
 public:
  std::expected<std::vector<SerialPortInfo>, std::string> serial_ports() override {
    UdevPtr<udev> context(udev_new());
    if (!context) return std::unexpected(std::string("udev_new failed"));
    UdevPtr<udev_enumerate> enumeration(udev_enumerate_new(context.get()));
    if (!enumeration) return std::unexpected(std::string("udev_enumerate_new failed"));
    if (udev_enumerate_add_match_subsystem(enumeration.get(), "tty") < 0 ||
        udev_enumerate_scan_devices(enumeration.get()) < 0) {
      return std::unexpected(std::string("failed to scan tty devices"));
    }
    std::vector<SerialPortInfo> ports;
    for (udev_list_entry* entry = udev_enumerate_get_list_entry(enumeration.get()); entry != nullptr;
         entry = udev_list_entry_get_next(entry)) {
      UdevPtr<udev_device> device(udev_device_new_from_syspath(context.get(), udev_list_entry_get_name(entry)));
      if (!device) continue;
      udev_device* parent = udev_device_get_parent(device.get());
      const char* node = udev_device_get_devnode(device.get());
      if (parent == nullptr || node == nullptr) continue;
      SerialPortInfo port;
      port.port_name = node;
      port.kind = parent_kind(parent);
      read_usb_parent(device.get(), port);
      ports.push_back(std::move(port));
    }
    for (auto& extra : extra_serial_ports_from_env()) ports.push_back(std::move(extra));
    return ports;
  }

  std::expected<std::vector<hid::DeviceInfo>, std::string> hid_devices() override {
    auto api = hid::system_api();
    if (!api) return std::unexpected(std::move(api).error());
    return (*api)->enumerate(0, 0);
  }
};

}  // namespace

std::shared_ptr<HardwareEnumerator> system_hardware_enumerator() {
  return std::make_shared<SystemHardwareEnumerator>();
}

}  // namespace inventory
