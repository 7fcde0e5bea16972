/*
 * Builds one logger from the options: it opens the rotating log file and attaches it to the
 * writer, then parses the filter expression, with failures in both steps reported as text through
 * the writer. Afterwards `enabled` asks the filter, and `write` formats a record and hands the
 * line to the writer.
 */
#include "logging/pipeline.h"

#include <fmt/format.h>

#include <utility>

#include "logging/format.h"

namespace logging::detail {

Pipeline::Pipeline(const LoggingOptions& options, std::optional<std::string_view> filter_env,
                   TextSink err)
    : writer_(std::move(err), options.runtime_profile, options.echo_to_stderr) {
  if (options.log_dir) {
    auto file = RotatingFile::open(*options.log_dir, options.file_stem, options.max_file_bytes,
                                   options.max_archives);
    if (file) {
      writer_.attach(std::move(*file));
      // Set only after the file opened, so `active_log_dir` gives nothing when logging runs on
      // standard error alone.
      log_dir_ = *options.log_dir;
    } else {
      writer_.report(fmt::format("corvane-core logger failed to open log file '{}.log': {}\n",
                                 options.file_stem, file.error()));
    }
  }
  auto parsed = Filter::parse(select_filter_expression(filter_env, options.default_filter));
  for (const auto& warning : parsed.warnings) {
    // Skipped directives do not stop construction; the remaining ones still make up the filter.
    writer_.report(fmt::format("corvane-core logger skipped a log filter directive: {}\n", warning));
  }
  filter_ = std::move(parsed.filter);
}

bool Pipeline::enabled(Level level, std::string_view target) const noexcept {
  return filter_.enabled(level, target);
}

void Pipeline::write(const Record& record) noexcept {
  try {
    writer_.write(format_line(record));
  } catch (...) {
    // Not even the plain stand-in line could be built (out of memory); the record is lost.
  }
}

}  // namespace logging::detail
