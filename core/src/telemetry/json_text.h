#pragma once

// Telemetry writes JSON text that may carry text from anywhere (device names, error messages):
// invalid UTF-8 is replaced by U+FFFD instead of failing the write.

#include <string>

#include <nlohmann/json.hpp>

namespace telemetry {

template <class Json>
std::string compact_text(const Json& value) {
  return value.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

template <class Json>
std::string pretty_text(const Json& value) {
  return value.dump(2, ' ', false, nlohmann::detail::error_handler_t::replace);
}

}  // namespace telemetry
