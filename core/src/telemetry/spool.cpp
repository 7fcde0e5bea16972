/*
 * Keeps captured error reports as JSON files in a spool directory under the configuration
 * directory and reads them back. Every operation that touches the spool first takes the one
 * process-wide lock from spool_lock, so listing, pruning, writing and removing never interleave
 * within the process. persist_report_inner writes each report through a ".tmp" file into its own
 * name; load_pending_reports clears leftover temporaries, prunes and parses the files, deleting
 * unreadable ones; acknowledge_report and clear_pending_reports remove them. Report names are
 * zero-padded fields, so sorting paths orders reports by capture time, then process id, then
 * counter.
 */
#include "telemetry/spool.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "logging/logging.h"
#include "record/text_file.h"
#include "telemetry/json_text.h"
#include "telemetry/state.h"
#include "util/atomic_file.h"
#include "util/owned_mutex.h"
#include "util/utf8.h"

namespace telemetry::exception {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view LOG_TARGET = "corvane::telemetry::exception";
constexpr std::string_view LEGACY_FILES[] = {"telemetry_exception.json", "telemetry_crash.json"};

// fetch_add hands each report of this process its own counter, so two reports in the same
// millisecond still get different file names.
std::atomic<std::uint64_t> NEXT_REPORT_ID{0};

util::OwnedMutex& spool_lock() {
  // Allocated once and never deleted, so a thread still running during exit can take the lock.
  static auto* mutex = new util::OwnedMutex;
  return *mutex;
}

bool has_json_extension(const fs::path& path) { return path.extension() == ".json"; }

// Stops at the first iteration error and keeps the entries read so far; a missing or unreadable
// directory gives an empty list.
std::vector<fs::path> list_dir(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    out.push_back(it->path());
  }
  return out;
}

std::vector<fs::path> report_files(const fs::path& spool) {
  std::vector<fs::path> out;
  for (auto& path : list_dir(spool)) {
    if (has_json_extension(path)) out.push_back(std::move(path));
  }
  // Fixed-width fields make name order numeric order, so the oldest capture comes first.
  std::sort(out.begin(), out.end());
  return out;
}

bool missing(const std::error_code& ec) { return ec == std::errc::no_such_file_or_directory; }

// Under the spool lock.
void remove_pending_artifact(const fs::path& path) {
  std::error_code ec;
  // remove returns false both for a file that was not there (no error) and for a real failure;
  // only a failure other than "no such file" is logged.
  if (!fs::remove(path, ec) && ec && !missing(ec)) {
    logging::warn(LOG_TARGET, "failed to remove telemetry exception artifact",
                  {{"path", path}, {"err", util::os_error_text(ec.value())}});
  }
}

// Under the spool lock: removes the oldest report files beyond `keep`.
void prune_pending_reports(const fs::path& spool, std::size_t keep, bool quiet) {
  const auto files = report_files(spool);
  if (files.size() <= keep) return;
  // For example, 40 files with keep 32 gives 8, and the loop below removes the 8 oldest names;
  // errors there are ignored.
  const std::size_t remove_count = files.size() - keep;
  if (!quiet) {
    logging::warn(LOG_TARGET, "telemetry exception spool reached its limit; dropping oldest reports",
                  {{"remove_count", remove_count}, {"max_reports", MAX_PENDING_REPORTS}});
  }
  for (std::size_t i = 0; i < remove_count; ++i) {
    std::error_code ec;
    fs::remove(files[i], ec);
  }
}

}  // namespace

std::unique_lock<util::OwnedMutex> lock_spool() { return std::unique_lock(spool_lock()); }

std::string report_file_name(std::uint64_t captured_at_unix_ms, long pid, std::uint64_t counter) {
  return fmt::format("{:020}-{:010}-{:020}.json", captured_at_unix_ms, pid, counter);
}

std::string report_text(const PendingExceptionReport& report) {
  return pretty_text(record::Codec<PendingExceptionReport>::write(report));
}

