/*
 * Adapts hidapi to the module's Api and Device interfaces. system_api initialises hidapi once and
 * shares a single HidapiApi. Its enumerate and open_path run under a global lock because hidapi
 * keeps their errors in one process-wide slot. Each HidapiDevice owns one open handle and reads
 * errors from that handle. Negative hidapi results become error texts, and hidapi's wide strings
 * are converted to UTF-8 by hand.
 */
#include "resource/hid/hid.h"

#include <hidapi/hidapi.h>

#include <cwchar>
#include <mutex>
#include <string_view>

namespace hid {
namespace {

// hidapi's texts are wide strings; code points that are not Unicode scalar values become U+FFFD.
std::string to_utf8(const wchar_t* text) {
  std::string out;
  if (text == nullptr) return out;
  // Each wchar_t is taken as one code point; for example, 0xE9 becomes the bytes 0xC3 0xA9. A
  // UTF-16 surrogate half becomes U+FFFD rather than being combined with its partner.
  for (; *text != L'\0'; ++text) {
    auto code = static_cast<std::uint32_t>(*text);
    if (code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) code = 0xFFFD;
    if (code < 0x80) {
      out += static_cast<char>(code);
    } else if (code < 0x800) {
      out += static_cast<char>(0xC0 | (code >> 6));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      out += static_cast<char>(0xE0 | (code >> 12));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (code >> 18));
      out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    }
  }
  return out;
}

// hidapi keeps the error of calls without a device in one process-wide slot: those calls and the
// reading of that slot happen under this lock.
std::mutex& global_error_lock() {
  static std::mutex lock;
  return lock;
}

std::string global_error(std::string_view fallback) {
  const wchar_t* text = hid_error(nullptr);
  std::string message = to_utf8(text);
  // An empty text or "Success" means hidapi gave no usable error, so the caller's fallback is
  // returned.
  return message.empty() || message == "Success" ? std::string(fallback) : message;
}

class HidapiDevice final : public Device {
 public:
  explicit HidapiDevice(hid_device* device) : device_(device) {}
  // The handle's life is tied to this object; closing it anywhere else would leave a dangling
  // pointer here.
  ~HidapiDevice() override { hid_close(device_); }

  std::expected<std::size_t, std::string> read(std::span<std::uint8_t> buffer, std::int32_t timeout_ms) override {
    // Any negative timeout is passed as -1, hidapi's blocking wait.
    return result(hid_read_timeout(device_, buffer.data(), buffer.size(), timeout_ms < 0 ? -1 : timeout_ms), "read");
  }
  std::expected<std::size_t, std::string> write(std::span<const std::uint8_t> report) override {
    return result(hid_write(device_, report.data(), report.size()), "write");
  }
  std::expected<std::size_t, std::string> get_feature_report(std::span<std::uint8_t> buffer) override {
    return result(hid_get_feature_report(device_, buffer.data(), buffer.size()), "get feature report");
  }
  std::expected<std::size_t, std::string> send_feature_report(std::span<const std::uint8_t> report) override {
    return result(hid_send_feature_report(device_, report.data(), report.size()), "send feature report");
  }

 private:
  std::expected<std::size_t, std::string> result(int count, std::string_view operation) {
    // A non-negative result is the byte count; a negative one is a failure.
    if (count >= 0) return static_cast<std::size_t>(count);
    std::string message = to_utf8(hid_error(device_));
    // The text comes from this device's handle, not the process-wide slot; without one, a message
    // such as "HID write failed" is used.
    if (message.empty()) message = std::string("HID ") + std::string(operation) + " failed";
    return std::unexpected(std::move(message));
  }

  hid_device* device_;
};

class HidapiApi final : public Api {
 public:
  std::expected<std::vector<DeviceInfo>, std::string> enumerate(std::uint16_t vendor_id,
                                                                std::uint16_t product_id) override {
    std::lock_guard lock(global_error_lock());
    // The lock covers the whole call and the walk of the list.
    hid_device_info* list = hid_enumerate(vendor_id, product_id);
    std::vector<DeviceInfo> devices;
    // hidapi returns a linked list, or null when nothing matches. The list is freed after copying,
    // so no pointer into it escapes.
    for (const hid_device_info* info = list; info != nullptr; info = info->next) {
      DeviceInfo device;
      // A null path becomes an empty text and a null serial stays absent; null manufacturer and
      // product texts become empty through to_utf8.
      device.path = info->path == nullptr ? std::string() : std::string(info->path);
      device.vendor_id = info->vendor_id;
      device.product_id = info->product_id;
      if (info->serial_number != nullptr) device.serial_number = to_utf8(info->serial_number);
      device.manufacturer = to_utf8(info->manufacturer_string);
      device.product = to_utf8(info->product_string);
      device.release_number = info->release_number;
      device.interface_number = info->interface_number;
      device.usage_page = info->usage_page;
      device.usage = info->usage;
      devices.push_back(std::move(device));
    }
    hid_free_enumeration(list);
    // An empty list is not an error: a machine without HID devices enumerates nothing.
    return devices;
  }

  std::expected<std::unique_ptr<Device>, std::string> open_path(const std::string& path) override {
    std::lock_guard lock(global_error_lock());
    hid_device* device = hid_open_path(path.c_str());
    // global_error reads the slot under the same lock, so another thread's call cannot overwrite
    // it first.
    if (device == nullptr) return std::unexpected(global_error("Failed to open HID device " + path));
    return std::make_unique<HidapiDevice>(device);
  }
};

}  // namespace

std::expected<std::shared_ptr<Api>, std::string> system_api() {
  static std::mutex init_lock;
  static std::shared_ptr<Api> api;  // never torn down: devices may be open until the process ends
  // Serialises first use so hid_init is called only while api is null; after a failed init api
  // stays null, and the next call tries again.
  std::lock_guard lock(init_lock);
  if (api) return api;
  {
    std::lock_guard error_lock(global_error_lock());
    if (hid_init() != 0) return std::unexpected(global_error("Failed to initialize hidapi"));
  }
  api = std::make_shared<HidapiApi>();
  return api;
}

}  // namespace hid
