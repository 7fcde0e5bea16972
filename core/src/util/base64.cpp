/*
 * Encodes through OpenSSL's EVP_EncodeBlock into a scratch buffer and decodes by hand, four
 * characters at a time: each group gathers 24 bits, and the last group is checked for padding and
 * for unused bits before its bytes are emitted.
 */
#include "util/base64.h"

#include <openssl/evp.h>

#include <fmt/format.h>

namespace base64 {

std::string encode(std::string_view bytes) {
  std::string text(4 * ((bytes.size() + 2) / 3), '\0');
  // EVP_EncodeBlock writes no line breaks and a terminating NUL past the counted output.
  std::string buffer(text.size() + 1, '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(buffer.data()),
                                      reinterpret_cast<const unsigned char*>(bytes.data()),
                                      static_cast<int>(bytes.size()));
  // EVP_EncodeBlock returns the count without the NUL, so resizing drops it; for 5 input bytes the
  // count is 4*((5+2)/3) = 8 in a 9-byte buffer.
  buffer.resize(static_cast<std::size_t>(written));
  return buffer;
}

namespace {

// Returns -1 for everything outside the standard alphabet, including '=', '-', '_' and white
// space.
int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::expected<std::string, std::string> decode(std::string_view text) {
  // An empty text passes every check and decodes to an empty string.
  if (text.size() % 4 != 0) {
    return std::unexpected(fmt::format("invalid base64 length {}", text.size()));
  }
  std::size_t padding = 0;
  // Only the final one or two characters count as padding; an '=' anywhere else later fails as an
  // invalid character.
  if (!text.empty() && text.back() == '=') padding = (text.size() >= 2 && text[text.size() - 2] == '=') ? 2 : 1;
  std::string bytes;
  bytes.reserve(text.size() / 4 * 3);
  for (std::size_t group = 0; group < text.size(); group += 4) {
    const bool last = group + 4 == text.size();
    std::uint32_t bits = 0;
    for (std::size_t i = 0; i < 4; ++i) {
      const char c = text[group + i];
      const bool padded_slot = last && i >= 4 - padding;
      if (padded_slot) {
        if (c != '=') return std::unexpected(fmt::format("invalid base64 character at {}", group + i));
        // Padding slots shift in six zero bits, so the data always sits in the top bytes of the
        // 24.
        bits <<= 6;
        continue;
      }
      const int value = sextet(c);
      if (value < 0) return std::unexpected(fmt::format("invalid base64 character at {}", group + i));
      bits = (bits << 6) | static_cast<std::uint32_t>(value);
    }
    const std::size_t produced = last ? 3 - padding : 3;
    // Canonical form: bits that padding leaves unused must be zero.
    const std::uint32_t unused_mask = produced == 3 ? 0 : (produced == 2 ? 0x3u : 0xfu) << (padding == 1 ? 6 : 12);
    if ((bits & unused_mask) != 0) return std::unexpected(std::string("non-canonical base64 padding"));
    bytes.push_back(static_cast<char>((bits >> 16) & 0xff));
    if (produced >= 2) bytes.push_back(static_cast<char>((bits >> 8) & 0xff));
    if (produced == 3) bytes.push_back(static_cast<char>(bits & 0xff));
  }
  return bytes;
}

}  // namespace base64