std::optional<fs::path> persist_report_inner(const fs::path& config_dir, const PendingExceptionReport& report,
                                             bool no_wait) {
  // Deferred so that with no_wait the lock is only tried and a busy spool returns nothing instead
  // of blocking.
  std::unique_lock lock(spool_lock(), std::defer_lock);
  if (no_wait) {
    if (!lock.try_lock()) return std::nullopt;
  } else {
    lock.lock();
  }
  // Read only once the lock is held, so a change made while this call waited for the lock is seen.
  if (!exception_capture_allowed().load()) return std::nullopt;
  const fs::path spool = config_dir / SPOOL_DIR_NAME;
  if (auto made = util::create_dir_all(spool); !made) {
    if (!no_wait) {
      logging::warn(LOG_TARGET, "failed to create telemetry exception spool",
                    {{"path", spool}, {"err", util::os_error_text(made.error())}});
    }
    return std::nullopt;
  }
  // Prunes to 31 so that, with the file written next, the spool holds at most 32; quiet when
  // no_wait.
  prune_pending_reports(spool, MAX_PENDING_REPORTS - 1, no_wait);
  // With capture time 5, pid 42 and counter 3 the name is
  // "00000000000000000005-0000000042-00000000000000000003.json".
  const fs::path target = spool / report_file_name(report.captured_at_unix_ms, static_cast<long>(::getpid()),
                                                   NEXT_REPORT_ID.fetch_add(1));
  fs::path temp = target;
  temp += ".tmp";
  const std::string text = report_text(report);
  auto written = util::replace_file(temp, target, text);
  if (written) return target;
  std::error_code ignored;
  // When the failing step was not Create the temporary file may exist, so it is removed; only a
  // Rename failure is logged, and only when waiting is allowed.
  if (written.error().step != util::ReplaceStep::Create) fs::remove(temp, ignored);
  if (written.error().step == util::ReplaceStep::Rename && !no_wait) {
    logging::warn(LOG_TARGET, "failed to persist telemetry exception report",
                  {{"path", target}, {"err", written.error().error}});
  }
  return std::nullopt;
}

std::vector<StoredExceptionReport> load_pending_reports(const fs::path& config_dir) {
  std::lock_guard lock(spool_lock());
  const fs::path spool = config_dir / SPOOL_DIR_NAME;
  for (const auto& path : list_dir(spool)) {
    const std::string name = path.filename().string();
    // Only leftover ".json.tmp" files whose name utf8_lossy leaves unchanged are removed here.
    if (name.ends_with(".json.tmp") && util::utf8_lossy(name) == name) remove_pending_artifact(path);
  }
  // Keeps all 32, since no new file follows, and logs when it drops any.
  prune_pending_reports(spool, MAX_PENDING_REPORTS, false);
  std::vector<fs::path> paths = report_files(spool);
  for (std::string_view legacy : LEGACY_FILES) {
    std::error_code ec;
    const fs::path path = config_dir / legacy;
    if (fs::is_regular_file(path, ec)) paths.push_back(path);
  }
  // Paths compare component by component: "telemetry_crash.json" and "telemetry_exception.json"
  // both sort before the spool directory "telemetry_exceptions" ('c' and '.' precede 's'), so
  // legacy files come first.
  std::sort(paths.begin(), paths.end());
  std::vector<StoredExceptionReport> out;
  for (const auto& path : paths) {
    auto text = record::read_text_file(path);
    // A read error becomes the same unexpected type as a parse error, so both take the discard
    // path below.
    auto report = text ? record::from_text<PendingExceptionReport>(*text)
                       : std::expected<PendingExceptionReport, std::string>(std::unexpected(text.error()));
    if (!report) {
      logging::warn(LOG_TARGET, "discarding unreadable telemetry exception report", {{"path", path}});
      std::error_code ignored;
      // Deleted so the same broken file is not reported again at every load.
      fs::remove(path, ignored);
      continue;
    }
    out.push_back(StoredExceptionReport{*std::move(report), path});
  }
  return out;
}

void acknowledge_report(const fs::path& path) {
  std::lock_guard lock(spool_lock());
  std::error_code ec;
  // A path that is already gone counts as delivered and is not logged.
  if (!fs::remove(path, ec) && ec && !missing(ec)) {
    logging::warn(LOG_TARGET, "failed to remove delivered telemetry exception report",
                  {{"path", path}, {"err", util::os_error_text(ec.value())}});
  }
}

void clear_pending_reports(const fs::path& config_dir) {
  std::lock_guard lock(spool_lock());
  const fs::path spool = config_dir / SPOOL_DIR_NAME;
  const auto entries = list_dir(spool);
  // ".json.tmp" names have the extension ".tmp", so this first pass leaves them to the second
  // loop.
  for (const auto& path : entries) {
    if (has_json_extension(path)) remove_pending_artifact(path);
  }
  for (const auto& path : entries) {
    if (path.filename().string().ends_with(".json.tmp")) remove_pending_artifact(path);
  }
  for (std::string_view legacy : LEGACY_FILES) {
    const fs::path path = config_dir / legacy;
    remove_pending_artifact(path);
    fs::path temp = path;
    // "telemetry_crash.json" becomes "telemetry_crash.json.tmp", the temporary name beside each
    // legacy file.
    temp.replace_extension("json.tmp");
    remove_pending_artifact(temp);
  }
  std::error_code ec;
  if (!fs::remove(spool, ec) && ec && !missing(ec)) {
    std::error_code list_error;
    fs::directory_iterator it(spool, list_error);
    // The removal fails when other entries remain; the warning is given only when the directory is
    // in fact empty.
    if (!list_error && it == fs::directory_iterator()) {
      logging::warn(LOG_TARGET, "failed to remove empty telemetry exception spool",
                    {{"path", spool}, {"err", util::os_error_text(ec.value())}});
    }
  }
}

}  // namespace telemetry::exception
