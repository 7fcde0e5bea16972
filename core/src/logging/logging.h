#pragma once

// Structured logging for the whole service.
//
// A record is a short lower-case message plus named fields, logged at a level under a target (the
// area of the service that logs, for example "corvane::manager::store"):
//
//   logging::info("corvane::server", "listener started", {{"port", port}, {"addr", address}});
//
// Program entry calls `init` once. From then on every record that passes the level filter becomes
// one JSON line on standard error and, enriched with the service's identity, in "<file_stem>.log"
// in the log directory, which rotates by size. Before `init`, records reach only live
// `CaptureSink`s. No logging call throws or stops the service: a failing log file costs lines, not
// the process.
//
// A span names a stretch of work on one thread; every record made inside it carries it:
//
//   logging::Span scan(logging::Level::Debug, "corvane::manager", "devices.scan", {{"trigger", "manual"}});
//
// Records inside carry "span" (the innermost, {"name", fields...}) and "spans" (all, outermost
// first). When the span ends, a record "close" at the span's level and target gives "time.busy" and
// "time.idle".

#include <chrono>
#include <concepts>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "util/utf8.h"

namespace logging {

enum class Level { Trace, Debug, Info, Warn, Error };

// A field's value: written as a JSON number or boolean, or as text.
using FieldValue = std::variant<std::int64_t, std::uint64_t, double, bool, std::string>;

// A named field of a record; built implicitly from integers, floating-point numbers, bool, `char`
// (as one-character text), C strings, strings, string views and paths (as lossy UTF-8 text).
// The keys "timestamp", "level", "message", "target", "filename", "line_number" and "threadName"
// belong to the line itself: a field of one of these names is written to the line as "field."
// followed by its name (a field `message` as "field.message"); capture sinks get it as it is.
struct Field {
  template <std::integral T>
  Field(std::string_view field_name, T v) : name(field_name), value(from_integral(v)) {}
  template <std::floating_point T>
  Field(std::string_view field_name, T v) : name(field_name), value(static_cast<double>(v)) {}
  Field(std::string_view field_name, const char* v)
      : name(field_name), value(std::string(v != nullptr ? v : "")) {}
  Field(std::string_view field_name, std::string v) : name(field_name), value(std::move(v)) {}
  Field(std::string_view field_name, std::string_view v) : name(field_name), value(std::string(v)) {}
  Field(std::string_view field_name, const std::filesystem::path& v)
      : name(field_name), value(util::utf8_lossy(v.native())) {}

  std::string_view name;
  FieldValue value;

 private:
  template <class T>
  static FieldValue from_integral(T v) {
    if constexpr (std::same_as<T, bool>) {
      return v;
    } else if constexpr (std::same_as<T, char>) {
      return std::string(1, v);
    } else if constexpr (std::signed_integral<T>) {
      return static_cast<std::int64_t>(v);
    } else {
      return static_cast<std::uint64_t>(v);
    }
  }
};

using Fields = std::initializer_list<Field>;

void trace(std::string_view target, std::string_view message, Fields fields = {},
           std::source_location loc = std::source_location::current()) noexcept;
void debug(std::string_view target, std::string_view message, Fields fields = {},
           std::source_location loc = std::source_location::current()) noexcept;
void info(std::string_view target, std::string_view message, Fields fields = {},
          std::source_location loc = std::source_location::current()) noexcept;
void warn(std::string_view target, std::string_view message, Fields fields = {},
          std::source_location loc = std::source_location::current()) noexcept;
void error(std::string_view target, std::string_view message, Fields fields = {},
           std::source_location loc = std::source_location::current()) noexcept;
void log(Level level, std::string_view target, std::string_view message, Fields fields = {},
         std::source_location loc = std::source_location::current()) noexcept;

// Whether a record at this level and target would reach anything; lets callers skip costly fields.
bool enabled(Level level, std::string_view target) noexcept;

struct LoggingOptions {
  std::optional<std::filesystem::path> log_dir;  // none: standard error only
  std::string default_filter = "info";            // used when CORVANE_LOG gives no filter
  std::string runtime_profile = "advanced";       // "simple" or "advanced", set on every file line
  std::string file_stem = "core";                 // the file is "<file_stem>.log"
  std::uint64_t max_file_bytes = 5242880;         // 0: never rotate
  std::uint64_t max_archives = 10;                // "<file_stem>.log.1" (newest) and up
  bool echo_to_stderr = true;
};

// Installs the process-wide logger. The filter comes from the environment variable CORVANE_LOG
// when it is set and not blank, else from `default_filter`. The expression is a comma-separated
// list of directives, each a level (trace, debug, info, warn, error, off) for every target, or
// "target_prefix=level"; a bare target prefix means trace. The longest matching prefix decides and
// a target that no directive matches is not logged. Unparsable directives are skipped with a
// warning on standard error; without any parsable directive, info applies everywhere.
// A log file that cannot be opened is reported on standard error and logging goes on without it.
// Only the first call installs anything; later calls return an error text and change nothing.
std::expected<void, std::string> init(const LoggingOptions& options);

// The log directory, when `init` opened the log file in it.
std::optional<std::filesystem::path> active_log_dir();

// Names the calling thread in its records ("threadName") and, cut to the system's 15 bytes, for
// the operating system. A thread without a name is "main" (the process's first thread) or
// "ThreadId(N)".
void set_thread_name(std::string name);

// "stable" for a version without "-"; otherwise from the suffix after the first "-", ignoring
// ASCII case: "rc", "beta", "alpha" or "dev" by its start, else "prerelease".
std::string release_channel(std::string_view version);

// One entered span as a record carries it: its name and fields.
struct SpanData {
  std::string name;
  std::vector<std::pair<std::string, FieldValue>> fields;
  bool operator==(const SpanData&) const = default;
};

// A span entered on the calling thread for the life of this object; spans end in reverse order of
// creation (they are scoped objects). A span whose level and target reach nothing costs one check.
class Span {
 public:
  Span(Level level, std::string_view target, std::string_view name, Fields fields = {},
       std::source_location loc = std::source_location::current()) noexcept;
  ~Span();
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;

 private:
  bool entered_ = false;
  Level level_;
  std::string target_;
  std::source_location loc_;
  std::chrono::steady_clock::time_point started_;
  SpanData data_;
};

struct CapturedRecord {
  Level level;
  std::string target;
  std::string message;
  std::vector<std::pair<std::string, FieldValue>> fields;
  std::string file;
  unsigned line;
  std::string thread_name;
  std::vector<SpanData> spans;  // the spans the record was made in, outermost first

  // The named field as text (numbers in decimal, booleans as true/false), if present.
  std::optional<std::string> field_text(std::string_view name) const;
};

namespace detail {
class CaptureRegistry;
}

// For tests: while alive, receives a copy of every record logged anywhere in the process at or
// above `min`, whatever the installed filter says, before and after `init`.
class CaptureSink {
 public:
  explicit CaptureSink(Level min = Level::Trace);
  ~CaptureSink();
  CaptureSink(const CaptureSink&) = delete;
  CaptureSink& operator=(const CaptureSink&) = delete;

  std::vector<CapturedRecord> records() const;
  void clear();

 private:
  friend class detail::CaptureRegistry;

  Level min_;
  mutable std::mutex mutex_;
  std::vector<CapturedRecord> records_;
};

}  // namespace logging
