// The raw HID methods of native extensions over the extension's table of open devices. Each
// checks, in order: the permission (the gate), the presence of the table, then
//  - hid_enumerate: the filters, then the lock;
//  - hid_open: vid, pid and serial, then the lock; hid_open_path: the path, then the lock;
//  - hid_read and hid_get_feature_report: the length, the time-out or report id, the lock, the handle;
//  - hid_write and hid_send_feature_report: the lock, the handle, the data;
//  - hid_close: the lock, then the handle.
// The lock is held for the whole operation, including the wait of hid_read.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "extension/native/dispatch/args.h"
#include "extension/native/dispatch/gates.h"
#include "extension/native/host.h"
#include "extension/native/methods/areas.h"
#include "extension/native/methods/handle_tables.h"
#include "extension/operations/hid.h"
#include "util/try.h"

namespace plugin::extension::native::methods {

namespace {

using nlohmann::json;

constexpr std::string_view KIND = "hid";

std::expected<util::Synchronized<HidHandles>*, std::string> hid_table(NativeExtensionHost& host) {
  return table_present(host.tables.hid, KIND);
}

// "len" when it holds a non-negative integer, else "length"; the error names length.
std::expected<std::uint64_t, std::string> length_arg(const json& args) {
  if (const auto len = args::optional_u64_any(args, {"len"})) return *len;
  const auto length = TRY(args::usize_field(args, "length"));
  return static_cast<std::uint64_t>(length);
}

// An integer clamped to the signed 32-bit range; anything else (a fraction, a text, an integer
// beyond the signed 64-bit range, no key) does not wait.
std::int32_t timeout_arg(const json& args) {
  const json* value = args::first_member(args, {"timeout_ms", "timeoutMs"});
  if (value == nullptr) return 0;
  std::int64_t wide = 0;
  if (value->is_number_unsigned()) {
    const auto number = value->get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return 0;
    wide = static_cast<std::int64_t>(number);
  } else if (value->is_number_integer()) {
    wide = value->get<std::int64_t>();
  } else {
    return 0;
  }
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(wide, std::numeric_limits<std::int32_t>::min(),
                                                            std::numeric_limits<std::int32_t>::max()));
}

// A non-negative integer clamped to 255; anything else is report 0.
std::uint8_t report_id_arg(const json& args) {
  const json* value = args::first_member(args, {"report_id", "reportId"});
  if (value == nullptr || !args::is_non_negative_integer(*value)) return 0;
  return static_cast<std::uint8_t>(std::min<std::uint64_t>(value->get<std::uint64_t>(), 255));
}

// "data" when present, else "bytes", by the byte reader.
std::expected<std::vector<std::uint8_t>, std::string> data_arg(const json& args) {
  return args::bytes_from_json(args::first_member(args, {"data", "bytes"}));
}

// "serial" when present, else "serial_number"; only a string counts.
std::optional<std::string> serial_arg(const json& args) {
  const json* value = args::first_member(args, {"serial", "serial_number"});
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

std::expected<std::uint64_t, std::string> handle_arg(const json& args) {
  const auto handle = TRY(args::usize_field(args, "handle"));
  return static_cast<std::uint64_t>(handle);
}

// The handle argument, which must name an open device.
std::expected<std::uint64_t, std::string> open_handle(const HidHandles& devices, const json& args) {
  const auto handle = TRY(handle_arg(args));
  if (!devices.contains(handle)) return std::unexpected(fmt::format("Invalid HID handle {}", handle));
  return handle;
}

MethodResult hid_enumerate(NativeExtensionHost& host, const json& args) {
  auto* table = TRY(hid_table(host));
  const auto vid = args::optional_u16_any(args, "vid", "vendor_id", "vendorId");
  const auto pid = args::optional_u16_any(args, "pid", "product_id", "productId");
  const auto rows = TRY(with_table(*table, KIND, [&](HidHandles& devices) { return devices.enumerate(vid, pid); }));
  return extension_ops::hid_rows(rows, extension_ops::HidRowForm::Native);
}

MethodResult hid_open(NativeExtensionHost& host, const json& args) {
  auto* table = TRY(hid_table(host));
  const auto vid = TRY(args::u16_field_any(args, "vid", "vendor_id", "vendorId"));
  const auto pid = TRY(args::u16_field_any(args, "pid", "product_id", "productId"));
  const auto serial = serial_arg(args);
  const auto handle =
      TRY(with_table(*table, KIND, [&](HidHandles& devices) { return devices.open(vid, pid, serial); }));
  return json{{"handle", handle}};
}

MethodResult hid_open_path(NativeExtensionHost& host, const json& args) {
  auto* table = TRY(hid_table(host));
  const auto path = TRY(args::string_field(args, "path"));
  const auto handle = TRY(with_table(*table, KIND, [&](HidHandles& devices) { return devices.open_path(path); }));
  return json{{"handle", handle}};
}

MethodResult hid_write(NativeExtensionHost& host, const json& args) {
  auto* table = TRY(hid_table(host));
  return with_table(*table, KIND, [&](HidHandles& devices) -> MethodResult {
    const auto handle = TRY(open_handle(devices, args));
    const auto data = TRY(data_arg(args));
    const auto written = TRY(devices.write(handle, data));
    return json{{"written", written}};
  });
}

MethodResult hid_read(NativeExtensionHost& host, const json& args) {
  auto* table = TRY(hid_table(host));
  const auto length = TRY(length_arg(args));
  const auto timeout = timeout_arg(args);
  return with_table(*table, KIND, [&](HidHandles& devices) -> MethodResult {
    const auto handle = TRY(handle_arg(args));
    const auto bytes = TRY(devices.read(handle, length, timeout));
    return args::bytes_response(bytes);
  });
}

MethodResult hid_send_feature_report(NativeExtensionHost& host, const json& args) {
  auto* table = TRY(hid_table(host));
  return with_table(*table, KIND, [&](HidHandles& devices) -> MethodResult {
    const auto handle = TRY(open_handle(devices, args));
    const auto data = TRY(data_arg(args));
    const auto sent = TRY(devices.send_feature_report(handle, data));
    return json{{"written", sent}};
  });
}

MethodResult hid_get_feature_report(NativeExtensionHost& host, const json& args) {
  auto* table = TRY(hid_table(host));
  const auto length = TRY(length_arg(args));
  const auto report_id = report_id_arg(args);
  return with_table(*table, KIND, [&](HidHandles& devices) -> MethodResult {
    const auto handle = TRY(handle_arg(args));
    const auto bytes = TRY(devices.get_feature_report(handle, report_id, length));
    return args::bytes_response(bytes);
  });
}

MethodResult hid_close(NativeExtensionHost& host, const json& args) {
  auto* table = TRY(hid_table(host));
  return with_table(*table, KIND, [&](HidHandles& devices) -> MethodResult {
    const auto handle = TRY(handle_arg(args));
    TRY(devices.close(handle));
    return nullptr;
  });
}

}  // namespace

void add_hid_methods(MethodTable& table) {
  table.add("hid_enumerate", {&gate_hid, &hid_enumerate});
  table.add("hid_open", {&gate_hid, &hid_open});
  table.add("hid_open_path", {&gate_hid, &hid_open_path});
  table.add("hid_write", {&gate_hid, &hid_write});
  table.add("hid_read", {&gate_hid, &hid_read});
  table.add("hid_send_feature_report", {&gate_hid, &hid_send_feature_report});
  table.add("hid_get_feature_report", {&gate_hid, &hid_get_feature_report});
  table.add("hid_close", {&gate_hid, &hid_close});
}

}  // namespace plugin::extension::native::methods
