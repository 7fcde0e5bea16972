/*
 * Reports hardware candidates that no driver took as one "unknown_device_report" event per
 * distinct key, building the key and properties from either a serial-port or a HID candidate.
 * `report_unknown_candidate` checks the enabled flag and then inserts the key into a process-wide
 * set under its lock. It tracks the event only when that insertion is new.
 * `reset_reported_unknown_devices` empties the set, so every key can be reported again.
 */
#include "telemetry/unknown_candidate.h"

#include <optional>
#include <set>

#include <fmt/format.h>

#include "telemetry/identity.h"
#include "telemetry/telemetry.h"
#include "util/synchronized.h"

namespace telemetry {
namespace {

util::Synchronized<std::set<std::string>>& reported_unknown_devices() {
  // Allocated and never deleted, so the set outlives static destruction.
  static auto* set = new util::Synchronized<std::set<std::string>>("reported unknown devices lock");
  return *set;
}

template <class T>
nlohmann::json or_null(const std::optional<T>& value) {
  return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

// Zero-pads to four lower-case hex digits. For example, 0xA5 becomes "00a5" and 0 becomes "0000".
std::string hex4(std::uint16_t value) { return fmt::format("{:04x}", value); }

nlohmann::json hex_or_null(const std::optional<std::uint16_t>& value) {
  return value ? nlohmann::json(hex4(*value)) : nlohmann::json(nullptr);
}

}  // namespace

void report_unknown_candidate(const interface::HardwareCandidate& candidate, std::string_view reason) {
  if (!is_enabled()) return;
  const std::string key = events::unknown_device_key(candidate);
  const auto inserted =
      reported_unknown_devices().with_lock([&](std::set<std::string>& set) { return set.insert(key).second; });
  // An empty result from `with_lock` is treated like an already present key, so nothing is
  // tracked.
  if (!inserted.value_or(false)) return;
  track("unknown_device_report", events::unknown_device_report_props(candidate, reason));
}

void reset_reported_unknown_devices() {
  (void)reported_unknown_devices().with_lock([](std::set<std::string>& set) { set.clear(); });
}

}  // namespace telemetry

namespace telemetry::events {

std::string unknown_device_key(const interface::HardwareCandidate& candidate) {
  const auto interface_text = [](const std::optional<std::int32_t>& number) {
    return number ? std::to_string(*number) : std::string("-1");
  };
  // Serial candidates may lack vid, pid or interface; these key as "0000" and "-1". A HID
  // candidate with vid 0xA5, pid 1 and no interface keys as "hid:<hash>:00a5:0001:-1".
  if (const auto* serial = std::get_if<interface::SerialPortCandidate>(&candidate.kind)) {
    return fmt::format("serial:{}:{}:{}:{}", identity::hash_device_id(serial->port_name),
                       hex4(serial->vendor_id.value_or(0)), hex4(serial->product_id.value_or(0)),
                       interface_text(serial->interface_number));
  }
  // Any candidate that is not a serial port is read as HID.
  const auto& hid = std::get<interface::HidDeviceCandidate>(candidate.kind);
  return fmt::format("hid:{}:{}:{}:{}", identity::hash_device_id(hid.id), hex4(hid.vendor_id), hex4(hid.product_id),
                     interface_text(hid.interface_number));
}

nlohmann::json unknown_device_report_props(const interface::HardwareCandidate& candidate, std::string_view reason) {
  if (const auto* serial = std::get_if<interface::SerialPortCandidate>(&candidate.kind)) {
    // Unknown serial vid and pid become JSON null here, unlike in the key where they become
    // "0000".
    return {{"transport", "serial"},
            {"reason", reason},
            {"candidate_id_hash", identity::hash_device_id(serial->port_name)},
            {"vid", hex_or_null(serial->vendor_id)},
            {"pid", hex_or_null(serial->product_id)},
            {"interface_number", or_null(serial->interface_number)},
            {"manufacturer_string", or_null(serial->manufacturer)},
            {"product_string", or_null(serial->product)}};
  }
  const auto& hid = std::get<interface::HidDeviceCandidate>(candidate.kind);
  // HID vid and pid are always present, so they are always hex text.
  return {{"transport", "hid"},
          {"reason", reason},
          {"candidate_id_hash", identity::hash_device_id(hid.id)},
          {"vid", hex4(hid.vendor_id)},
          {"pid", hex4(hid.product_id)},
          {"interface_number", or_null(hid.interface_number)},
          {"manufacturer_string", or_null(hid.manufacturer)},
          {"product_string", or_null(hid.product)}};
}

}  // namespace telemetry::events
