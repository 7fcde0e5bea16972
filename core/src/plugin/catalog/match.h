#pragma once

// Which discovered hardware a controller plug-in may be offered: the manifest's "match" section,
// parsed once when the plug-in is registered.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "interface/identity.h"

namespace plugin::catalog {

enum class MatchProtocol { Serial, Hid, Usb, Mdns };

// An absent field accepts any value.
struct MatchRule {
  std::optional<std::uint16_t> vid;
  std::optional<std::uint16_t> pid;
  std::optional<std::int32_t> interface_number;
  bool operator==(const MatchRule&) const = default;
};

struct MatchSpec {
  MatchProtocol protocol = MatchProtocol::Serial;
  std::vector<MatchRule> rules;
  std::optional<std::uint32_t> baud_rate;
  std::optional<std::uint64_t> timeout_ms;
  bool operator==(const MatchSpec&) const = default;

  // Serial specs take serial ports, HID specs HID devices (falling back to the interface number
  // of the device path); usb and mdns take nothing. No rules: every candidate of the kind.
  bool matches_candidate(const interface::HardwareCandidate& candidate) const;
};

// What a serial controller opens its port with when the spec does not say.
inline constexpr std::uint32_t DEFAULT_SERIAL_BAUD_RATE = 115200;
inline constexpr std::uint64_t DEFAULT_SERIAL_TIMEOUT_MS = 200;

// The "match" section of a manifest text: "Invalid manifest JSON: ...", "Controller plugin
// manifest missing 'match' section" or the protocol's error.
std::expected<MatchSpec, std::string> read_controller_match(std::string_view manifest_text);
std::expected<MatchProtocol, std::string> parse_match_protocol(std::string_view text);
// A "vid" or "pid": an integer 0..65535, or a decimal or hexadecimal text; anything else is none.
std::optional<std::uint16_t> parse_json_u16(const nlohmann::json& value);
// An "interface_number": a 32-bit integer, a decimal text or a "0x" text; anything else is none.
std::optional<std::int32_t> parse_json_interface_number(const nlohmann::json& value);

}  // namespace plugin::catalog
