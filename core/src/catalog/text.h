#pragma once

#include <string>
#include <string_view>

namespace plugin::catalog {

// Only A to Z change; manifest keywords are matched after this.
inline std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace plugin::catalog
