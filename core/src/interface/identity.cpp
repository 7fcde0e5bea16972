/*
 * Turns what a controller reports and the text of HID device paths into stable keys for comparing
 * devices. trim_white_space uses decode_utf8 to find Unicode white space at both ends, and
 * normalize_identity_part and build_device_identity build the device id on top of it.
 * parse_hid_path_identity splits a path with path_pieces and takes the first piece that holds both
 * "VID_" and "PID_". It reads that piece's hex fields with parse_hid_hex_component and takes a
 * later piece as the instance id. HidPathIdentity then formats the result as a device key or an
 * interface key. When parsing fails, the match and presence keys fall back to the trimmed path
 * text.
 */
#include "interface/identity.h"

#include <fmt/format.h>

#include <vector>

namespace interface {

namespace {

// The code points with the Unicode White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// A decoded scalar value and the number of input bytes it used, so the caller can step past it.
struct CodePoint {
  char32_t value;
  std::size_t length;  // in bytes
};

// The well-formed UTF-8 sequence at the start of `text`, or nothing for a malformed one (overlong
// forms, surrogates, values above U+10FFFF and cut-off sequences included).
std::optional<CodePoint> decode_utf8(std::string_view text) {
  // The cast makes bytes from 0x80 up compare as 128 to 255, even where char is signed.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  // The text must not be empty, because byte(0) is read without a check; trim_white_space only
  // calls with an offset below the size.
  if (lead < 0x80) return CodePoint{lead, 1};
  std::size_t length = 0;
  char32_t value = 0;
  char32_t minimum = 0;
  // Lead bytes C0 and C1 could only start overlong two-byte forms, so the two-byte range starts at
  // C2; leads above F4 would give values past U+10FFFF.
  if (lead >= 0xC2 && lead <= 0xDF) {
    // `value` keeps the lead byte's payload bits, and `minimum` is the smallest value that needs
    // this length; for example, E0 80 80 decodes to 0, which is below 0x800 and so is rejected as
    // overlong.
    length = 2, value = lead & 0x1F, minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, value = lead & 0x0F, minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, value = lead & 0x07, minimum = 0x10000;
  } else {
    return std::nullopt;
  }
  // A sequence cut off by the end of the text is rejected before any continuation byte is read.
  if (text.size() < length) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    // Each continuation byte must have the form 10xxxxxx and adds six bits: E2 80 A8 gives 0x2,
    // then 0x80, then 0x2028.
    if ((byte(i) & 0xC0) != 0x80) return std::nullopt;
    value = (value << 6) | (byte(i) & 0x3F);
  }
  // For example, ED A0 80 decodes to the surrogate 0xD800, and F4 90 80 80 decodes to 0x110000;
  // both are rejected.
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
  return CodePoint{value, length};
}

bool is_ascii_alnum(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

bool is_ascii_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

bool is_path_separator(char c) { return c == '#' || c == '/' || c == '\\'; }

// Only ASCII bytes change, so UTF-8 text stays valid and the result does not depend on the locale.
std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Pieces between "#", "/" and backslashes, without the empty and white-space-only ones.
std::vector<std::string_view> path_pieces(std::string_view path) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  // The loop runs up to i == size so that the text after the last separator is also emitted as a
  // piece.
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i < path.size() && !is_path_separator(path[i])) continue;
    const std::string_view piece = path.substr(start, i - start);
    // Pieces are kept untrimmed and are views into `path`, so `path` must outlive the returned
    // vector.
    if (!trim_white_space(piece).empty()) pieces.push_back(piece);
    start = i + 1;
  }
  return pieces;
}

