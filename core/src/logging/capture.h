#pragma once

// The live capture sinks of the process.

#include "logging/logging.h"
#include "logging/record.h"

namespace logging::detail {

class CaptureRegistry {
 public:
  static void add(CaptureSink& sink);
  static void remove(CaptureSink& sink) noexcept;

  // Whether some live sink takes records of this level.
  static bool wants(Level level) noexcept;

  // Gives every sink that takes the record's level its own copy.
  static void deliver(const Record& record);
};

}  // namespace logging::detail
