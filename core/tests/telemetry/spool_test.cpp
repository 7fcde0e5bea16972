/*
 * Tests the on-disk spool of exception reports in the telemetry_exceptions directory.
 * persist_report_inner writes only while the process-wide capture flag is set, and in no-wait mode
 * it gives up when lock_spool is held elsewhere. File names encode capture time, process id and a
 * counter, so name order follows time, and a spool over 32 files loses its oldest.
 * load_pending_reports deletes temporary leftovers and unreadable files, prunes, and returns
 * legacy single-file reports first. acknowledge_report and clear_pending_reports delete reports.
 */
#include "telemetry/spool.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "kit/files.h"
#include "logging/logging.h"
#include "telemetry/state.h"

namespace telemetry::exception {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::write_file;

// Builds a minimal core panic report whose capture time and message vary per test.
PendingExceptionReport report(std::uint64_t at, std::string message = "boom") {
  PendingExceptionReport r;
  r.event_id = "11111111-1111-4111-8111-111111111111";
  r.kind = "panic";
  r.component = "core";
  r.message = std::move(message);
  r.captured_at_unix_ms = at;
  return r;
}

// Sorted file names, or none when the directory does not exist.
std::vector<std::string> names(const fs::path& dir) {
  std::vector<std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& entry : fs::directory_iterator(dir)) out.push_back(entry.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> messages(const logging::CaptureSink& sink) {
  std::vector<std::string> out;
  for (const auto& record : sink.records()) out.push_back(record.message);
  return out;
}

// The capture flag is process-wide, so each test turns it on and resets it afterwards to keep it
// from leaking between tests.
class SpoolTest : public ::testing::Test {
 protected:
  void SetUp() override { exception_capture_allowed().store(true); }
  void TearDown() override { exception_capture_allowed().store(false); }
  fs::path spool() const { return dir_.path() / "telemetry_exceptions"; }
  test_support::TempDir dir_;
};

TEST_F(SpoolTest, AMinimalReportIsWrittenWithExactlyItsRequiredKeys) {
  // The false argument waits for the spool lock; true gives up when it is busy, as a later test
  // shows.
  const auto path = persist_report_inner(dir_.path(), report(5), false);
  ASSERT_TRUE(path);
  EXPECT_EQ(path->parent_path(), spool());
  const std::string name = path->filename().string();
  // 57 is 20 digits of time, a dash, 10 of pid, a dash, 20 of counter, and ".json"
  // (20+1+10+1+20+5).
  EXPECT_EQ(name.size(), 57u);
  EXPECT_TRUE(name.starts_with("00000000000000000005-")) << name;
  // Keys are camelCase, unset optional fields are omitted, and handled is always written.
  EXPECT_EQ(read_file(*path),
            "{\n  \"eventId\": \"11111111-1111-4111-8111-111111111111\",\n  \"kind\": \"panic\",\n"
            "  \"component\": \"core\",\n  \"message\": \"boom\",\n  \"handled\": false,\n"
            "  \"capturedAtUnixMs\": 5\n}");
  // Zero padding to fixed widths makes name order match numeric order of time, then pid, then
  // counter.
  EXPECT_EQ(report_file_name(5, 123, 7), "00000000000000000005-0000000123-00000000000000000007.json");
}

TEST_F(SpoolTest, AFullReportRoundTrips) {
  PendingExceptionReport full = report(9);
  full.error_code = "E1";
  full.location = "core/src/a.cpp:1:2";
  full.stack_trace = "0: f";
  full.react_component_stack = "at X";
  full.stack_chunk_ids = {{"b.js", "2"}, {"a.js", "1"}};
  full.thread_name = "ext-demo";
  full.capture_context = CaptureContext{"3.0.3", "abc", "rc", "simple", "linux", "x86_64", "s-1"};
  full.exception_steps = {nlohmann::json{{"$message", "m"}}};
  full.handled = true;
  const auto path = persist_report_inner(dir_.path(), full, false);
  ASSERT_TRUE(path);
  const auto loaded = load_pending_reports(dir_.path());
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0].report, full);
  EXPECT_EQ(loaded[0].path, *path);
}

