#include "logging/logging.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <memory>

#include "logging/capture.h"
#include "logging/pipeline.h"
#include "logging/record.h"
#include "logging/text.h"
#include "logging/thread_name.h"

namespace logging {
namespace {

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
