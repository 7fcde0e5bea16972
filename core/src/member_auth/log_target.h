/*
 * Names the log target of the member account code.
 */
#pragma once

#include <string_view>

namespace member_auth {

inline constexpr std::string_view LOG_TARGET = "corvane::member_auth";

}  // namespace member_auth
