/*
 * Builds error reports from three sources: panics caught by the process-wide panic hook, runtime
 * errors, and errors the user interface reports. Each path fills a PendingExceptionReport with
 * paths redacted and text cut to size, then adds the capture context and the exception steps. It
 * writes the report to the spool when a config directory is known and passes it to the analytics
 * client; if neither works, the steps are put back. UI errors first pass a shared, locked limiter
 * that drops repeats and bursts. A panic report waits in a per-thread slot until
 * flush_caught_panic queues it. The define must come before the Boost.Stacktrace include to select
 * its backtrace backend.
 */
#define BOOST_STACKTRACE_USE_BACKTRACE
#include "telemetry/capture.h"

#include <boost/stacktrace.hpp>

#include <deque>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "logging/logging.h"
#include "logging/panic.h"
#include "logging/thread_name.h"
#include "telemetry/client.h"
#include "telemetry/config.h"
#include "telemetry/exception_event.h"
#include "telemetry/platform.h"
#include "telemetry/properties.h"
#include "telemetry/sanitize.h"
#include "telemetry/spool.h"
#include "telemetry/state.h"
#include "telemetry/steps.h"
#include "telemetry/telemetry.h"
#include "util/build_info.h"
#include "util/hashing.h"
#include "util/synchronized.h"
#include "util/uuid.h"

namespace telemetry {
namespace {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;
using exception::PendingExceptionReport;
constexpr std::string_view LOG_TARGET = "corvane::telemetry::exception";

// Size limits passed to truncate_text, one per report field; they apply to the text after local
// paths are redacted.
constexpr std::size_t MESSAGE_LIMIT = 1024;
constexpr std::size_t STACK_LIMIT = 8192;
constexpr std::size_t ERROR_NAME_LIMIT = 128;
constexpr std::size_t LOCATION_LIMIT = 1024;

// Redacts first and cuts second, so the limit bounds the redacted text.
std::string redact_cut(std::string text, std::size_t limit) {
  return exception::truncate_text(exception::redact_local_paths(std::move(text)), limit);
}

// An absent field stays absent instead of becoming an empty string.
std::optional<std::string> redact_cut(const std::optional<std::string>& text, std::size_t limit) {
  if (!text) return std::nullopt;
  return redact_cut(*text, limit);
}

std::uint64_t now_ms() { return static_cast<std::uint64_t>(unix_millis_now()); }

// Copies the name into an owned string; nothing when the thread was never given a name.
std::optional<std::string> thread_name() {
  auto name = logging::detail::given_thread_name();
  return name ? std::optional<std::string>(std::string(*name)) : std::nullopt;
}

// ---- the UI-error limiter ------------------------------------------------------------------------

struct Limiter {
  // One admitted UI error. `recent` keeps these in arrival order and holds only those of the last
  // 60 seconds, which counts the burst limits.
  struct Accepted {
    SteadyClock::time_point at;
    bool handled;
  };
  std::deque<Accepted> recent;
  // The last admission time of each fingerprint. Entries expire after 60 seconds and there are at
  // most 128.
  std::map<std::string, SteadyClock::time_point> fingerprints;
  // Report ids already spooled or queued, kept for 300 seconds, so a resent report is answered
  // "accepted" without a second event.
  std::map<std::string, SteadyClock::time_point> report_ids;

