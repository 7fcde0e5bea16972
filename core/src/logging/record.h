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
  std::span<const SpanData* const> spans;  // entered spans of the thread, outermost first
};

// The spans entered on the calling thread, outermost first.
std::span<const SpanData* const> current_spans() noexcept;

// A duration as the close record gives it: a number with up to two decimals and a unit
// ("850ns", "12.5µs", "3.25ms", "1.5s").
std::string format_span_time(std::chrono::nanoseconds duration);

// "TRACE", "DEBUG", "INFO", "WARN" or "ERROR".
std::string_view level_name(Level level) noexcept;

// A field value as text: strings as they are, numbers in decimal, booleans as true or false.
std::string value_text(const FieldValue& value);

}  // namespace logging::detail
