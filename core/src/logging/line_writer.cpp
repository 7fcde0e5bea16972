#include "logging/line_writer.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>
#include <utility>

#include "logging/format.h"

namespace logging::detail {

TextSink stderr_sink() {
  return [](std::string_view text) {
    ::flockfile(stderr);
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
    ::funlockfile(stderr);
  };
}

LineWriter::LineWriter(TextSink err, std::string runtime_profile, bool echo_to_stderr)
    : err_(std::move(err)),
      runtime_profile_(std::move(runtime_profile)),
      echo_to_stderr_(echo_to_stderr) {}

void LineWriter::attach(RotatingFile file) { file_.emplace("log file lock", std::move(file)); }

void LineWriter::report(std::string_view text) noexcept {
  try {
    std::lock_guard lock(err_mutex_);
    err_(text);
  } catch (...) {
    // Standard error is the last resort; there is nowhere left to complain to.
  }
}

void LineWriter::report_failure(FailureText text, std::string_view error) noexcept {
  try {
    // Names "core.log" whatever the file stem is, so that the message reads the same everywhere.
    report(fmt::format(text, std::string_view("core.log"), std::string_view(error)));
  } catch (...) {
  }
}

void LineWriter::write(std::string_view buffer) noexcept {
  constexpr std::string_view line_ends = "\r\n";
  const auto last = buffer.find_last_not_of(line_ends);
  if (last == std::string_view::npos) return;
  if (echo_to_stderr_) report(buffer);
  if (!file_) return;
  try {
    std::string line = enrich_file_line(buffer.substr(0, last + 1), runtime_profile_, ::getpid());
    line += '\n';
    // The outer error is the lock's (poisoned by an earlier failure), the inner one the write's.
    const auto written = file_->with_lock([&line](RotatingFile& file) -> std::optional<std::string> {
      if (auto appended = file.append(line); !appended) return appended.error();
      return std::nullopt;
    });
    if (!written) {
      report_failure("corvane-core logger failed to lock {}: {}\n", written.error());
    } else if (*written) {
      report_failure("corvane-core logger failed to write {}: {}\n", **written);
    }
  } catch (const std::exception& e) {
    report_failure("corvane-core logger failed to write {}: {}\n", e.what());
  } catch (...) {
    report_failure("corvane-core logger failed to write {}: {}\n", "unknown error");
  }
}

}  // namespace logging::detail
