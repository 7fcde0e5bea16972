#pragma once

// Small text helpers shared by the logging files.

#include <string>
#include <string_view>

namespace logging::detail {

// Without leading and trailing ASCII white space.
std::string_view trim(std::string_view text) noexcept;

std::string ascii_lower(std::string_view text);

}  // namespace logging::detail
