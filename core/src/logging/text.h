#pragma once

// Small text helpers shared by the logging files.

#include <string>
#include <string_view>

namespace logging::detail {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_utf8(std::string_view text) noexcept;

// Without leading and trailing ASCII white space.
std::string_view trim(std::string_view text) noexcept;

std::string ascii_lower(std::string_view text);

}  // namespace logging::detail
