#pragma once

// Raw HID devices opened by one extension, by handle, over the one HID layer.
//
// The table has no lock of its own: the extension runtime keeps it behind the extension's lock and
// holds that for a whole call, so a read waiting for a report holds up the extension's other HID
// calls. Handles count from 1 in the order of successful opens and are never reused; dropping the
// table closes every device still open.

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "resource/hid/hid.h"

namespace plugin::extension {

// The most bytes one read or feature-report request allocates, whatever length is asked for.
inline constexpr std::size_t MAX_HID_TRANSFER = 65536;

// One enumerated interface as extensions see it.
struct HidDeviceInfo {
  std::string path;          // invalid UTF-8 replaced
  std::uint16_t vid = 0;
  std::uint16_t pid = 0;
  std::string serial;        // empty when none
  std::string manufacturer;
  std::string product;
  std::int32_t interface_number = -1;
  std::uint16_t usage = 0;
  std::uint16_t usage_page = 0;
  bool operator==(const HidDeviceInfo&) const = default;
};

class HidHandles {
 public:
  // A table over `api` (default the process's hidapi), enumerated once to prove the layer works.
  static std::expected<HidHandles, std::string> create(std::shared_ptr<hid::Api> api = nullptr);

  HidHandles(HidHandles&&) noexcept = default;
  HidHandles& operator=(HidHandles&&) noexcept = default;
  ~HidHandles() { close_all(); }

  // A fresh enumeration; an absent or 0 id matches every device.
  std::expected<std::vector<HidDeviceInfo>, std::string> enumerate(std::optional<std::uint16_t> vendor_id,
                                                                   std::optional<std::uint16_t> product_id);
  // The first device with these ids (and this serial, when given).
  std::expected<std::uint64_t, std::string> open(std::uint16_t vendor_id, std::uint16_t product_id,
                                                 const std::optional<std::string>& serial);
  std::expected<std::uint64_t, std::string> open_path(const std::string& path);
  // One input report of at most `length` bytes; a negative time-out waits without limit, 0 polls.
  std::expected<std::vector<std::uint8_t>, std::string> read(std::uint64_t handle, std::uint64_t length,
                                                             std::int32_t timeout_ms);
  std::expected<std::size_t, std::string> write(std::uint64_t handle, const std::vector<std::uint8_t>& data);
  std::expected<std::vector<std::uint8_t>, std::string> get_feature_report(std::uint64_t handle, std::uint8_t report_id,
                                                                           std::uint64_t length);
  std::expected<std::size_t, std::string> send_feature_report(std::uint64_t handle,
                                                              const std::vector<std::uint8_t>& data);
  std::expected<void, std::string> close(std::uint64_t handle);
  // Whether the handle names an open device of this table.
  bool contains(std::uint64_t handle) const { return devices_.contains(handle); }
  // Closes every device; the numbering goes on.
  void close_all() { devices_.clear(); }

 private:
  explicit HidHandles(std::shared_ptr<hid::Api> api) : api_(std::move(api)) {}
  std::expected<hid::Device*, std::string> find(std::uint64_t handle);
  std::uint64_t store(std::unique_ptr<hid::Device> device);

  std::shared_ptr<hid::Api> api_;
  std::map<std::uint64_t, std::unique_ptr<hid::Device>> devices_;
  std::uint64_t next_handle_ = 1;
};

}  // namespace plugin::extension
