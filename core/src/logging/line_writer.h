#pragma once

// Writes formatted records out: echoed to standard error, enriched into the rotating log file.

#include <fmt/core.h>

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "logging/rotating_file.h"
#include "util/synchronized.h"

namespace logging::detail {

// Where "standard error" text goes; tests pass their own.
using TextSink = std::function<void(std::string_view)>;

// The process's standard error: the whole text under stdio's stream lock, then flushed.
TextSink stderr_sink();

class LineWriter {
 public:
  LineWriter(TextSink err, std::string runtime_profile, bool echo_to_stderr);

  // Gives the writer its log file; only before the first `write`.
  void attach(RotatingFile file);

  // Writes out one formatted record (its line with the line feed). A buffer of nothing but line
  // ends writes nothing. Failures cost only this line and are reported on standard error.
  void write(std::string_view buffer) noexcept;

  // Writes `text` to standard error under the writer's lock; failures are ignored.
  void report(std::string_view text) noexcept;

 private:
  using FailureText = fmt::format_string<std::string_view, std::string_view>;
  void report_failure(FailureText text, std::string_view error) noexcept;

  TextSink err_;
  std::mutex err_mutex_;
  std::string runtime_profile_;
  bool echo_to_stderr_;
  std::optional<util::Synchronized<RotatingFile>> file_;
};

}  // namespace logging::detail
