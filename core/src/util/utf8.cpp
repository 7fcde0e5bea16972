/*
 * UTF-8 checks built on one scanner, sequence_length, which accepts only well-formed sequences and
 * otherwise reports how many bytes to treat as one bad unit. Validation, lossy repair and path
 * quoting all walk the text with it.
 */
#include "util/utf8.h"

#include <fmt/format.h>

#include "util/quoted_path.h"

#include <cstdint>

namespace util {

namespace {

constexpr std::string_view replacement = "\xEF\xBF\xBD";

// How many bytes the sequence starting at `at` holds when it is valid; otherwise the length of its
// longest valid prefix (at least 1), returned negated.
int sequence_length(std::string_view bytes, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
  const std::uint8_t lead = byte(at);
  if (lead < 0x80) return 1;
  int length = 0;
  std::uint8_t low = 0x80;
  std::uint8_t high = 0xBF;
  // C0, C1 and F5 and above never lead a well-formed sequence; the narrowed second-byte ranges
  // after E0, ED, F0 and F4 reject overlong forms, surrogates and code points above U+10FFFF.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return -1;
  }
  for (int i = 1; i < length; ++i) {
    const std::size_t index = at + static_cast<std::size_t>(i);
    // Returning -i counts the lead byte and the i-1 continuation bytes that passed, so E2 82 41
    // gives -2.
    if (index >= bytes.size()) return -i;
    const std::uint8_t next = byte(index);
    const std::uint8_t min = i == 1 ? low : 0x80;
    const std::uint8_t max = i == 1 ? high : 0xBF;
    if (next < min || next > max) return -i;
  }
  return length;
}

}  // namespace

std::size_t utf8_sequence_length(std::string_view bytes) {
  if (bytes.empty()) return 0;
  const int length = sequence_length(bytes, 0);
  // Zero covers both empty input and a bad first sequence.
  return length > 0 ? static_cast<std::size_t>(length) : 0;
}

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t at = 0; at < bytes.size();) {
    const int length = sequence_length(bytes, at);
    if (length <= 0) return false;
    at += static_cast<std::size_t>(length);
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t at = 0; at < bytes.size();) {
    const int length = sequence_length(bytes, at);
    if (length > 0) {
      out.append(bytes.substr(at, static_cast<std::size_t>(length)));
      at += static_cast<std::size_t>(length);
    } else {
      out.append(replacement);
      // One replacement stands for the whole rejected prefix and scanning resumes after it, so E2
      // 82 41 gives the replacement followed by the byte 41 unchanged.
      at += static_cast<std::size_t>(-length);
    }
  }
  return out;
}

std::string quoted_path(const std::filesystem::path& path) {
  const std::string& text = path.native();
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    switch (byte) {
      case '"': out += "\\\""; ++i; continue;
      case '\\': out += "\\\\"; ++i; continue;
      case '\t': out += "\\t"; ++i; continue;
      case '\r': out += "\\r"; ++i; continue;
      case '\n': out += "\\n"; ++i; continue;
      case '\0': out += "\\0"; ++i; continue;
      default: break;
    }
    if (byte < 0x20 || byte == 0x7f) {
      out += fmt::format("\\u{{{:x}}}", byte);
      ++i;
      continue;
    }
    // A byte that does not start a well-formed UTF-8 sequence is shown as \xNN.
    const std::size_t length = byte < 0x80 ? 1 : byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 0;
    // The lead-byte guess gives 0 for continuation bytes, and sequence_length then rejects leads
    // such as C0 or F5 as well as truncated or malformed tails, each time emitting only the lead
    // byte as \xNN.
    if (length == 0 || i + length > text.size() || sequence_length(text, i) <= 0) {
      out += fmt::format("\\x{:02x}", byte);
      ++i;
      continue;
    }
    out.append(text, i, length);
    i += length;
  }
  out += '"';
  return out;
}

}  // namespace util
