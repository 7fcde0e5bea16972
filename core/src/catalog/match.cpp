/*
 * Turns a controller manifest's match section into a MatchSpec and tests discovered hardware
 * against it. read_controller_match reads the section and checks the protocol. It then converts
 * each raw rule through parse_match_rule, whose id readers accept JSON integers or hex and decimal
 * texts and drop anything else. matches_candidate takes the vendor, product and interface facts of
 * a serial port or HID device, as the protocol selects. It accepts the device when any rule holds.
 */
#include "catalog/match.h"

#include <fmt/format.h>

#include "catalog/text.h"

namespace plugin::catalog {

namespace {

// Digits of `radix` after an optional "+", at most `max`; nothing for anything else.
std::optional<std::uint64_t> parse_unsigned(std::string_view text, unsigned radix, std::uint64_t max) {
  // One leading "+" is allowed. A lone "+" leaves an empty text and gives nothing.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    // Hex letters are read for every radix and then refused when too large, so "1a" in radix 10
    // gives nothing.
    if (digit >= radix) return std::nullopt;
    value = value * radix + digit;
    // Checking after each digit keeps the value at most max before the next multiply, so with max
    // at most 2147483647 the product stays far inside 64 bits.
    if (value > max) return std::nullopt;
  }
  return value;
}

bool has_hex_prefix(std::string_view text) { return text.starts_with("0x") || text.starts_with("0X"); }

bool has_hex_letter(std::string_view text) {
  return text.find_first_of("abcdefABCDEF") != std::string_view::npos;
}

}  // namespace

std::optional<std::uint16_t> parse_json_u16(const nlohmann::json& value) {
  if (value.is_number_unsigned() || value.is_number_integer()) {
    // The library may hold a non-negative integer as signed. A negative one is refused before it
    // is read as unsigned.
    if (value.is_number_integer() && value.get<std::int64_t>() < 0) return std::nullopt;
    const auto number = value.get<std::uint64_t>();
    if (number > 0xFFFF) return std::nullopt;
    return static_cast<std::uint16_t>(number);
  }
  if (!value.is_string()) return std::nullopt;
  const std::string_view text = interface::trim_white_space(value.get_ref<const std::string&>());
  if (text.empty()) return std::nullopt;
  std::optional<std::uint64_t> number;
  if (has_hex_prefix(text)) {
    number = parse_unsigned(text.substr(2), 16, 0xFFFF);
  } else if (has_hex_letter(text)) {
    number = parse_unsigned(text, 16, 0xFFFF);
  } else {
    number = parse_unsigned(text, 10, 0xFFFF);
  }
  if (!number) return std::nullopt;
  return static_cast<std::uint16_t>(*number);
}

std::optional<std::int32_t> parse_json_interface_number(const nlohmann::json& value) {
  constexpr std::int64_t min = INT32_MIN;
  constexpr std::int64_t max = INT32_MAX;
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(max)) return std::nullopt;
    return static_cast<std::int32_t>(number);
  }
  if (value.is_number_integer()) {
    const auto number = value.get<std::int64_t>();
    if (number < min || number > max) return std::nullopt;
    return static_cast<std::int32_t>(number);
  }
  if (!value.is_string()) return std::nullopt;
  std::string_view text = interface::trim_white_space(value.get_ref<const std::string&>());
  if (text.empty()) return std::nullopt;
  if (has_hex_prefix(text)) {
    // The hex form has no sign and its limit is INT32_MAX, so "0x80000000" gives nothing.
    auto number = parse_unsigned(text.substr(2), 16, static_cast<std::uint64_t>(max));
    if (!number) return std::nullopt;
    return static_cast<std::int32_t>(*number);
  }
  const bool negative = text.starts_with('-');
  if (negative) text.remove_prefix(1);
  // Refuses "-+5", while "+5" still reads as 5 through parse_unsigned.
  if (negative && text.starts_with('+')) return std::nullopt;
  // The negative limit is 2147483648, so "-2147483648" reads as that magnitude and negates to
  // INT32_MIN in 64 bits before narrowing.
  auto magnitude = parse_unsigned(text, 10, negative ? static_cast<std::uint64_t>(-min) : static_cast<std::uint64_t>(max));
  if (!magnitude) return std::nullopt;
  const auto number = static_cast<std::int64_t>(*magnitude);
  return static_cast<std::int32_t>(negative ? -number : number);
}

