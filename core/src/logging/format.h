#pragma once

// The two line formats: the line as formatted (standard error) and the enriched file line.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "logging/record.h"

namespace logging::detail {

// UTC, "2024-05-01T12:30:05.123456Z".
std::string format_timestamp(std::chrono::system_clock::time_point time);

// One compact JSON object and a line feed: "timestamp", "level", "message", the fields, "target",
// "filename", "line_number", inside spans "span" and "spans", then "threadName", in this order. A
// field named like one of these keys is written as "field." followed by its name. Text that is not
// UTF-8 is written with U+FFFD in place of the bad bytes. Should formatting still fail, a plain text line naming the
// record and its fields stands in for it.
std::string format_line(const Record& record);

// The file form of a formatted line (given without line feed): a JSON object gains "app",
// "version", "buildSha", "releaseChannel" and "pid" when absent and always "runtimeProfile", and
// is written with keys in ascending byte order. Anything else comes back unchanged.
std::string enrich_file_line(std::string_view line, std::string_view runtime_profile,
                             std::int64_t pid);

}  // namespace logging::detail
