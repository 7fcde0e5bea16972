#pragma once

// Capping a UTF-8 text at a byte count without splitting a character.

#include <cstddef>
#include <string_view>

namespace util {

// The longest prefix of `text` of at most `max_bytes` bytes that ends on a character boundary:
// the whole text when it fits; otherwise the cut moves back from `max_bytes` over continuation
// bytes (0x80 to 0xBF), down to the empty text.
std::string_view truncate_utf8_bytes(std::string_view text, std::size_t max_bytes);

}  // namespace util