std::expected<MatchProtocol, std::string> parse_match_protocol(std::string_view protocol) {
  // The error quotes the trimmed, lower-cased text, not the text as written.
  const std::string key = ascii_lower(interface::trim_white_space(protocol));
  if (key == "serial") return MatchProtocol::Serial;
  if (key == "hid") return MatchProtocol::Hid;
  if (key == "usb") return MatchProtocol::Usb;
  if (key == "mdns") return MatchProtocol::Mdns;
  return std::unexpected(fmt::format("Unsupported controller match protocol '{}'", key));
}

MatchRule parse_match_rule(const ManifestMatchRule& rule) {
  MatchRule parsed;
  if (rule.vid) parsed.vid = parse_json_u16(*rule.vid);
  if (rule.pid) parsed.pid = parse_json_u16(*rule.pid);
  if (rule.interface_number) parsed.interface_number = parse_json_interface_number(*rule.interface_number);
  return parsed;
}

std::expected<MatchSpec, std::string> read_controller_match(std::string_view manifest_text) {
  auto manifest = record::from_text<ControllerManifest>(manifest_text);
  if (!manifest) return std::unexpected(fmt::format("Invalid manifest JSON: {}", manifest.error()));
  // A readable manifest without "match" is reported separately from unreadable JSON.
  if (!manifest->match) return std::unexpected(std::string("Controller plugin manifest missing 'match' section"));
  auto& match = *manifest->match;
  auto protocol = parse_match_protocol(match.protocol);
  if (!protocol) return std::unexpected(std::move(protocol).error());
  // Baud rate and timeout are copied unchanged; the defaults come in only through serial_baud_rate
  // and serial_timeout_ms.
  MatchSpec spec{*protocol, {}, match.baud_rate, match.timeout_ms};
  spec.rules.reserve(match.rules.size());
  for (const auto& rule : match.rules) spec.rules.push_back(parse_match_rule(rule));
  return spec;
}

bool MatchSpec::matches_candidate(const interface::HardwareCandidate& candidate) const {
  // What a rule compares: a field the rule sets must be present on the candidate and equal.
  struct Facts {
    std::optional<std::uint16_t> vid;
    std::optional<std::uint16_t> pid;
    std::optional<std::int32_t> interface_number;
  };
  Facts facts;
  if (protocol == MatchProtocol::Serial) {
    const auto* serial = std::get_if<interface::SerialPortCandidate>(&candidate.kind);
    if (serial == nullptr) return false;
    facts = {serial->vendor_id, serial->product_id, serial->interface_number};
  } else if (protocol == MatchProtocol::Hid) {
    const auto* hid = std::get_if<interface::HidDeviceCandidate>(&candidate.kind);
    if (hid == nullptr) return false;
    facts = {hid->vendor_id, hid->product_id, hid->interface_number};
    // The number parsed from the HID path is used only when the device record lacks one.
    if (!facts.interface_number) {
      if (auto identity = interface::parse_hid_path_identity(hid->path); identity && identity->interface_number) {
        facts.interface_number = *identity->interface_number;
      }
    }
  } else {
    return false;
  }
  // This is checked after the kind test, so an empty rule list still requires a serial port or HID
  // device.
  if (rules.empty()) return true;
  // An unset rule field holds for anything. A set field needs the fact to be present and equal, so
  // a rule with a vid fails against a device whose vendor id is unknown.
  const auto holds = [](const auto& wanted, const auto& actual) { return !wanted || (actual && *actual == *wanted); };
  for (const auto& rule : rules) {
    if (holds(rule.vid, facts.vid) && holds(rule.pid, facts.pid) && holds(rule.interface_number, facts.interface_number)) {
      return true;
    }
  }
  return false;
}

}  // namespace plugin::catalog