  void forget_old_report_ids(SteadyClock::time_point now) {
    std::erase_if(report_ids, [&](const auto& entry) { return now - entry.second >= std::chrono::seconds(300); });
  }
};

// Allocated once and never destroyed, so calls made during static destruction still find a live
// limiter.
util::Synchronized<Limiter>& limiter() {
  static auto* instance = new util::Synchronized<Limiter>("frontend exception limiter lock");
  return *instance;
}

// Empty means the real steady clock; testing::set_limiter_clock replaces it.
std::function<SteadyClock::time_point()>& limiter_clock() {
  static auto* clock = new std::function<SteadyClock::time_point()>;
  return *clock;
}

SteadyClock::time_point limiter_now() { return limiter_clock() ? limiter_clock()() : SteadyClock::now(); }

// These kinds count as handled and have their own burst limit.
bool handled_kind(std::string_view kind) { return kind == "react_caught" || kind == "react_recoverable"; }

// SHA-256 of the profile and every text field joined by "|"; a missing optional hashes like an
// empty string, so the two count as the same error.
std::string fingerprint(const FrontendExceptionReportInput& input) {
  const auto text = [](const std::optional<std::string>& value) { return value.value_or(""); };
  return hashing::sha256_hex(fmt::format("{}|{}|{}|{}|{}|{}|{}", profile::profile_name(input.runtime_profile),
                                         input.kind, text(input.error_name), input.message, text(input.location),
                                         text(input.stack_trace), text(input.react_component_stack)));
}

// ---- the panic hook ------------------------------------------------------------------------------

struct PanicSlot {
  // True only while flush_caught_panic is taking the content out; on_panic does not write to the
  // slot then.
  bool in_use = false;
  std::optional<std::pair<PendingExceptionReport, std::optional<fs::path>>> content;
};
// Per thread, so only flush_caught_panic on the thread that panicked can send this report.
thread_local PanicSlot LAST_PANIC_REPORT;

// Nothing when the telemetry state is not set.
std::optional<fs::path> config_dir_of_state() {
  auto dir = state().with_lock([](const std::optional<TelemetryState>& s) -> std::optional<fs::path> {
    if (!s) return std::nullopt;
    return s->config_dir;
  });
  if (!dir) return std::nullopt;
  return *dir;
}

// Takes the exception steps out before persisting and puts them back only when the report was
// neither spooled nor kept in the slot, so they are neither lost nor sent twice. A later panic on
// the same thread replaces the kept report.
void on_panic(const fs::path& dir, const exception::CaptureContext& install_context, const corvane::PanicInfo& info) {
  // The switch set by install_panic_hook from the stored consent.
  if (!exception_capture_allowed().load()) return;
  std::optional<std::string> location;
  if (info.location) {
    location = exception::redact_local_paths(fmt::format("{}:{}:{}", info.location->file_name(), info.location->line(),
                                                         info.location->column()));
  }
  const std::string message(info.message.value_or("Unknown panic"));
  PendingExceptionReport report;
  report.thread_name = thread_name();
  report.stack_trace = redact_cut(exception::current_stack_trace(), STACK_LIMIT);
  const std::string name = report.thread_name.value_or("");  // a copy: value_or gives a temporary
  // "ext-foo" gives component "extension.foo" and counts as handled; a name of exactly "ext-"
  // stays "core".
  const bool extension = name.size() > 4 && name.starts_with("ext-");
  report.component = extension ? "extension." + std::string(name.substr(4)) : "core";
  report.handled = extension;
  std::vector<nlohmann::json> steps = take_exception_steps();
  report.kind = "panic";
  report.message = redact_cut(message, MESSAGE_LIMIT);
  report.location = std::move(location);
  report.exception_steps = steps;
  // Uses the non-waiting snapshot, so the panic path never waits on the state lock. When that lock
  // is busy or the state is unset, it falls back to the install-time context, which has no session
  // id.
  report.capture_context = snapshot_capture_context();
  if (!report.capture_context) report.capture_context = install_context;
  report.captured_at_unix_ms = now_ms();
  std::optional<fs::path> path = exception::persist_report_inner(dir, report, /*no_wait=*/true);
  const bool spooled = path.has_value();
  bool stored = false;
  if (!LAST_PANIC_REPORT.in_use) {
    LAST_PANIC_REPORT.content.emplace(std::move(report), std::move(path));
    stored = true;
  }
  if (!stored && !spooled) restore_exception_steps(std::move(steps));
}

}  // namespace

// An empty function restores the real clock.
void testing::set_limiter_clock(std::function<SteadyClock::time_point()> clock) { limiter_clock() = std::move(clock); }

exception::CaptureContext capture_context(profile::RuntimeProfile profile, std::optional<std::string> session_id) {
  return exception::CaptureContext{std::string(build_info::version),
                                   std::string(build_info::build_sha),
                                   std::string(release_channel()),
                                   std::string(profile::profile_name(profile)),
                                   std::string(platform::os),
                                   std::string(platform::arch),
                                   std::move(session_id)};
}

namespace {
std::optional<exception::CaptureContext> context_of(const std::optional<TelemetryState>& s) {
  if (!s) return std::nullopt;
  return capture_context(s->runtime_profile, s->session_id);
}
}  // namespace

// try_with_lock gives nothing when the lock is busy, and the inner value is nothing when the state
// is unset; both end as nothing.
std::optional<exception::CaptureContext> snapshot_capture_context() {
  auto snapshot = state().try_with_lock(context_of);
  if (!snapshot || !*snapshot) return std::nullopt;
  return **snapshot;
}

std::optional<exception::CaptureContext> snapshot_capture_context_blocking() {
  auto snapshot = state().with_lock(context_of);
  if (!snapshot) return std::nullopt;
  return *snapshot;
}

void decorate_live_exception(PendingExceptionReport& report) {
  // Keeps a context or steps the report already has.
  if (!report.capture_context) report.capture_context = snapshot_capture_context_blocking();
  if (report.exception_steps.empty()) report.exception_steps = take_exception_steps();
}

// Capture is allowed only when a stored config exists, is enabled and has consent decided. The
// switch is set on every call, though the hook is installed once.
void install_panic_hook(const fs::path& config_dir, profile::RuntimeProfile profile) {
  const auto config = config::load_existing(config_dir);
  exception_capture_allowed().store(config && config->enabled && config->consent_decided);
  exception::install_panic_hook(config_dir, capture_context(profile, std::nullopt));
}

// Event id and timestamp are copied before the report is moved into the properties. When the
// memory queue refuses the report, a spool file still counts as success.
bool enqueue_exception(PendingExceptionReport report, std::optional<fs::path> spool_path) {
  if (!report.capture_context) report.capture_context = snapshot_capture_context_blocking();
  const std::string event_id = report.event_id;
  const auto captured_at = static_cast<std::int64_t>(report.captured_at_unix_ms);
  nlohmann::json props = enrich_properties_inner(exception::to_posthog_props(std::move(report)), true);
  const bool persisted = spool_path.has_value();
  if (client::capture_exception(event_id, std::move(props), captured_at, std::move(spool_path))) return true;
  logging::warn(LOG_TARGET, "telemetry exception could not enter the memory queue", {{"persisted", persisted}});
  return persisted;
}

// The slot is emptied even when telemetry is disabled, so an old panic is not sent later. The
// steps are copied before the move so they can be restored if queuing fails.
void flush_caught_panic() {
  if (LAST_PANIC_REPORT.in_use) return;
  LAST_PANIC_REPORT.in_use = true;
  auto content = std::move(LAST_PANIC_REPORT.content);
  LAST_PANIC_REPORT.content.reset();
  LAST_PANIC_REPORT.in_use = false;
  if (!content || !is_enabled()) return;
  std::vector<nlohmann::json> steps = content->first.exception_steps;
  if (!enqueue_exception(std::move(content->first), std::move(content->second))) {
    restore_exception_steps(std::move(steps));
  }
}

void runtime_error(std::string_view component, std::string_view message, std::optional<std::string_view> error_code) {
  PendingExceptionReport report = exception::runtime_error_report(component, message, error_code);
  if (!is_enabled()) return;
  decorate_live_exception(report);
  std::vector<nlohmann::json> steps = report.exception_steps;
  std::optional<fs::path> path;
  // Persisted with waiting here, unlike the panic path; there is no spool file when the state has
  // no config directory.
  if (auto dir = config_dir_of_state()) path = exception::persist_report_inner(*dir, report, false);
  if (!enqueue_exception(std::move(report), std::move(path))) restore_exception_steps(std::move(steps));
}

// A report id seen in the last 300 seconds returns "accepted" at once. Otherwise the limiter
// rejects a fingerprint admitted less than 10 seconds ago. It also rejects once 10 errors were
// admitted in the last 60 seconds, and a handled kind once 5 handled ones were. Six react_caught
// errors with different messages in 30 seconds: five pass and the sixth is "rate_limited", while a
// window_error still passes until ten.
std::string_view frontend_error(FrontendExceptionReportInput input) {
  if (!is_enabled()) return "disabled";
  if (input.report_id) {
    auto seen = limiter().with_lock([&](Limiter& l) {
      l.forget_old_report_ids(limiter_now());
      return l.report_ids.contains(*input.report_id);
    });
    // An empty result from the lock counts as not seen.
    if (seen.value_or(false)) return "accepted";
  }
  const std::string print = fingerprint(input);
  const auto now = limiter_now();
  const bool handled = handled_kind(input.kind);
  auto admitted = limiter().with_lock([&](Limiter& l) {
    using std::chrono::seconds;
    while (!l.recent.empty() && now - l.recent.front().at >= seconds(60)) l.recent.pop_front();
    std::erase_if(l.fingerprints, [&](const auto& entry) { return now - entry.second >= seconds(60); });
    const auto handled_count = std::count_if(l.recent.begin(), l.recent.end(), [](const auto& a) { return a.handled; });
    // Fingerprints stay stored for 60 seconds but block repeats only within 10 seconds.
    if (auto found = l.fingerprints.find(print); found != l.fingerprints.end() && now - found->second < seconds(10)) {
      return false;
    }
    if ((handled && handled_count >= 5) || l.recent.size() >= 10) return false;
    // At 128 fingerprints the one admitted longest ago is evicted before the new one is added.
    if (l.fingerprints.size() >= 128) {
      l.fingerprints.erase(std::min_element(l.fingerprints.begin(), l.fingerprints.end(),
                                            [](const auto& a, const auto& b) { return a.second < b.second; }));
    }
    l.recent.push_back({now, handled});
    l.fingerprints[print] = now;
    return true;
  });
  if (!admitted.value_or(false)) return "rate_limited";

  PendingExceptionReport report = exception::frontend_error_report(input);
  decorate_live_exception(report);
  std::vector<nlohmann::json> steps = report.exception_steps;
  std::optional<fs::path> path;
  if (auto dir = config_dir_of_state()) path = exception::persist_report_inner(*dir, report, false);
  const std::string event_id = report.event_id;
  const auto captured_at = static_cast<std::int64_t>(report.captured_at_unix_ms);
  nlohmann::json props = enrich_properties_inner(exception::to_posthog_props(std::move(report)), true);
  const bool spooled = path.has_value();
  const bool queued = client::capture_exception(event_id, std::move(props), captured_at, std::move(path));
  // The report id is recorded only once the report is spooled or queued, so a dropped report can
  // be retried.
  if (spooled || queued) {
    if (input.report_id) {
      (void)limiter().with_lock([&](Limiter& l) {
        const auto at = limiter_now();
        l.forget_old_report_ids(at);
        // Evicts the oldest id when more than 255 are kept, so at most 256 remain.
        if (l.report_ids.size() > 255) {
          l.report_ids.erase(std::min_element(l.report_ids.begin(), l.report_ids.end(),
                                              [](const auto& a, const auto& b) { return a.second < b.second; }));
        }
        l.report_ids[*input.report_id] = at;
      });
    }
    return "accepted";
  }
  // Neither spooled nor queued: the steps go back for the next report.
  restore_exception_steps(std::move(steps));
  return "dropped";
}

// Clears all limiter state: bursts, fingerprints and seen report ids.
void reset_frontend_exception_limiter() {
  (void)limiter().with_lock([](Limiter& l) { l = Limiter{}; });
}

}  // namespace telemetry

