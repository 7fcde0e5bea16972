#pragma once

// A controller plug-in's "match" section: which discovered hardware it is offered. Read once per
// registry load; the parsed MatchSpec is immutable afterwards.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "interface/identity.h"
#include "record/record.h"

namespace plugin::catalog {

// Serial settings a controller factory uses when the spec gives none.
inline constexpr std::uint32_t DEFAULT_SERIAL_BAUD_RATE = 115200;
inline constexpr std::uint64_t DEFAULT_SERIAL_TIMEOUT_MS = 200;

// ---- the section as written ----

struct ManifestMatchRule {
  // Kept raw: a value that cannot be read as an id means "any" (see parse_match_rule).
  std::optional<nlohmann::json> vid;
  std::optional<nlohmann::json> pid;
  std::optional<nlohmann::json> interface_number;
};

struct ManifestMatch {
  std::string protocol;
  std::vector<ManifestMatchRule> rules;
  std::optional<std::uint32_t> baud_rate;
  std::optional<std::uint64_t> timeout_ms;
};

struct ControllerManifest {
  std::optional<ManifestMatch> match;
};

// ---- the parsed rules ----

enum class MatchProtocol : std::uint8_t { Serial, Hid, Usb, Mdns };

// An absent field accepts any value.
struct MatchRule {
  std::optional<std::uint16_t> vid;
  std::optional<std::uint16_t> pid;
  std::optional<std::int32_t> interface_number;
  bool operator==(const MatchRule&) const = default;
};

struct MatchSpec {
  MatchProtocol protocol = MatchProtocol::Serial;
  std::vector<MatchRule> rules;  // manifest order; empty matches every candidate of the protocol's kind
  std::optional<std::uint32_t> baud_rate;  // as written; no default stored
  std::optional<std::uint64_t> timeout_ms;

  // Serial ports for the serial protocol, HID devices (whose interface number falls back to the
  // one in their path) for hid; usb and mdns never match. At least one rule must hold when there
  // are rules. No side effects.
  bool matches_candidate(const interface::HardwareCandidate& candidate) const;

  std::uint32_t serial_baud_rate() const { return baud_rate.value_or(DEFAULT_SERIAL_BAUD_RATE); }
  std::uint64_t serial_timeout_ms() const { return timeout_ms.value_or(DEFAULT_SERIAL_TIMEOUT_MS); }
};

// The match section of a manifest text: "Invalid manifest JSON: <reader's text>", "Controller plugin
// manifest missing 'match' section", or the protocol's error.
std::expected<MatchSpec, std::string> read_controller_match(std::string_view manifest_text);

// Trimmed and ASCII lower-cased: serial, hid, usb or mdns; else "Unsupported controller match
// protocol '<that text>'".
std::expected<MatchProtocol, std::string> parse_match_protocol(std::string_view protocol);

// Never fails: a value that gives nothing leaves its field absent.
MatchRule parse_match_rule(const ManifestMatchRule& rule);

// A "vid" or "pid": an integer 0..65535, or a text in hex ("0x1A86", or any text with a letter
// a-f) or decimal; nothing for anything else.
std::optional<std::uint16_t> parse_json_u16(const nlohmann::json& value);

// An "interface_number": a 32-bit integer, a "0x" hex text up to 2147483647, or a signed decimal
// text; nothing for anything else.
std::optional<std::int32_t> parse_json_interface_number(const nlohmann::json& value);

}  // namespace plugin::catalog

template <>
struct record::Record<plugin::catalog::ManifestMatchRule> {
  using M = plugin::catalog::ManifestMatchRule;
  static constexpr std::string_view name = "ManifestMatchRule";
  static constexpr auto fields = std::tuple{
      field("vid", &M::vid),
      field("pid", &M::pid),
      field("interface_number", &M::interface_number).also_accepts("interfaceNumber", "interface"),
  };
};

template <>
struct record::Record<plugin::catalog::ManifestMatch> {
  using M = plugin::catalog::ManifestMatch;
  static constexpr std::string_view name = "ManifestMatch";
  static constexpr auto fields = std::tuple{
      field("protocol", &M::protocol),
      field("rules", &M::rules).defaulted(),
      field("baud_rate", &M::baud_rate).also_accepts("baudRate"),
      field("timeout_ms", &M::timeout_ms).also_accepts("timeoutMs"),
  };
};

template <>
struct record::Record<plugin::catalog::ControllerManifest> {
  static constexpr std::string_view name = "ControllerManifest";
  static constexpr auto fields = std::tuple{field("match", &plugin::catalog::ControllerManifest::match)};
};
