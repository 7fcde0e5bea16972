#pragma once

// Text from the file system (names, link targets) is bytes; where it has to become UTF-8, every
// invalid sequence is replaced by U+FFFD.

#include <string>
#include <string_view>

namespace util {

// `bytes` as UTF-8: each maximal invalid subsequence (as the Unicode standard recommends) becomes
// one U+FFFD; valid text comes back unchanged.
std::string utf8_lossy(std::string_view bytes);

}  // namespace util
