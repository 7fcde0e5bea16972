#pragma once

// A complete logger: filter, formatter and writer, built from the options. `logging::init`
// installs one as the process-wide logger; tests build their own.

#include <filesystem>
#include <optional>
#include <string_view>

#include "logging/filter.h"
#include "logging/line_writer.h"
#include "logging/logging.h"
#include "logging/record.h"

namespace logging::detail {

class Pipeline {
 public:
  // `filter_env` is the value of CORVANE_LOG, if set. Opening the log file and parsing the filter
  // report their failures through `err`.
  Pipeline(const LoggingOptions& options, std::optional<std::string_view> filter_env,
           TextSink err = stderr_sink());

  bool enabled(Level level, std::string_view target) const noexcept;

  // Formats and writes out a record; the caller has checked `enabled`.
  void write(const Record& record) noexcept;

  // The log directory when its file could be opened.
  const std::optional<std::filesystem::path>& log_dir() const noexcept { return log_dir_; }

 private:
  LineWriter writer_;
  Filter filter_;
  std::optional<std::filesystem::path> log_dir_;
};

}  // namespace logging::detail
