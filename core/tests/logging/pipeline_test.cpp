/*
 * Tests Pipeline, which joins the filter, the standard error echo and the rotating log file, and
 * the LineWriter and RotatingFile under it. A record written to a Pipeline goes to the error sink
 * in formatter order, while the file gets an enriched, key-sorted copy. The constructor takes the
 * options, an optional environment filter value and the error sink. It reports filter warnings and
 * file-open failures on that sink and keeps echoing when the file cannot be opened. Each test
 * reads back the text its ErrCapture sink received.
 */
#include "logging/pipeline.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "logging/format.h"
#include "logging/line_writer.h"
#include "support.h"
#include "util/build_info.h"

namespace {

namespace fs = std::filesystem;
using logging::Field;
using logging::Level;
using logging::LoggingOptions;
using logging::detail::LineWriter;
using logging::detail::Pipeline;
using logging::detail::RotatingFile;
using logging::test::ErrCapture;
using logging::test::keys_in_text_order;
using logging::test::make_record;
using logging::test::read_file;
using logging::test::split_lines;
using logging::test::TempDir;
using logging::test::write_file;

// Only log_dir is set. The other options keep their defaults, which the tests below rely on: stem
// core, echo on and runtime profile "advanced".
LoggingOptions options_in(const fs::path& dir) {
  LoggingOptions options;
  options.log_dir = dir;
  return options;
}

TEST(LoggingPipeline, FileLineIsSortedAndEnrichedWhileStderrKeepsFormatterOrder) {
  TempDir tmp;
  ErrCapture err;
  auto options = options_in(tmp / "logs");
  options.runtime_profile = "simple";
  // std::nullopt means the environment variable is unset, so the default filter applies.
  Pipeline pipeline(options, std::nullopt, err.sink());
  ASSERT_EQ(pipeline.log_dir(), tmp / "logs");

  const Field fields[] = {{"port", 8080}, {"Zone", "living room"}, {"ok", true}};
  const auto record = make_record(Level::Info, "corvane::server", "listener started", fields);
  pipeline.write(record);

  // The echo is exactly the formatter output, line feed included, with nothing added.
  EXPECT_EQ(err.text(), logging::detail::format_line(record));
  EXPECT_EQ(keys_in_text_order(err.text()),
            (std::vector<std::string>{"timestamp", "level", "message", "port", "Zone", "ok",
                                      "target", "filename", "line_number", "threadName"}));

  const auto file_text = read_file(tmp / "logs/core.log");
  // The file line ends with the object's closing brace and one line feed.
  ASSERT_TRUE(file_text.ends_with("}\n"));
  const auto lines = split_lines(file_text);
  ASSERT_EQ(lines.size(), 1u);
  const auto keys = keys_in_text_order(lines[0]);
  EXPECT_TRUE(std::ranges::is_sorted(keys)) << lines[0];
  const auto json = nlohmann::json::parse(lines[0]);
  EXPECT_EQ(json["app"], "corvane-core");
  EXPECT_EQ(json["version"], build_info::version);
  EXPECT_EQ(json["buildSha"], build_info::build_sha);
  EXPECT_EQ(json["releaseChannel"], logging::release_channel(build_info::version));
  EXPECT_EQ(json["pid"], ::getpid());
  EXPECT_EQ(json["runtimeProfile"], "simple");
  EXPECT_EQ(json["port"], 8080);
  EXPECT_EQ(json["message"], "listener started");
}

TEST(LoggingPipeline, RecordVersionIsKeptButRuntimeProfileIsReplaced) {
  TempDir tmp;
  ErrCapture err;
  Pipeline pipeline(options_in(tmp.path()), std::nullopt, err.sink());
  const Field fields[] = {{"version", "0.0.1-plugin"}, {"runtimeProfile", "simple"}};
  pipeline.write(make_record(Level::Warn, "corvane::plugins", "plugin loaded", fields));

  const auto json = nlohmann::json::parse(read_file(tmp / "core.log"));
  EXPECT_EQ(json["version"], "0.0.1-plugin");
  // The record's version field wins in the file, but runtimeProfile takes the pipeline's default
  // profile. The echo keeps the record's own value.
  EXPECT_EQ(json["runtimeProfile"], "advanced");
  EXPECT_EQ(nlohmann::json::parse(err.text())["runtimeProfile"], "simple");
}

TEST(LoggingPipeline, FieldNamedMessageReachesTheFileBesideTheMessage) {
  TempDir tmp;
  ErrCapture err;
  Pipeline pipeline(options_in(tmp.path()), std::nullopt, err.sink());
  const Field fields[] = {{"plugin_id", "demo"}, {"message", "hello from the script"}};
  pipeline.write(make_record(Level::Info, "corvane::plugins", "plugin log", fields));

  const auto json = nlohmann::json::parse(read_file(tmp / "core.log"));
  EXPECT_EQ(json["message"], "plugin log");
  // The field is renamed rather than dropped, so a plugin's own message survives beside the
  // record's message.
  EXPECT_EQ(json["field.message"], "hello from the script");
  EXPECT_EQ(json["plugin_id"], "demo");
}

TEST(LoggingPipeline, FilterComesFromTheEnvironmentUnlessItIsBlank) {
  struct Case {
    std::optional<std::string_view> env;
    bool debug_passes;
    bool info_passes;
  };
  // Blank, whitespace-only and non-UTF-8 values act as unset and leave the Info default. "error"
  // shows that a non-blank value replaces the default outright.
  const Case cases[] = {
      {std::nullopt, false, true}, {"debug", true, true}, {"", false, true},
      {"  ", false, true},         {"error", false, false}, {"\xff", false, true},
  };
  for (const auto& c : cases) {
    ErrCapture err;
    Pipeline pipeline(LoggingOptions{}, c.env, err.sink());
    EXPECT_EQ(pipeline.enabled(Level::Debug, "corvane::x"), c.debug_passes) << c.env.value_or("<unset>");
    EXPECT_EQ(pipeline.enabled(Level::Info, "corvane::x"), c.info_passes) << c.env.value_or("<unset>");
    // None of these expressions produce a skipped-directive message.
    EXPECT_EQ(err.text(), "");
  }
}

TEST(LoggingPipeline, DefaultFilterAppliesWithoutEnvironment) {
  LoggingOptions options;
  options.default_filter = "corvane::store=trace";
  Pipeline pipeline(options, std::nullopt, ErrCapture().sink());
  EXPECT_TRUE(pipeline.enabled(Level::Trace, "corvane::store"));
  // The default filter names only the store target, so other targets are closed even at Error.
  EXPECT_FALSE(pipeline.enabled(Level::Error, "corvane::server"));
}

TEST(LoggingPipeline, SkippedDirectivesAreReportedOnStderr) {
  ErrCapture err;
  Pipeline pipeline(LoggingOptions{}, "debug,no such,x=loud", err.sink());
  // One report per skipped directive, in input order, while the valid "debug" still takes effect.
  EXPECT_EQ(err.text(),
            "corvane-core logger skipped a log filter directive: 'no such' is neither a level nor "
            "a target\n"
            "corvane-core logger skipped a log filter directive: 'x=loud' has no valid level\n");
  EXPECT_TRUE(pipeline.enabled(Level::Debug, "any"));
}

TEST(LoggingPipeline, UnopenableLogDirLeavesStderrOnly) {
  TempDir tmp;
  write_file(tmp / "occupied", "");
  ErrCapture err;
  auto options = options_in(tmp / "occupied/logs");
  options.file_stem = "service";
  Pipeline pipeline(options, std::nullopt, err.sink());
  // The report names only the file name built from file_stem, not the full path.
  EXPECT_EQ(err.text(), "corvane-core logger failed to open log file 'service.log': Not a directory\n");
  EXPECT_EQ(pipeline.log_dir(), std::nullopt);

  const auto record = make_record(Level::Info, "corvane::x", "still heard");
  pipeline.write(record);
  pipeline.write(record);
  // The failure is reported once, at construction. Each later write adds just its echo line.
  EXPECT_EQ(split_lines(err.text()).size(), 3u);  // reported once, then the two lines
  EXPECT_TRUE(err.text().ends_with(logging::detail::format_line(record)));
}

TEST(LoggingPipeline, NoLogDirMeansNoFileAndNoComplaint) {
  ErrCapture err;
  Pipeline pipeline(LoggingOptions{}, std::nullopt, err.sink());
  EXPECT_EQ(pipeline.log_dir(), std::nullopt);
  EXPECT_EQ(err.text(), "");
}

TEST(LoggingPipeline, EchoCanBeSwitchedOff) {
  TempDir tmp;
  ErrCapture err;
  auto options = options_in(tmp.path());
  options.echo_to_stderr = false;
  Pipeline pipeline(options, std::nullopt, err.sink());
  pipeline.write(make_record(Level::Error, "corvane::x", "quiet"));
  EXPECT_EQ(err.text(), "");
  EXPECT_EQ(split_lines(read_file(tmp / "core.log")).size(), 1u);
}

TEST(LoggingPipeline, ConcurrentRecordsNeverInterleave) {
  TempDir tmp;
  ErrCapture err;
  auto options = options_in(tmp.path());
  // The 16 KiB limit forces many rotations during the run, and 1000 archives keep every rotated
  // file so that all lines can be counted.
  options.max_file_bytes = 16 * 1024;
  options.max_archives = 1000;  // enough to keep every line
  Pipeline pipeline(options, std::nullopt, err.sink());

  constexpr int threads = 8;
  constexpr int per_thread = 250;
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&pipeline, t] {
      // Each thread pads its lines to a different length, from 0 to 140 bytes, so mixed-up writes
      // would leave lines that do not parse.
      const std::string padding(static_cast<std::size_t>(t) * 20, 'p');
      for (int i = 0; i < per_thread; ++i) {
        const Field fields[] = {{"thread", t}, {"i", i}, {"padding", padding}};
        pipeline.write(make_record(Level::Info, "corvane::load", "tick", fields));
      }
    });
  }
  for (auto& worker : workers) worker.join();

  std::vector<int> seen(threads, 0);
  std::size_t files = 0;
  for (const auto& entry : fs::directory_iterator(tmp.path())) {
    ++files;
    EXPECT_LE(entry.file_size(), options.max_file_bytes) << entry.path();
    for (const auto& line : split_lines(read_file(entry.path()))) {
      // Parsing without exceptions turns a broken line into a discarded value, which the next
      // check reports along with the line.
      const auto json = nlohmann::json::parse(line, nullptr, false);
      ASSERT_TRUE(json.is_object()) << line;
      // Counted per thread across all files. Each thread must appear exactly 250 times, so no line
      // is lost or written twice.
      ++seen[json["thread"].get<std::size_t>()];
    }
  }
  EXPECT_GT(files, 1u);
  EXPECT_EQ(seen, std::vector<int>(threads, per_thread));

  const auto err_lines = split_lines(err.text());
  // The echo must hold one whole JSON line per record: 8 × 250 = 2000.
  EXPECT_EQ(err_lines.size(), static_cast<std::size_t>(threads * per_thread));
  for (const auto& line : err_lines) {
    ASSERT_TRUE(nlohmann::json::parse(line, nullptr, false).is_object()) << line;
  }
}

