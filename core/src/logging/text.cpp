/*
 * Two ASCII-only text helpers: trim returns a view into the input without its outer white space,
 * and ascii_lower returns a copy with only A-Z lower-cased.
 */
#include "logging/text.h"

#include <cstddef>

namespace logging::detail {

std::string_view trim(std::string_view text) noexcept {
  constexpr std::string_view space = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(space);
  // Empty or all-white-space text gives an empty view.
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
