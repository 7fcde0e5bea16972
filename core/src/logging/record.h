#pragma once

// One record on its way through the logger; it borrows everything from the logging call.

#include <chrono>
#include <span>
#include <string>
#include <string_view>

#include "logging/logging.h"

namespace logging::detail {

struct Record {
  Level level;
  std::string_view target;
  std::string_view message;
  std::span<const Field> fields;
  std::string_view file;
  unsigned line;
  std::string_view thread_name;
  std::chrono::system_clock::time_point time;
};

// "TRACE", "DEBUG", "INFO", "WARN" or "ERROR".
std::string_view level_name(Level level) noexcept;

// A field value as text: strings as they are, numbers in decimal, booleans as true or false.
std::string value_text(const FieldValue& value);

}  // namespace logging::detail