// A rotating file with a 10-byte limit and two archives.
void attach_small_file(LineWriter& writer, const fs::path& dir, std::string_view stem = "core") {
  // value() throws if the open fails, which fails the calling test.
  writer.attach(RotatingFile::open(dir, stem, 10, 2).value());
}

TEST(LoggingLineWriter, BlankBuffersWriteNothing) {
  TempDir tmp;
  ErrCapture err;
  LineWriter writer(err.sink(), "advanced", true);
  attach_small_file(writer, tmp.path());
  // Buffers made only of line breaks, including the empty one, produce neither an echo nor a file
  // line.
  for (std::string_view blank : {"", "\n", "\r\n\n\r"}) writer.write(blank);
  EXPECT_EQ(err.text(), "");
  EXPECT_EQ(read_file(tmp / "core.log"), "");
}

TEST(LoggingLineWriter, NonJsonLinesReachTheFileUnchangedWithOneLineFeed) {
  TempDir tmp;
  ErrCapture err;
  LineWriter writer(err.sink(), "advanced", true);
  // A limit of 0 means no rotation, so all three lines land in one file.
  writer.attach(RotatingFile::open(tmp.path(), "core", 0, 2).value());
  writer.write("plain text\r\n\n");
  writer.write("[1,2]\n");
  writer.write("{\"b\":1,\"a\":2}\r\n");
  // The echo gets each buffer exactly as given, line breaks and all.
  EXPECT_EQ(err.text(), "plain text\r\n\n[1,2]\n{\"b\":1,\"a\":2}\r\n");
  const auto lines = split_lines(read_file(tmp / "core.log"));
  ASSERT_EQ(lines.size(), 3u);
  // In the file, trailing CR and LF characters are stripped and one line feed is added, so the
  // blank line after "plain text" disappears.
  EXPECT_EQ(lines[0], "plain text");
  EXPECT_EQ(lines[1], "[1,2]");
  // A JSON object is enriched and sorted, so "a" comes before "app" and "b" after it.
  EXPECT_TRUE(lines[2].starts_with("{\"a\":2,\"app\":\"corvane-core\",\"b\":1,")) << lines[2];
}

TEST(LoggingLineWriter, WriteFailureIsReportedWithTheUsualFileName) {
  TempDir tmp;
  ErrCapture err;
  LineWriter writer(err.sink(), "advanced", true);
  attach_small_file(writer, tmp / "logs", "service");
  writer.write("first line\n");
  // With the directory gone, the next line's rotation cannot reopen the file.
  fs::remove_all(tmp / "logs");
  writer.write("second line\n");  // needs a rotation, which cannot reopen the file
  // Both lines still reach the echo. The report names core.log even though the file was opened
  // with the stem "service", followed by the system error text.
  EXPECT_EQ(err.text(),
            "first line\nsecond line\n"
            "corvane-core logger failed to write core.log: No such file or directory\n");
}

}  // namespace
