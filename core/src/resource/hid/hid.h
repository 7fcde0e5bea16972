#pragma once

// The one HID layer of the service (hidapi, hidraw back-end): a snapshot enumeration, devices
// opened by path that close themselves, and error texts that belong to the failing call. hidapi is
// initialised once per process and never torn down, so a device may stay open for as long as its
// owner likes. Everything goes through `hid::Api`, so tests hand in a fake (core/tests/kit/fake_hid.h).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace hid {

// One enumerated HID interface.
struct DeviceInfo {
  std::string path;  // the bytes hidapi reports; opens the device
  std::uint16_t vendor_id = 0;
  std::uint16_t product_id = 0;
  std::optional<std::string> serial_number;  // absent when hidapi reports none
  std::string manufacturer;
  std::string product;
  std::uint16_t release_number = 0;
  std::int32_t interface_number = -1;  // negative when unknown
  std::uint16_t usage_page = 0;
  std::uint16_t usage = 0;
  bool operator==(const DeviceInfo&) const = default;
};

// An open device. One user at a time (its owner's lock); error texts are this device's own.
class Device {
 public:
  Device() = default;
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;
  virtual ~Device() = default;

  // One input report of at most buffer.size() bytes; waits up to timeout_ms (0: does not wait,
  // negative: waits without limit).
  // 0 when nothing arrived.
  virtual std::expected<std::size_t, std::string> read(std::span<std::uint8_t> buffer, std::int32_t timeout_ms) = 0;
  // One output report (first byte the report id); the count hidapi reports.
  virtual std::expected<std::size_t, std::string> write(std::span<const std::uint8_t> report) = 0;
  // A feature report into buffer, whose first byte holds the report id; the bytes received.
  virtual std::expected<std::size_t, std::string> get_feature_report(std::span<std::uint8_t> buffer) = 0;
  // A feature report (first byte the report id); the count hidapi reports.
  virtual std::expected<std::size_t, std::string> send_feature_report(std::span<const std::uint8_t> report) = 0;
};

class Api {
 public:
  Api() = default;
  Api(const Api&) = delete;
  Api& operator=(const Api&) = delete;
  virtual ~Api() = default;

  // Every HID interface present now (vendor and product id 0 match any).
  virtual std::expected<std::vector<DeviceInfo>, std::string> enumerate(std::uint16_t vendor_id = 0,
                                                                        std::uint16_t product_id = 0) = 0;
  virtual std::expected<std::unique_ptr<Device>, std::string> open_path(const std::string& path) = 0;
};

// hidapi for this process, initialised by the first call; the error when it cannot start (then
// every later call tries again).
std::expected<std::shared_ptr<Api>, std::string> system_api();

}  // namespace hid
