#pragma once

// Reading captured log records in tests.

#include <string>
#include <string_view>
#include <vector>

#include "logging/logging.h"

namespace test_support {

// The named field of every captured record with this message, in order; "-" for a record that
// lacks the field.
inline std::vector<std::string> logged_fields(const logging::CaptureSink& sink, std::string_view message,
                                              std::string_view field) {
  std::vector<std::string> out;
  for (const auto& record : sink.records()) {
    if (record.message == message) out.push_back(record.field_text(field).value_or("-"));
  }
  return out;
}

}  // namespace test_support