std::string_view trim_path_separators(std::string_view text) {
  while (!text.empty() && is_path_separator(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_path_separator(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  // `begin` stays at the size until the first character that is not white space is found; `end`
  // tracks the end of the last such character.
  std::size_t begin = text.size();
  std::size_t end = 0;
  for (std::size_t i = 0; i < text.size();) {
    const auto decoded = decode_utf8(text.substr(i));
    // A malformed byte is stepped over alone and counts as content, so it is never trimmed.
    const std::size_t length = decoded ? decoded->length : 1;
    if (!decoded || !is_white_space(decoded->value)) {
      if (begin == text.size()) begin = i;
      end = i + length;
    }
    i += length;
  }
  // Empty or all-white text leaves begin at the size and end at 0; for example, " a" followed by
  // U+3000 gives begin 1 and end 2, which is "a".
  if (begin >= end) return text.substr(0, 0);
  return text.substr(begin, end - begin);
}

std::string normalize_identity_part(std::string_view part) {
  // Every byte of a non-ASCII character is itself no ASCII letter or digit, so replacing runs of
  // bytes gives the same result as replacing runs of characters.
  std::string out;
  // `in_run` collapses each run into one "_": "Acme Corp., Inc" becomes "Acme_Corp_Inc".
  bool in_run = false;
  for (const char c : trim_white_space(part)) {
    if (is_ascii_alnum(c)) {
      out += c;
      in_run = false;
    } else if (!in_run) {
      out += '_';
      in_run = true;
    }
  }
  // Underscores left by punctuation at the ends are cut, so "(x)" gives "x"; empty or
  // all-punctuation input gives "unknown".
  const std::size_t first = out.find_first_not_of('_');
  if (first == std::string::npos) return "unknown";
  const std::size_t last = out.find_last_not_of('_');
  return out.substr(first, last - first + 1);
}

// Normalised parts hold only ASCII letters, digits and "_", so the two "-" separators are never
// ambiguous.
std::string build_device_identity(std::string_view manufacturer, std::string_view model, std::string_view serial) {
  return normalize_identity_part(manufacturer) + "-" + normalize_identity_part(model) + "-" +
         normalize_identity_part(serial);
}

std::optional<std::uint16_t> parse_hid_hex_component(std::string_view piece, std::string_view prefix,
                                                     std::size_t count) {
  // At most four hex digits fit 16 bits, so value * 16 + digit cannot wrap inside the loop.
  if (count == 0 || count > 4) return std::nullopt;
  // Only the first occurrence of the prefix counts; when the digits after it are bad, later
  // occurrences are not tried.
  const std::size_t at = piece.find(prefix);
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view digits = piece.substr(at + prefix.size());
  if (digits.size() < count) return std::nullopt;
  std::uint16_t value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const char c = digits[i];
    if (!is_ascii_hex_digit(c)) return std::nullopt;
    // OR-ing with 0x20 lower-cases A to F, so one formula covers both cases: "1A2B" gives 0x1A2B.
    const int digit = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
    value = static_cast<std::uint16_t>(value * 16 + digit);
  }
  return value;
}

std::optional<HidPathIdentity> parse_hid_path_identity(std::string_view path) {
  // For "\\?\HID#VID_1234&PID_ABCD&MI_00&COL02#7&2a3b&0&0001#{...}", the pieces are "?", "HID",
  // the VID piece, "7&2a3b&0&0001" and the braced piece.
  const std::vector<std::string_view> pieces = path_pieces(trim_white_space(path));
  std::size_t identity_at = 0;
  std::string upper;
  for (; identity_at < pieces.size(); ++identity_at) {
    // Upper-casing lets "vid_" match too; after the loop, `upper` still holds the matching piece,
    // which the parsing below reads.
    upper = ascii_upper(trim_white_space(pieces[identity_at]));
    if (upper.find("VID_") != std::string::npos && upper.find("PID_") != std::string::npos) break;
  }
  if (identity_at == pieces.size()) return std::nullopt;

  const auto vid = parse_hid_hex_component(upper, "VID_", 4);
  const auto pid = parse_hid_hex_component(upper, "PID_", 4);
  // A piece that has both prefixes but lacks four hex digits after either one yields no identity,
  // and no later piece is tried.
  if (!vid || !pid) return std::nullopt;
  HidPathIdentity identity;
  identity.vid = *vid;
  identity.pid = *pid;
  // MI and COL are optional: when one is missing or malformed, its field is left empty. COL has no
  // underscore.
  if (const auto mi = parse_hid_hex_component(upper, "MI_", 2)) identity.interface_number = static_cast<std::uint8_t>(*mi);
  if (const auto col = parse_hid_hex_component(upper, "COL", 2)) identity.collection = static_cast<std::uint8_t>(*col);

  for (std::size_t i = identity_at + 1; i < pieces.size(); ++i) {
    // Only pieces after the identity piece are searched. The first one that is non-empty and does
    // not start with "{" becomes the instance id, in lower case; if there is none, the field stays
    // empty.
    const std::string instance = ascii_lower(trim_path_separators(trim_white_space(pieces[i])));
    if (instance.empty() || instance.front() == '{') continue;
    identity.instance_id = instance;
    break;
  }
  return identity;
}

std::string HidPathIdentity::device_key() const {
  // For example, vid 0xAB and pid 0xABCD give "hid:vid=00ab:pid=abcd".
  std::string key = fmt::format("hid:vid={:04x}:pid={:04x}", vid, pid);
  if (instance_id) key += ":inst=" + *instance_id;
  return key;
}

std::string HidPathIdentity::interface_key() const {
  std::string key = device_key();
  // The example path gives "hid:vid=1234:pid=abcd:inst=7&2a3b&0&0001:mi=00:col=02".
  if (interface_number) key += fmt::format(":mi={:02x}", unsigned{*interface_number});
  if (collection) key += fmt::format(":col={:02x}", unsigned{*collection});
  return key;
}

std::string device_path_match_key(std::string_view path) {
  // The device key leaves out MI and COL, so every interface of one device yields the same key.
  if (const auto identity = parse_hid_path_identity(path)) return identity->device_key();
  return std::string(trim_white_space(path));
}

bool device_paths_match(std::string_view a, std::string_view b) {
  return device_path_match_key(a) == device_path_match_key(b);
}

std::string controller_presence_key(std::string_view path) {
  // Unlike the match key, this keeps MI and COL, so two interfaces of one device stay distinct.
  if (const auto identity = parse_hid_path_identity(path)) return identity->interface_key();
  return std::string(trim_white_space(path));
}

const std::string& HardwareCandidate::id() const {
  if (const auto* serial = std::get_if<SerialPortCandidate>(&kind)) return serial->port_name;
  // A variant that does not hold a serial port holds a HID device, the only other alternative.
  return std::get<HidDeviceCandidate>(kind).id;
}

std::string HardwareCandidate::presence_key() const {
  if (const auto* serial = std::get_if<SerialPortCandidate>(&kind)) {
    // The port name is only trimmed; a name that contains "VID_" and "PID_" still never becomes a
    // HID key.
    return std::string(trim_white_space(serial->port_name));
  }
  return controller_presence_key(std::get<HidDeviceCandidate>(kind).id);
}

}  // namespace interface
