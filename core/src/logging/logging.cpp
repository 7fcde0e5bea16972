#include "logging/logging.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "logging/capture.h"
#include "logging/pipeline.h"
#include "logging/record.h"
#include "logging/text.h"
#include "logging/thread_name.h"

namespace logging {
namespace {

// The spans entered on this thread, outermost first; each points into its live Span object.
thread_local std::vector<const SpanData*> entered_spans;

// Set once by `init` and never destroyed: threads may still log while the process exits.
std::atomic<detail::Pipeline*> installed{nullptr};

// Source files are named relative to the source tree, as "core/src/...". A compiler cache may
// hand the compiler paths relative to the build directory ("../core/src/..."): those lose their
// leading "../" steps.
std::string_view source_file(const char* path) {
  std::string_view file(path);
  constexpr std::string_view root = CORVANE_SOURCE_DIR;
  if (file.starts_with(root)) file.remove_prefix(root.size());
  while (file.starts_with("../")) file.remove_prefix(3);
  return file;
}

}  // namespace

void log(Level level, std::string_view target, std::string_view message, Fields fields,
         std::source_location loc) noexcept {
  try {
    detail::Pipeline* pipeline = installed.load(std::memory_order_acquire);
    const bool to_pipeline = pipeline != nullptr && pipeline->enabled(level, target);
    const bool to_captures = detail::CaptureRegistry::wants(level);
    if (!to_pipeline && !to_captures) return;
    const detail::Record record{
        .level = level,
        .target = target,
        .message = message,
        .fields = {fields.begin(), fields.size()},
        .file = source_file(loc.file_name()),
        .line = loc.line(),
        .thread_name = detail::current_thread_name(),
        .time = std::chrono::system_clock::now(),
        .spans = detail::current_spans(),
    };
    if (to_pipeline) pipeline->write(record);
    if (to_captures) detail::CaptureRegistry::deliver(record);
  } catch (...) {
    // Logging never takes the service down; a record that cannot be handled is lost.
  }
}

void trace(std::string_view target, std::string_view message, Fields fields,
           std::source_location loc) noexcept {
  log(Level::Trace, target, message, fields, loc);
}

void debug(std::string_view target, std::string_view message, Fields fields,
           std::source_location loc) noexcept {
  log(Level::Debug, target, message, fields, loc);
}

void info(std::string_view target, std::string_view message, Fields fields,
          std::source_location loc) noexcept {
  log(Level::Info, target, message, fields, loc);
}

void warn(std::string_view target, std::string_view message, Fields fields,
          std::source_location loc) noexcept {
  log(Level::Warn, target, message, fields, loc);
}

void error(std::string_view target, std::string_view message, Fields fields,
           std::source_location loc) noexcept {
  log(Level::Error, target, message, fields, loc);
}

namespace detail {

std::span<const SpanData* const> current_spans() noexcept { return {entered_spans.data(), entered_spans.size()}; }

std::string format_span_time(std::chrono::nanoseconds duration) {
  const double ns = static_cast<double>(duration.count());
  const auto with_unit = [](double value, std::string_view unit) {
    std::string text = fmt::format("{:.2f}", value);
    while (text.ends_with('0')) text.pop_back();
    if (text.ends_with('.')) text.pop_back();
    return text + std::string(unit);
  };
  if (ns < 1e3) return with_unit(ns, "ns");
  if (ns < 1e6) return with_unit(ns / 1e3, "µs");
  if (ns < 1e9) return with_unit(ns / 1e6, "ms");
  return with_unit(ns / 1e9, "s");
}

}  // namespace detail

Span::Span(Level level, std::string_view target, std::string_view name, Fields fields,
           std::source_location loc) noexcept
    : level_(level), loc_(loc) {
  try {
    if (!enabled(level, target)) return;
    target_ = std::string(target);
    data_.name = std::string(name);
    for (const auto& field : fields) data_.fields.emplace_back(std::string(field.name), field.value);
    entered_spans.push_back(&data_);
    entered_ = true;
    started_ = std::chrono::steady_clock::now();
  } catch (...) {
    // A span that cannot be entered leaves its records without it.
  }
}

Span::~Span() {
  if (!entered_) return;
  try {
    // A scoped span is always the innermost one; anything else means it outlived its scope.
    const auto busy = std::chrono::steady_clock::now() - started_;
    log(level_, target_, "close",
        {{"time.busy", detail::format_span_time(busy)}, {"time.idle", detail::format_span_time({})}}, loc_);
  } catch (...) {
  }
  std::erase(entered_spans, &data_);
}

bool enabled(Level level, std::string_view target) noexcept {
  const detail::Pipeline* pipeline = installed.load(std::memory_order_acquire);
  return (pipeline != nullptr && pipeline->enabled(level, target)) ||
         detail::CaptureRegistry::wants(level);
}

std::expected<void, std::string> init(const LoggingOptions& options) {
  static std::mutex init_mutex;
  std::lock_guard lock(init_mutex);
  // Checked before anything is opened, so that a second call leaves no trace at all.
  if (installed.load(std::memory_order_acquire) != nullptr) {
    return std::unexpected(std::string("the process-wide logger has already been initialized"));
  }
  try {
    const char* env = std::getenv("CORVANE_LOG");
    auto pipeline = std::make_unique<detail::Pipeline>(
        options, env != nullptr ? std::optional<std::string_view>(env) : std::nullopt);
    installed.store(pipeline.release(), std::memory_order_release);
    return {};
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::optional<std::filesystem::path> active_log_dir() {
  const detail::Pipeline* pipeline = installed.load(std::memory_order_acquire);
  if (pipeline == nullptr) return std::nullopt;
  return pipeline->log_dir();
}

std::string release_channel(std::string_view version) {
  const auto dash = version.find('-');
  if (dash == std::string_view::npos) return "stable";
  const std::string suffix = detail::ascii_lower(version.substr(dash + 1));
  for (std::string_view channel : {"rc", "beta", "alpha", "dev"}) {
    if (suffix.starts_with(channel)) return std::string(channel);
  }
  return "prerelease";
}

}  // namespace logging