TEST_F(SpoolTest, WritesNeedConsentAndTheNoWaitWriteGivesUpWhenTheSpoolIsBusy) {
  // With the flag off nothing is written, not even the directory.
  exception_capture_allowed().store(false);
  EXPECT_FALSE(persist_report_inner(dir_.path(), report(1), false));
  EXPECT_FALSE(fs::exists(spool()));
  exception_capture_allowed().store(true);

  std::atomic<bool> held{false};
  std::atomic<bool> release{false};
  // The holder takes the lock and keeps it until released; the main thread waits for held so the
  // no-wait write surely meets a busy spool.
  std::thread holder([&] {
    auto lock = lock_spool();
    held.store(true);
    while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  while (!held.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_FALSE(persist_report_inner(dir_.path(), report(2), true));
  EXPECT_FALSE(fs::exists(spool()));
  release.store(true);
  holder.join();
  EXPECT_TRUE(persist_report_inner(dir_.path(), report(2), true));
}

TEST_F(SpoolTest, WritingIntoAFullSpoolPrunesTheOldestAndCountersKeepOrder) {
  fs::create_directories(spool());
  // 32 existing files with times 100 to 131 fill the spool.
  for (int i = 0; i < 32; ++i) write_file(spool() / report_file_name(100 + i, 1, 0), "{}");
  logging::CaptureSink sink(logging::Level::Warn);
  const auto first = persist_report_inner(dir_.path(), report(500, "first"), false);
  const auto second = persist_report_inner(dir_.path(), report(500, "second"), false);
  ASSERT_TRUE(first && second);
  // Both reports share a timestamp, so the counter alone orders their names.
  EXPECT_LT(first->filename(), second->filename());
  const auto files = names(spool());
  EXPECT_EQ(files.size(), 32u);
  // Each write removes one oldest file, 100 then 101, so 102 leads and the count stays 32.
  EXPECT_EQ(files.front(), report_file_name(102, 1, 0));
  const auto records = sink.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].message, "telemetry exception spool reached its limit; dropping oldest reports");
  EXPECT_EQ(records[0].field_text("remove_count"), "1");
  EXPECT_EQ(records[0].field_text("max_reports"), "32");
}

TEST_F(SpoolTest, LoadingRemovesLeftoversPrunesToThirtyTwoAndPutsLegacyFilesFirst) {
  fs::create_directories(spool());
  // Pruning during these writes leaves only the 32 newest, times 1008 to 1039.
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(persist_report_inner(dir_.path(), report(1000 + i), false));
  // Oversized by hand: the writes above pruned as they went, so add more behind their back.
  const std::string readable = read_file(spool() / names(spool()).back());
  // Eight old-time files plus the unreadable one make 41 reports; pruning to 32 removes the 8 old
  // ones and the file for 1008, hence the count of 9.
  for (int i = 0; i < 8; ++i) write_file(spool() / report_file_name(10 + i, 1, 0), readable);
  write_file(spool() / "00000000000000000001-0000000001-00000000000000000000.json.tmp", "{");
  write_file(spool() / "zz-unreadable.json", "not json");
  write_file(dir_.path() / "telemetry_crash.json", readable);
  write_file(dir_.path() / "telemetry_exception.json", readable);
  logging::CaptureSink sink(logging::Level::Warn);
  const auto loaded = load_pending_reports(dir_.path());
  ASSERT_EQ(loaded.size(), 2u + 31u);  // 32 kept, the unreadable one among them dropped
  // Legacy single files come first, crash before exception, then spool reports in name order.
  EXPECT_EQ(loaded[0].path, dir_.path() / "telemetry_crash.json");
  EXPECT_EQ(loaded[1].path, dir_.path() / "telemetry_exception.json");
  EXPECT_TRUE(std::is_sorted(loaded.begin() + 2, loaded.end(),
                             [](const auto& a, const auto& b) { return a.path < b.path; }));
  EXPECT_FALSE(fs::exists(spool() / "00000000000000000001-0000000001-00000000000000000000.json.tmp"));
  EXPECT_FALSE(fs::exists(spool() / "zz-unreadable.json"));
  const auto logged = messages(sink);
  EXPECT_EQ(logged, (std::vector<std::string>{"telemetry exception spool reached its limit; dropping oldest reports",
                                              "discarding unreadable telemetry exception report"}));
  EXPECT_EQ(sink.records()[0].field_text("remove_count"), "9");

  // Acknowledging removes a file, and a second time is silent.
  acknowledge_report(loaded[0].path);
  acknowledge_report(loaded[0].path);
  EXPECT_FALSE(fs::exists(loaded[0].path));
  EXPECT_EQ(messages(sink).size(), 2u);
}

TEST_F(SpoolTest, UnreadableFilesTable) {
  // Not JSON, a missing capture time, a duplicated key, a non-boolean handled and a negative time
  // are each unreadable and deleted.
  const char* texts[] = {
      "not json",
      R"({"kind":"panic","component":"core","message":"m"})",
      R"({"kind":"panic","component":"core","message":"m","capturedAtUnixMs":1,"kind":"panic"})",
      R"({"kind":"panic","component":"core","message":"m","capturedAtUnixMs":1,"handled":"yes"})",
      R"({"kind":"panic","component":"core","message":"m","capturedAtUnixMs":-1})",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    fs::create_directories(spool());
    write_file(spool() / "a.json", text);
    EXPECT_TRUE(load_pending_reports(dir_.path()).empty());
    EXPECT_FALSE(fs::exists(spool() / "a.json"));
  }
  // Without eventId, with an unknown key and with a null errorCode the file still loads; handled
  // defaults to false.
  write_file(spool() / "a.json", R"({"kind":"panic","component":"core","message":"m","capturedAtUnixMs":1,"x":2,"errorCode":null})");
  const auto first = load_pending_reports(dir_.path());
  const auto second = load_pending_reports(dir_.path());
  ASSERT_EQ(first.size(), 1u);
  EXPECT_FALSE(first[0].report.handled);
  EXPECT_FALSE(first[0].report.error_code);
  // The missing event id is generated on each load and not stored, so two loads differ.
  EXPECT_NE(first[0].report.event_id, second[0].report.event_id);  // fresh each read
}

TEST_F(SpoolTest, ClearingRemovesReportsAndLegacyFilesAndTheEmptyDirectory) {
  clear_pending_reports(dir_.path());  // nothing there: silent
  ASSERT_TRUE(persist_report_inner(dir_.path(), report(1), false));
  // Temporary leftovers in the spool and next to the legacy file are removed too, and the emptied
  // directory goes with them.
  write_file(spool() / "x.json.tmp", "");
  write_file(dir_.path() / "telemetry_crash.json", "{}");
  write_file(dir_.path() / "telemetry_crash.json.tmp", "{}");
  logging::CaptureSink sink(logging::Level::Warn);
  clear_pending_reports(dir_.path());
  EXPECT_FALSE(fs::exists(spool()));
  EXPECT_FALSE(fs::exists(dir_.path() / "telemetry_crash.json"));
  EXPECT_FALSE(fs::exists(dir_.path() / "telemetry_crash.json.tmp"));

  ASSERT_TRUE(persist_report_inner(dir_.path(), report(1), false));
  // A file that is not a report survives, so the directory stays, and clearing logs no warning.
  write_file(spool() / "notes.txt", "keep");
  clear_pending_reports(dir_.path());
  EXPECT_EQ(names(spool()), std::vector<std::string>{"notes.txt"});
  EXPECT_TRUE(sink.records().empty());
}

}  // namespace
}  // namespace telemetry::exception
