#pragma once

// Text from the file system (names, link targets) is bytes; where it has to become UTF-8, every
// invalid sequence is replaced by U+FFFD.

#include <cstddef>
#include <string>
#include <string_view>

namespace util {

// Length of the well-formed UTF-8 sequence at the start of `bytes`; 0 when there is none (no
// overlong forms, no surrogates, nothing above U+10FFFF).
std::size_t utf8_sequence_length(std::string_view bytes);

bool is_valid_utf8(std::string_view bytes);

// `bytes` as UTF-8: each maximal invalid subsequence (as the Unicode standard recommends) becomes
// one U+FFFD; valid text comes back unchanged. The one lossy rule of the service, for every text
// that is shown or written out: paths and names in log fields and replies, texts and method names
// that plug-ins pass, Lua module names. The JSON writers (log lines, analytics, replies) dump with
// nlohmann's replace mode, which follows the same rule. Keys that are only compared (the native
// module directories of a Lua plug-in) keep their bytes instead.
std::string utf8_lossy(std::string_view bytes);

}  // namespace util
