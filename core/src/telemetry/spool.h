#pragma once

// The exception spool: every captured error report is written to its own JSON file in
// "telemetry_exceptions" of the shared configuration directory before it is queued, and removed
// once the analytics client has delivered it; at the next activation the files still there are
// read back. One lock serialises every spool operation of the process; it knows its owner, so
// the failure hook (which only tries it) is told "busy" instead of waiting or deadlocking.

#include <cstddef>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "telemetry/report.h"
#include "util/owned_mutex.h"

namespace telemetry::exception {

inline constexpr std::size_t MAX_PENDING_REPORTS = 32;
inline constexpr std::string_view SPOOL_DIR_NAME = "telemetry_exceptions";

// Writes the report into the spool and returns its file; nothing when capture is not allowed,
// the spool is busy (with `no_wait`) or the write failed. With `no_wait` nothing is logged.
std::optional<std::filesystem::path> persist_report_inner(const std::filesystem::path& config_dir,
                                                          const PendingExceptionReport& report, bool no_wait);

// Every pending report: the legacy files ("telemetry_crash.json", "telemetry_exception.json"),
// then the spool files oldest first. Leftover temporary files are removed, the spool is pruned to
// 32 files and unreadable files are logged and removed.
std::vector<StoredExceptionReport> load_pending_reports(const std::filesystem::path& config_dir);

// Removes a delivered report's file; a file that is already gone is no error.
void acknowledge_report(const std::filesystem::path& path);

// Removes every report, temporary file and legacy file, and the spool directory when empty.
void clear_pending_reports(const std::filesystem::path& config_dir);

// Holds the spool lock while the guard lives (tests use it to stand for a busy spool).
std::unique_lock<util::OwnedMutex> lock_spool();

// The file name of a report: capture time (20 digits), process id (10) and counter (20).
std::string report_file_name(std::uint64_t captured_at_unix_ms, long pid, std::uint64_t counter);

// A report as its file holds it: pretty-printed, keys in record order, no final line end.
std::string report_text(const PendingExceptionReport& report);

}  // namespace telemetry::exception
