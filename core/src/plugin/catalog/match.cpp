/*
 * Reads a controller manifest's "match" section into a MatchSpec and tests discovered hardware
 * against it. Raw rule values stay JSON while decoding; parse_json_u16 and
 * parse_json_interface_number then turn numbers or texts into typed fields, and
 * parse_match_protocol checks the protocol text. matches_candidate picks the candidate variant
 * that fits the protocol and passes its IDs to any_rule_matches, where a rule must agree on every
 * field it sets.
 */
#include "plugin/catalog/match.h"

#include <charconv>
#include <variant>

#include <fmt/format.h>

#include "plugin/catalog/text.h"
#include "record/record.h"

namespace plugin::catalog {
namespace {

// vid, pid and the interface number are kept as raw JSON because each may be a number or a text;
// read_controller_match converts them.
struct ManifestMatchRule {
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

// Decodes only "match" from the full manifest text; read_controller_match rejects a result whose
// match is empty.
struct ControllerManifest {
  std::optional<ManifestMatch> match;
};

}  // namespace
}  // namespace plugin::catalog

template <>
struct record::Record<plugin::catalog::ManifestMatchRule> {
  using R = plugin::catalog::ManifestMatchRule;
  static constexpr std::string_view name = "ManifestMatchRule";
  static constexpr auto fields = std::tuple{
      field("vid", &R::vid),
      field("pid", &R::pid),
      field("interface_number", &R::interface_number).also_accepts("interfaceNumber"),
  };
};

template <>
struct record::Record<plugin::catalog::ManifestMatch> {
  using R = plugin::catalog::ManifestMatch;
  static constexpr std::string_view name = "ManifestMatch";
  static constexpr auto fields = std::tuple{
      field("protocol", &R::protocol),
      field("rules", &R::rules).defaulted(),
      field("baud_rate", &R::baud_rate).also_accepts("baudRate"),
      field("timeout_ms", &R::timeout_ms).also_accepts("timeoutMs"),
  };
};

template <>
struct record::Record<plugin::catalog::ControllerManifest> {
  static constexpr std::string_view name = "ControllerManifest";
  static constexpr auto fields = std::tuple{field("match", &plugin::catalog::ControllerManifest::match)};
};

namespace plugin::catalog {
namespace {

// An optional "+", then digits of the base, the whole text; at most `limit`.
std::optional<std::uint64_t> parse_unsigned(std::string_view text, int base, std::uint64_t limit) {
  // The leading "+" is removed here because std::from_chars does not take a sign for unsigned
  // types. A "-" is left in place and makes the parse fail.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  // The whole text must be consumed, so "12ab" in base 10 fails rather than giving 12. Values
  // above limit fail, and so does std::uint64_t overflow, which sets ec.
  if (ec != std::errc() || end != text.data() + text.size() || value > limit) return std::nullopt;
  return value;
}

// Any letter a-f or A-F makes the text hexadecimal even without a "0x" prefix.
bool has_hex_letter(std::string_view text) {
  for (char c : text) {
    if ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')) return true;
  }
  return false;
}

bool has_hex_prefix(std::string_view text) {
  return text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
}

}  // namespace

std::optional<std::uint16_t> parse_json_u16(const nlohmann::json& value) {
  if (value.is_number_unsigned() || value.is_number_integer()) {
    // Negative JSON integers give none. This check comes first because reading a negative value as
    // std::uint64_t would yield a huge number.
    if (value.is_number_integer() && !value.is_number_unsigned() && value.get<std::int64_t>() < 0) return std::nullopt;
    const auto number = value.get<std::uint64_t>();
    // For example, 70000 gives none and 4660 gives 0x1234.
    if (number > 0xFFFF) return std::nullopt;
    return static_cast<std::uint16_t>(number);
  }
  if (!value.is_string()) return std::nullopt;
  const std::string_view text = interface::trim_white_space(value.get_ref<const std::string&>());
  if (text.empty()) return std::nullopt;
  std::optional<std::uint64_t> number;
  // Choice of base: "0x1F" and "1F" both give 31 (one by prefix, one by hex letter), while "10" is
  // decimal 10, not 16.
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
  constexpr std::int64_t max = 2147483647;
  constexpr std::int64_t min = -2147483648LL;
  // Unsigned JSON numbers need only the upper bound; signed ones are checked against both bounds
  // below.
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
  // A "0x" text is read as hexadecimal up to the positive maximum. There is no negative
  // hexadecimal form: "-0x10" goes to the decimal path below and fails there.
  if (has_hex_prefix(text)) {
    auto number = parse_unsigned(text.substr(2), 16, static_cast<std::uint64_t>(max));
    if (!number) return std::nullopt;
    return static_cast<std::int32_t>(*number);
  }
  bool negative = false;
  if (text.front() == '-') {
    negative = true;
    text.remove_prefix(1);
    // Rejects "-+5", which parse_unsigned would otherwise accept once it strips the "+".
    if (!text.empty() && text.front() == '+') return std::nullopt;
  }
  // The negative limit is one larger. "-2147483648" has magnitude 2147483648, which is allowed and
  // negates to the int32 minimum, while "2147483648" fails.
  auto magnitude = parse_unsigned(text, 10, negative ? static_cast<std::uint64_t>(max) + 1 : static_cast<std::uint64_t>(max));
  if (!magnitude) return std::nullopt;
  const auto signed_value = negative ? -static_cast<std::int64_t>(*magnitude) : static_cast<std::int64_t>(*magnitude);
  return static_cast<std::int32_t>(signed_value);
}

std::expected<MatchProtocol, std::string> parse_match_protocol(std::string_view text) {
  const std::string lower = ascii_lower(interface::trim_white_space(text));
  if (lower == "serial") return MatchProtocol::Serial;
  if (lower == "hid") return MatchProtocol::Hid;
  if (lower == "usb") return MatchProtocol::Usb;
  if (lower == "mdns") return MatchProtocol::Mdns;
  // The message quotes the trimmed, lower-cased text, so " USB3 " is reported as 'usb3'.
  return std::unexpected(fmt::format("Unsupported controller match protocol '{}'", lower));
}

std::expected<MatchSpec, std::string> read_controller_match(std::string_view manifest_text) {
  auto manifest = record::from_text<ControllerManifest>(manifest_text);
  // Decode errors get a prefix; protocol errors below are passed on unchanged.
  if (!manifest) return std::unexpected("Invalid manifest JSON: " + manifest.error());
  if (!manifest->match) return std::unexpected(std::string("Controller plugin manifest missing 'match' section"));
  auto protocol = parse_match_protocol(manifest->match->protocol);
  if (!protocol) return std::unexpected(std::move(protocol).error());
  MatchSpec spec;
  spec.protocol = *protocol;
  // Each raw rule gives one MatchRule, in order. A key absent from the raw rule leaves that field
  // empty.
  for (const auto& raw : manifest->match->rules) {
    MatchRule rule;
    if (raw.vid) rule.vid = parse_json_u16(*raw.vid);
    if (raw.pid) rule.pid = parse_json_u16(*raw.pid);
    if (raw.interface_number) rule.interface_number = parse_json_interface_number(*raw.interface_number);
    spec.rules.push_back(rule);
  }
  // Both stay empty when absent; no defaults are filled in here.
  spec.baud_rate = manifest->match->baud_rate;
  spec.timeout_ms = manifest->match->timeout_ms;
  return spec;
}

namespace {

bool rule_matches(const MatchRule& rule, std::optional<std::uint16_t> vid, std::optional<std::uint16_t> pid,
                  std::optional<std::int32_t> interface_number) {
  // An empty rule field accepts anything. A set field must equal the candidate's value, and a
  // candidate lacking that value fails because an empty optional never equals a set one. For
  // example, rule vid 0x1234 against a candidate with no vendor ID gives false.
  if (rule.vid && rule.vid != vid) return false;
  if (rule.pid && rule.pid != pid) return false;
  if (rule.interface_number && rule.interface_number != interface_number) return false;
  return true;
}

bool any_rule_matches(const std::vector<MatchRule>& rules, std::optional<std::uint16_t> vid,
                      std::optional<std::uint16_t> pid, std::optional<std::int32_t> interface_number) {
  // With no rules, every candidate of the protocol's kind matches.
  if (rules.empty()) return true;
  for (const auto& rule : rules) {
    if (rule_matches(rule, vid, pid, interface_number)) return true;
  }
  return false;
}

}  // namespace

bool MatchSpec::matches_candidate(const interface::HardwareCandidate& candidate) const {
  switch (protocol) {
    case MatchProtocol::Serial: {
      const auto* serial = std::get_if<interface::SerialPortCandidate>(&candidate.kind);
      if (serial == nullptr) return false;
      return any_rule_matches(rules, serial->vendor_id, serial->product_id, serial->interface_number);
    }
    case MatchProtocol::Hid: {
      const auto* hid = std::get_if<interface::HidDeviceCandidate>(&candidate.kind);
      if (hid == nullptr) return false;
      // The device's own interface number is used when present; the one parsed from its path is a
      // fallback only.
      std::optional<std::int32_t> interface_number = hid->interface_number;
      if (!interface_number) {
        if (auto identity = interface::parse_hid_path_identity(hid->path)) {
          if (identity->interface_number) interface_number = static_cast<std::int32_t>(*identity->interface_number);
        }
      }
      return any_rule_matches(rules, hid->vendor_id, hid->product_id, interface_number);
    }
    // usb and mdns specs parse successfully but never match a candidate.
    case MatchProtocol::Usb:
    case MatchProtocol::Mdns:
      break;
  }
  return false;
}

}  // namespace plugin::catalog
