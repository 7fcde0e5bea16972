/*
 * Implements the per-extension HID handle table. create picks the given layer or the process's
 * hidapi layer and proves it with one enumeration. enumerate and open each run a fresh
 * enumeration, and open takes the first matching interface and opens it by its path. Every
 * successful open goes through store, which hands out the next number and keeps the device in
 * devices_. read, write and the feature-report calls first resolve that number through find and
 * fail with "Invalid HID handle" when it is absent, while close erases one entry and destroying
 * the table drops all of them.
 */
#include "extension/handles/hid_handles.h"

#include <algorithm>

#include <fmt/format.h>

#include "util/utf8.h"

namespace plugin::extension {
namespace {

// Text that hidapi reports is kept only when it is valid UTF-8.
bool valid_text(const std::string& text) { return util::utf8_lossy(text) == text; }

}  // namespace

// A null api selects the layer from hid::system_api. Either way a failed enumeration fails
// creation, so a table is only returned over a layer that has enumerated at least once.
std::expected<HidHandles, std::string> HidHandles::create(std::shared_ptr<hid::Api> api) {
  if (!api) {
    auto system = hid::system_api();
    if (!system) return std::unexpected(fmt::format("Failed to initialise HID API: {}", system.error()));
    api = std::move(*system);
  }
  if (auto listed = api->enumerate(); !listed) {
    return std::unexpected(fmt::format("Failed to initialise HID API: {}", listed.error()));
  }
  return HidHandles(std::move(api));
}

std::expected<std::vector<HidDeviceInfo>, std::string> HidHandles::enumerate(std::optional<std::uint16_t> vendor_id,
                                                                             std::optional<std::uint16_t> product_id) {
  // An absent id is passed to the layer as 0. The loop below filters by the ids again, so an
  // absent or 0 id keeps every row, and a given vendor id such as 0x1234 drops any row with
  // another vendor even if the layer returned it.
  auto listed = api_->enumerate(vendor_id.value_or(0), product_id.value_or(0));
  if (!listed) return std::unexpected(fmt::format("Failed to refresh HID device list: {}", listed.error()));
  std::vector<HidDeviceInfo> rows;
  rows.reserve(listed->size());
  for (const auto& d : *listed) {
    if (vendor_id.value_or(0) != 0 && d.vendor_id != *vendor_id) continue;
    if (product_id.value_or(0) != 0 && d.product_id != *product_id) continue;
    // The path is converted lossily and always kept. Serial, manufacturer and product are kept
    // only when they are already valid UTF-8; otherwise they become empty rather than carrying
    // replacement characters.
    rows.push_back({util::utf8_lossy(d.path), d.vendor_id, d.product_id,
                    d.serial_number && valid_text(*d.serial_number) ? *d.serial_number : std::string(),
                    valid_text(d.manufacturer) ? d.manufacturer : std::string(),
                    valid_text(d.product) ? d.product : std::string(), d.interface_number, d.usage,
                    d.usage_page});
  }
  return rows;
}

std::uint64_t HidHandles::store(std::unique_ptr<hid::Device> device) {
  // The first handle is 1 and each open takes the next number. The counter only grows, so a closed
  // number is never handed out again.
  const std::uint64_t handle = next_handle_++;
  devices_.emplace(handle, std::move(device));
  return handle;
}

std::expected<std::uint64_t, std::string> HidHandles::open(std::uint16_t vendor_id, std::uint16_t product_id,
                                                           const std::optional<std::string>& serial) {
  // Every failure of open names the ids as zero-padded lowercase hex, e.g. vendor 0x1234 and
  // product 0xABCD appear as 1234:abcd.
  const auto fail = [&](std::string_view why) {
    return std::unexpected(fmt::format("Failed to open HID device ({:04x}:{:04x}): {}", vendor_id, product_id, why));
  };
  // What hid_open does: the first enumerated interface that matches, opened by its path.
  auto listed = api_->enumerate(vendor_id, product_id);
  if (!listed) return fail(listed.error());
  // The ids are tested again with 0 as a wildcard. When a serial is given it must equal the
  // interface's reported serial, so an interface that reports no serial never matches a requested
  // one.
  const auto match = std::find_if(listed->begin(), listed->end(), [&](const hid::DeviceInfo& d) {
    return (vendor_id == 0 || d.vendor_id == vendor_id) && (product_id == 0 || d.product_id == product_id) &&
           (!serial || d.serial_number == *serial);
  });
  if (match == listed->end()) return fail("Device with requested VID/PID/(SerialNumber) not found");
  auto device = api_->open_path(match->path);
  if (!device) return fail(device.error());
  return store(std::move(*device));
}

std::expected<std::uint64_t, std::string> HidHandles::open_path(const std::string& path) {
  // A path holding a NUL byte is refused before it reaches the layer, and the message gives the
  // first NUL's position, e.g. "abc\0d" reports position 3.
  if (const auto zero = path.find('\0'); zero != std::string::npos) {
    return std::unexpected(fmt::format("Invalid HID path: nul byte found in provided data at position: {}", zero));
  }
  auto device = api_->open_path(path);
  if (!device) return std::unexpected(fmt::format("Failed to open HID device at '{}': {}", path, device.error()));
  return store(std::move(*device));
}

std::expected<hid::Device*, std::string> HidHandles::find(std::uint64_t handle) {
  const auto found = devices_.find(handle);
  if (found == devices_.end()) return std::unexpected(fmt::format("Invalid HID handle {}", handle));
  return found->second.get();
}

std::expected<std::vector<std::uint8_t>, std::string> HidHandles::read(std::uint64_t handle, std::uint64_t length,
                                                                       std::int32_t timeout_ms) {
  auto device = find(handle);
  if (!device) return std::unexpected(std::move(device.error()));
  // The buffer is capped at MAX_HID_TRANSFER, so a request for 100000 bytes allocates 65536. A
  // length of 0 gives an empty buffer.
  std::vector<std::uint8_t> buffer(std::min<std::uint64_t>(length, MAX_HID_TRANSFER), 0);
  // Every negative time-out is passed on as -1.
  auto got = (*device)->read(buffer, timeout_ms < 0 ? -1 : timeout_ms);
  if (!got) return std::unexpected(fmt::format("HID read failed: {}", got.error()));
  // The result is trimmed to the count the device reported, and it never grows past the buffer
  // even when that count is larger.
  buffer.resize(std::min(*got, buffer.size()));
  return buffer;
}

std::expected<std::size_t, std::string> HidHandles::write(std::uint64_t handle, const std::vector<std::uint8_t>& data) {
  auto device = find(handle);
  if (!device) return std::unexpected(std::move(device.error()));
  auto written = (*device)->write(data);
  if (!written) return std::unexpected(fmt::format("HID write failed: {}", written.error()));
  return *written;
}

std::expected<std::vector<std::uint8_t>, std::string> HidHandles::get_feature_report(std::uint64_t handle,
                                                                                     std::uint8_t report_id,
                                                                                     std::uint64_t length) {
  auto device = find(handle);
  if (!device) return std::unexpected(std::move(device.error()));
  std::vector<std::uint8_t> buffer(std::min<std::uint64_t>(length, MAX_HID_TRANSFER), 0);
  // The first byte carries the report id. With a length of 0 the buffer stays empty and no id is
  // written.
  if (!buffer.empty()) buffer[0] = report_id;
  auto got = (*device)->get_feature_report(buffer);
  if (!got) return std::unexpected(fmt::format("HID get_feature_report failed: {}", got.error()));
  buffer.resize(std::min(*got, buffer.size()));
  return buffer;
}

std::expected<std::size_t, std::string> HidHandles::send_feature_report(std::uint64_t handle,
                                                                        const std::vector<std::uint8_t>& data) {
  auto device = find(handle);
  if (!device) return std::unexpected(std::move(device.error()));
  if (auto sent = (*device)->send_feature_report(data); !sent) {
    return std::unexpected(fmt::format("HID send_feature_report failed: {}", sent.error()));
  }
  // Success reports the size of the caller's data, not a count returned by the device.
  return data.size();
}

std::expected<void, std::string> HidHandles::close(std::uint64_t handle) {
  // Closing an unknown or already closed handle fails with the same message that find uses.
  if (devices_.erase(handle) == 0) return std::unexpected(fmt::format("Invalid HID handle {}", handle));
  return {};
}

}  // namespace plugin::extension
