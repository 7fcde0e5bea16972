/*
 * Cuts a UTF-8 text to a byte limit, stepping back over continuation bytes to a character start.
 */
#include "util/utf8_truncate.h"

namespace util {

std::string_view truncate_utf8_bytes(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  std::size_t cut = max_bytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

}  // namespace util
