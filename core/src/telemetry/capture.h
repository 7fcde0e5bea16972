#pragma once

// Turning failures into error reports: panics (through the process-wide panic hook), fatal
// runtime errors and errors reported by the user interface. Every report is written to the spool
// first and then queued for the analytics client as an "$exception" event.

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "profile/app_paths.h"
#include "telemetry/report.h"

namespace telemetry {

// One error the user interface reported, within the bounds the API dispatcher guarantees.
struct FrontendExceptionReportInput {
  std::string kind;  // "window_error", "react_caught", "react_uncaught", "react_recoverable", "unhandled_rejection"
  std::string message;
  std::optional<std::string> error_name;
  std::optional<std::string> stack_trace;
  std::optional<std::string> location;
  std::optional<std::string> react_component_stack;
  std::map<std::string, std::string> stack_chunk_ids;
  std::optional<std::string> report_id;  // a UUID, lower-case hyphenated
  profile::RuntimeProfile runtime_profile = profile::RuntimeProfile::Advanced;
};

// Reads the stored consent and installs the panic hook once (later calls change nothing but the
// capture switch). Program entry calls it early, with the shared configuration directory.
void install_panic_hook(const std::filesystem::path& config_dir, profile::RuntimeProfile profile);

// A fatal error of the runtime: reported when telemetry is active.
void runtime_error(std::string_view component, std::string_view message, std::optional<std::string_view> error_code);

// "accepted", "rate_limited", "dropped" or "disabled".
std::string_view frontend_error(FrontendExceptionReportInput input);

// Queues a report for sending; true when it entered the queue or has a spool file.
bool enqueue_exception(exception::PendingExceptionReport report, std::optional<std::filesystem::path> spool_path);

// Queues the calling thread's last panic report (an extension thread that caught its extension's
// failure calls this).
void flush_caught_panic();

// Adds the live context and the exception steps to a report built in this process.
void decorate_live_exception(exception::PendingExceptionReport& report);

exception::CaptureContext capture_context(profile::RuntimeProfile profile, std::optional<std::string> session_id);
// The live context of the run: without waiting (nothing when the state is busy), or waiting.
std::optional<exception::CaptureContext> snapshot_capture_context();
std::optional<exception::CaptureContext> snapshot_capture_context_blocking();

void reset_frontend_exception_limiter();

namespace testing {
// The monotonic clock of the UI-error limiter; none restores the real one.
void set_limiter_clock(std::function<std::chrono::steady_clock::time_point()> clock);
}  // namespace testing

}  // namespace telemetry

namespace telemetry::exception {

// Installs the hook unless one is installed already; a second call drops its arguments.
void install_panic_hook(const std::filesystem::path& config_dir, CaptureContext context);

PendingExceptionReport runtime_error_report(std::string_view component, std::string_view message,
                                            std::optional<std::string_view> error_code);
PendingExceptionReport frontend_error_report(const FrontendExceptionReportInput& input);

// The calling thread's stack as text: "N: function" lines, each followed by "at file:line:" when
// the source is known.
std::string current_stack_trace();

}  // namespace telemetry::exception
