#include "logging/text.h"

#include <cstddef>

namespace logging::detail {

bool is_utf8(std::string_view text) noexcept {
  struct Sequence {
    unsigned char lead_mask;  // the lead byte's marker bits
    unsigned char lead_bits;
    std::size_t length;
    char32_t minimum;  // smaller code points must use a shorter form
  };
  constexpr Sequence sequences[] = {
      {0xE0, 0xC0, 2, 0x80}, {0xF0, 0xE0, 3, 0x800}, {0xF8, 0xF0, 4, 0x10000}};

  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
      ++i;
      continue;
    }
    const Sequence* sequence = nullptr;
    for (const auto& s : sequences) {
      if ((lead & s.lead_mask) == s.lead_bits) sequence = &s;
    }
    if (sequence == nullptr || text.size() - i < sequence->length) return false;
    char32_t code = lead & static_cast<unsigned char>(~sequence->lead_mask);
    for (std::size_t k = 1; k < sequence->length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3F);
    }
    if (code < sequence->minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
      return false;
    }
    i += sequence->length;
  }
  return true;
}

std::string_view trim(std::string_view text) noexcept {
  constexpr std::string_view space = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(space);
  return text.substr(first, last - first + 1);
}

std::string ascii_lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

}  // namespace logging::detail