namespace telemetry::exception {

// Runs only once; the new hook calls the earlier hook first and then on_panic, and any exception
// on_panic throws is swallowed.
void install_panic_hook(const fs::path& config_dir, CaptureContext context) {
  static std::once_flag PANIC_HOOK_INSTALLED;
  std::call_once(PANIC_HOOK_INSTALLED, [&] {
    std::shared_ptr<const corvane::PanicHook> previous = corvane::take_panic_hook();
    corvane::set_panic_hook([previous, dir = config_dir, context = std::move(context)](const corvane::PanicInfo& info) {
      if (previous && *previous) (*previous)(info);
      try {
        on_panic(dir, context, info);
      } catch (...) {
        // Reporting must never turn one failure into two.
      }
    });
    corvane::install_terminate_handler();
  });
}

// Frames are numbered from 0, right-aligned to four columns, and include this function's own
// frame; a frame without a name shows "<unknown>".
std::string current_stack_trace() {
  const boost::stacktrace::stacktrace trace;
  std::string out;
  std::size_t index = 0;
  for (const auto& frame : trace) {
    std::string name = frame.name();
    if (name.empty()) name = "<unknown>";
    out += fmt::format("{:>4}: {}\n", index++, name);
    const std::string file = frame.source_file();
    if (!file.empty()) out += fmt::format("             at {}:{}:\n", file, frame.source_line());
  }
  return out;
}

// Always marked handled; the error code is redacted but not cut.
PendingExceptionReport runtime_error_report(std::string_view component, std::string_view message,
                                            std::optional<std::string_view> error_code) {
  PendingExceptionReport report;
  report.kind = "runtime_error";
  report.component = std::string(component);
  report.message = redact_cut(std::string(message), MESSAGE_LIMIT);
  if (error_code) report.error_code = redact_local_paths(std::string(*error_code));
  report.stack_trace = redact_cut(current_stack_trace(), STACK_LIMIT);
  report.thread_name = thread_name();
  report.handled = true;
  report.captured_at_unix_ms = now_ms();
  return report;
}

// The report id becomes the event id, so a resent report keeps the same event. Any kind outside
// the four listed ones is sent as "window_error", e.g. "foo" becomes "window_error". The error
// name is stored as the error code.
PendingExceptionReport frontend_error_report(const FrontendExceptionReportInput& input) {
  PendingExceptionReport report;
  if (input.report_id) report.event_id = *input.report_id;
  const std::string_view kind = input.kind;
  report.kind = (kind == "react_caught" || kind == "react_uncaught" || kind == "react_recoverable" ||
                 kind == "unhandled_rejection")
                    ? input.kind
                    : "window_error";
  report.component = "frontend." + std::string(profile::profile_name(input.runtime_profile));
  report.message = redact_cut(input.message, MESSAGE_LIMIT);
  report.error_code = redact_cut(input.error_name, ERROR_NAME_LIMIT);
  report.location = redact_cut(input.location, LOCATION_LIMIT);
  report.stack_trace = redact_cut(input.stack_trace, STACK_LIMIT);
  report.react_component_stack = redact_cut(input.react_component_stack, STACK_LIMIT);
  // Ascending by the reported name, so when two names normalise alike the last one wins.
  for (const auto& [name, chunk] : input.stack_chunk_ids) {
    std::string normalized = normalize_javascript_filename(redact_local_paths(name));
    // A name that normalises to nothing is skipped.
    if (normalized.empty()) continue;
    report.stack_chunk_ids[normalized] = chunk;
  }
  report.handled = handled_kind(input.kind);
  report.captured_at_unix_ms = now_ms();
  return report;
}

}  // namespace telemetry::exception
