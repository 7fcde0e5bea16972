#pragma once

// A machine whose buses the test writes: the serial ports and HID devices a scan will see, or a
// failure of either bus. Changed between scans by the test; read by the scan's thread.

#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "manager/inventory/hardware_candidates.h"

namespace test_support {

class ScriptedEnumerator final : public inventory::HardwareEnumerator {
 public:
  std::expected<std::vector<inventory::SerialPortInfo>, std::string> serial_ports() override {
    std::lock_guard lock(mutex_);
    ++serial_calls_;
    if (serial_error_) return std::unexpected(*serial_error_);
    return serial_;
  }
  std::expected<std::vector<hid::DeviceInfo>, std::string> hid_devices() override {
    std::lock_guard lock(mutex_);
    if (hid_error_) return std::unexpected(*hid_error_);
    return hid_;
  }

  void set_serial(std::vector<inventory::SerialPortInfo> ports) {
    std::lock_guard lock(mutex_);
    serial_ = std::move(ports);
    serial_error_.reset();
  }
  void set_hid(std::vector<hid::DeviceInfo> devices) {
    std::lock_guard lock(mutex_);
    hid_ = std::move(devices);
    hid_error_.reset();
  }
  // The bus fails until its list is set again.
  void fail_serial(std::string error) {
    std::lock_guard lock(mutex_);
    serial_error_ = std::move(error);
  }
  void fail_hid(std::string error) {
    std::lock_guard lock(mutex_);
    hid_error_ = std::move(error);
  }
  int serial_calls() const {
    std::lock_guard lock(mutex_);
    return serial_calls_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<inventory::SerialPortInfo> serial_;
  std::vector<hid::DeviceInfo> hid_;
  std::optional<std::string> serial_error_;
  std::optional<std::string> hid_error_;
  int serial_calls_ = 0;
};

// A serial port that is not USB (a built-in UART, say).
inline inventory::SerialPortInfo plain_port(std::string name) {
  inventory::SerialPortInfo port;
  port.port_name = std::move(name);
  return port;
}

// A USB serial port.
inline inventory::SerialPortInfo usb_port(std::string name, std::uint16_t vid, std::uint16_t pid,
                                          std::optional<std::int32_t> interface_number = 0) {
  return inventory::SerialPortInfo{
      .port_name = std::move(name),
      .kind = inventory::SerialPortInfo::Kind::Usb,
      .vendor_id = vid,
      .product_id = pid,
      .serial_number = "SN-1234",
      .manufacturer = "Maker",
      .product = "LED Strip",
      .interface_number = interface_number,
  };
}

// A HID entry.
inline hid::DeviceInfo hid_device(std::string path, std::uint16_t vid, std::uint16_t pid, int interface_number = -1) {
  hid::DeviceInfo device;
  device.path = std::move(path);
  device.vendor_id = vid;
  device.product_id = pid;
  device.serial_number = "HID-1";
  device.manufacturer = "Maker";
  device.product = "Keyboard";
  device.interface_number = interface_number;
  return device;
}

}  // namespace test_support
