/*
 * Helpers for writing: widening a float through its shortest text, backtick-quoted name lists for
 * messages, and JSON dumps that turn library exceptions into error values.
 */
#include <charconv>

#include <fmt/format.h>

#include "record/record.h"

namespace record {

double shortest_float(float value) {
  char buffer[64];
  const auto printed = std::to_chars(buffer, buffer + sizeof buffer, value);
  double widened = value;
  // Parsing the float's shortest text as a double makes 0.1f widen to 0.1 instead of
  // 0.100000001490116...
  std::from_chars(buffer, printed.ptr, widened);
  return widened;
}

std::string quoted_list(const std::string_view* names, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out += ", ";
    // Three names give "`a`, `b`, `c`"; a count of zero gives an empty string.
    fmt::format_to(std::back_inserter(out), "`{}`", names[i]);
  }
  return out;
}

std::expected<std::string, std::string> dump_pretty(const nlohmann::ordered_json& value) {
  try {
    return value.dump(2);
  } catch (const nlohmann::json::exception& e) {
    // dump throws on strings that are not valid UTF-8; the exception text becomes the error.
    return std::unexpected(std::string(e.what()));
  }
}

std::expected<std::string, std::string> dump_compact(const nlohmann::json& value) {
  try {
    return value.dump();
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace record
