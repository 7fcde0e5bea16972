/*
 * Exercises the public logging front end through capture sinks: each test installs a CaptureSink,
 * emits records with the level helpers, and inspects each captured record's level, target,
 * location, thread name and typed fields. Capture sinks are scoped, so a sink sees only the
 * records logged while it is alive and at or above its own level, and enabled() follows the same
 * rule. One test installs the process-wide logger. The init-failure case runs in a death-test
 * child so that it cannot disturb that single install.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "logging/logging.h"
#include "support.h"

namespace {

namespace fs = std::filesystem;
using logging::CaptureSink;
using logging::FieldValue;
using logging::Level;
using logging::test::read_file;
using logging::test::split_lines;
using logging::test::TempDir;

// Records carry the source path in this relative form, so the location checks compare against this
// exact string.
constexpr const char* this_file = "core/tests/logging/api_test.cpp";

TEST(LoggingApi, CaptureSinkSeesRecordsWithTheirFields) {
  CaptureSink sink;
  // Taken one line above the logging call, so the expected value is the line number of that call.
  const unsigned line = __LINE__ + 1;
  logging::warn("corvane::devices", "device found", {{"port", "/dev/ttyUSB0"}, {"index", 3}, {"ok", true}, {"ratio", 0.25}});

  const auto records = sink.records();
  ASSERT_EQ(records.size(), 1u);
  const auto& record = records[0];
  EXPECT_EQ(record.level, Level::Warn);
  EXPECT_EQ(record.target, "corvane::devices");
  EXPECT_EQ(record.message, "device found");
  EXPECT_EQ(record.file, this_file);
  EXPECT_EQ(record.line, line);
  EXPECT_EQ(record.thread_name, "main");
  // Fields keep their initializer order, and each value is compared with its stored variant
  // alternative, so 3 must be std::int64_t here rather than int.
  EXPECT_EQ(record.fields, (std::vector<std::pair<std::string, FieldValue>>{
                               {"port", std::string("/dev/ttyUSB0")},
                               {"index", std::int64_t{3}},
                               {"ok", true},
                               {"ratio", 0.25}}));
  // field_text renders any field as text: integers in decimal, booleans as true or false, and 0.25
  // as "0.25". An absent name gives nullopt rather than an empty string.
  EXPECT_EQ(record.field_text("port"), "/dev/ttyUSB0");
  EXPECT_EQ(record.field_text("index"), "3");
  EXPECT_EQ(record.field_text("ok"), "true");
  EXPECT_EQ(record.field_text("ratio"), "0.25");
  EXPECT_EQ(record.field_text("missing"), std::nullopt);

  // clear empties the buffer, but the sink stays installed.
  sink.clear();
  EXPECT_TRUE(sink.records().empty());
}

TEST(LoggingApi, PathFieldsAreAlwaysValidUtf8) {
  CaptureSink sink;
  // The path holds one valid multibyte character and one byte that is not UTF-8.
  logging::warn("corvane::test", "path", {{"dir", fs::path("/tmp/caf\xc3\xa9/\xff" "a")}});
  const auto records = sink.records();
  ASSERT_EQ(records.size(), 1u);
  // The valid character is kept as it is, and the stray byte becomes a replacement sequence, so
  // the text stays valid UTF-8.
  EXPECT_EQ(records[0].field_text("dir"), "/tmp/caf\xc3\xa9/\xef\xbf\xbd" "a");
}

TEST(LoggingApi, CaptureSinkTakesItsLevelAndAboveWhileAlive) {
  // This sink lives for the whole test and keeps only Warn and Error records.
  CaptureSink warnings(Level::Warn);
  {
    // A default-constructed sink takes every level, down to Trace.
    CaptureSink everything;
    logging::trace("t", "one");
    logging::debug("t", "two");
    logging::info("t", "three");
    logging::warn("t", "four");
    logging::error("t", "five");
    logging::log(Level::Info, "t", "six");
    std::vector<Level> levels;
    for (const auto& r : everything.records()) levels.push_back(r.level);
    EXPECT_EQ(levels, (std::vector<Level>{Level::Trace, Level::Debug, Level::Info, Level::Warn,
                                          Level::Error, Level::Info}));
  }
  // Logged after the inner sink is destroyed, so only the outer Warn sink can receive it.
  logging::error("t", "seven");
  std::vector<std::string> messages;
  for (const auto& r : warnings.records()) messages.push_back(r.message);
  // Records "one" to "three" and "six" are below Warn, so only four, five and seven reach this
  // sink.
  EXPECT_EQ(messages, (std::vector<std::string>{"four", "five", "seven"}));
}

TEST(LoggingApi, EnabledFollowsLiveCaptureSinks) {
  // No installed filter in these tests lets this target through.
  constexpr const char* target = "corvane::enabled_test";
  // With no sink alive and no filter passing this target, nothing is enabled, not even at Error.
  EXPECT_FALSE(logging::enabled(Level::Error, target));
  {
    CaptureSink sink(Level::Debug);
    // A live Debug sink enables Debug for this target, but Trace stays below the sink's level.
    EXPECT_TRUE(logging::enabled(Level::Debug, target));
    EXPECT_FALSE(logging::enabled(Level::Trace, target));
  }
  EXPECT_FALSE(logging::enabled(Level::Error, target));
}

TEST(LoggingApi, FieldsConvertFromCommonTypes) {
  const std::string text = "owned";
  const std::string_view view = "view";
  const fs::path path = "/var/log/x";
  // A null C string must become an empty string field.
  const char* no_text = nullptr;
  const logging::Field fields[] = {
      {"int", -5},   {"unsigned", 7u}, {"long long", 9000000000LL}, {"short", short{3}},
      {"char", 'x'}, {"bool", false},  {"float", 1.5f},             {"double", 2.5},
      {"literal", "literal"}, {"string", text}, {"view", view}, {"path", path},
      {"null", no_text}};
  // Signed integers widen to std::int64_t and unsigned ones to std::uint64_t. A char becomes a
  // one-character string, a float widens to double, and every text-like type becomes std::string.
  const FieldValue expected[] = {
      std::int64_t{-5}, std::uint64_t{7}, std::int64_t{9000000000}, std::int64_t{3},
      std::string("x"), false,            1.5,                      2.5,
      std::string("literal"), std::string("owned"), std::string("view"), std::string("/var/log/x"),
      std::string()};
  static_assert(std::size(fields) == std::size(expected));
  for (std::size_t i = 0; i < std::size(fields); ++i) {
    EXPECT_EQ(fields[i].value, expected[i]) << fields[i].name;
  }
}

TEST(LoggingApi, RecordsNameTheirThread) {
  CaptureSink sink;
  logging::info("t", "main thread");
  // A thread that never calls set_thread_name gets a generated "ThreadId(n)" name, and that name
  // stays the same for all of the thread's records.
  std::thread([] {
    logging::info("t", "unnamed");
    logging::info("t", "unnamed again");
  }).join();
  std::thread([] { logging::info("t", "another unnamed"); }).join();
  std::thread([] {
    // Setting the name before logging makes the records that follow on this thread carry it.
    logging::set_thread_name("core-runtime");
    logging::info("t", "named");
  }).join();

  const auto records = sink.records();
  ASSERT_EQ(records.size(), 5u);
  EXPECT_EQ(records[0].thread_name, "main");
  EXPECT_THAT(records[1].thread_name, testing::MatchesRegex("ThreadId\\([0-9]+\\)"));
  EXPECT_EQ(records[2].thread_name, records[1].thread_name);
  EXPECT_THAT(records[3].thread_name, testing::MatchesRegex("ThreadId\\([0-9]+\\)"));
  // Each unnamed thread gets its own generated name.
  EXPECT_NE(records[3].thread_name, records[1].thread_name);
  EXPECT_EQ(records[4].thread_name, "core-runtime");
}

TEST(LoggingApi, SystemThreadNameIsCutToFifteenBytesOnACharacterBoundary) {
  // Fifteen name bytes at most reach the system. A name whose 15-byte cut would split a multibyte
  // character loses that whole character, which leaves 14 bytes in the last case.
  const std::pair<std::string, std::string> cases[] = {
      {"short", "short"},
      {"exactly-15-byte", "exactly-15-byte"},
      {"a-very-long-thread-name", "a-very-long-thr"},
      {"abcdefghijklmn\xc3\xa9", "abcdefghijklmn"},  // "é" would straddle the limit
  };
  for (const auto& [name, system_name] : cases) {
    CaptureSink sink;
    std::string seen;
    std::thread([&name, &seen] {
      logging::set_thread_name(name);
      // Sixteen zeroed bytes hold the longest system name plus its terminator.
      char buffer[16] = {};
      ::pthread_getname_np(::pthread_self(), buffer, sizeof buffer);
      seen = buffer;
      logging::info("t", "named");
    }).join();
    EXPECT_EQ(seen, system_name);
    ASSERT_EQ(sink.records().size(), 1u);
    EXPECT_EQ(sink.records()[0].thread_name, name);  // records keep the whole name
  }
}

// Runs in a child process, so this process's logger stays uninstalled; the child reports through
// its exit code and its real standard error.
TEST(LoggingInitDeathTest, UnopenableLogDirLeavesStandardErrorOnly) {
  // "occupied" is a regular file, so "occupied/logs" can never become a directory.
  TempDir tmp;
  logging::test::write_file(tmp / "occupied", "");
  const auto run = [&tmp] {
    ::unsetenv("CORVANE_LOG");
    logging::LoggingOptions options;
    options.log_dir = tmp / "occupied/logs";
    // init still succeeds when the log file cannot be opened. Exit code 2 would mean that init
    // reported failure.
    if (!logging::init(options)) std::exit(2);
    // No file was opened, so active_log_dir must stay empty. Exit code 3 flags the opposite.
    if (logging::active_log_dir()) std::exit(3);
    logging::info("corvane::x", "still on stderr");
    std::exit(0);
  };
  // Standard error must hold exactly two lines, in this order: the open-failure report that names
  // core.log, then the JSON echo of the info record.
  EXPECT_EXIT(run(), testing::ExitedWithCode(0),
              "^corvane-core logger failed to open log file 'core\\.log': Not a directory\n"
              "\\{\"timestamp\":[^\n]*\"message\":\"still on stderr\"[^\n]*\\}\n$");
}

// The process-wide logger can be installed only once per process, so this is the one test that
// installs it; the others rely on capture sinks and targets its filter does not pass.
TEST(LoggingApi, InitInstallsOnceAndLaterCallsChangeNothing) {
  if (logging::active_log_dir()) GTEST_SKIP() << "already initialized in this process";
  TempDir tmp;
  ::unsetenv("CORVANE_LOG");
  logging::LoggingOptions first;
  first.log_dir = tmp / "data/logs";
  // Only this target at Info and above passes. The debug record and the record for the other
  // target never reach the file.
  first.default_filter = "corvane::init_test=info";
  first.echo_to_stderr = false;
  ASSERT_TRUE(logging::init(first).has_value());
  EXPECT_EQ(logging::active_log_dir(), tmp / "data/logs");

  logging::info("corvane::init_test", "first set-up", {{"round", 1}});
  logging::debug("corvane::init_test", "below the filter");
  logging::error("corvane::elsewhere", "matched by no directive");

  // This copy has another directory and a looser filter. If the second init took effect, "other"
  // would exist and debug records would pass.
  auto second = first;
  second.log_dir = tmp / "other";
  second.default_filter = "trace";
  const auto again = logging::init(second);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), "the process-wide logger has already been initialized");
  EXPECT_EQ(logging::active_log_dir(), tmp / "data/logs");
  EXPECT_FALSE(fs::exists(tmp / "other"));

  logging::info("corvane::init_test", "still the first", {{"round", 2}});
  logging::debug("corvane::init_test", "still below the filter");

  // The file holds only the two Info records for the filtered target, one from each round.
  const auto lines = split_lines(read_file(tmp / "data/logs/core.log"));
  ASSERT_EQ(lines.size(), 2u);
  for (int round = 1; round <= 2; ++round) {
    const auto json = nlohmann::json::parse(lines[static_cast<std::size_t>(round - 1)]);
    EXPECT_EQ(json["round"], round);
    EXPECT_EQ(json["target"], "corvane::init_test");
    EXPECT_EQ(json["filename"], this_file);
    // No runtime profile was set, so the file lines carry the default, "advanced".
    EXPECT_EQ(json["runtimeProfile"], "advanced");
  }
}

}  // namespace
