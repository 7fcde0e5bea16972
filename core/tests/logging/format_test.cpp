/*
 * Pins the text format of log lines. format_line renders a record as one compact JSON object plus
 * a line feed, with the keys in a fixed order: timestamp, level, message, the record's fields,
 * then target, filename, line_number and threadName. enrich_file_line takes such a line, adds
 * identity keys for the file copy and sorts all keys by bytes. Anything that is not a single JSON
 * object passes through enrich_file_line untouched. release_channel maps the suffix of a version
 * to a channel name.
 */
#include "logging/format.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "logging/logging.h"
#include "support.h"
#include "util/build_info.h"

namespace {

using logging::Field;
using logging::Level;
using logging::detail::enrich_file_line;
using logging::detail::format_line;
using logging::detail::format_timestamp;
using logging::test::keys_in_text_order;
using logging::test::make_record;

TEST(LoggingFormat, TimestampIsUtcWithSixFractionDigits) {
  using namespace std::chrono;
  struct Case {
    system_clock::time_point time;
    const char* expected;
  };
  // The cases cover the epoch, the last microsecond of a leap day and a time before the epoch. 7
  // µs after 23:59:59 on the last day of 1969 prints .000007, so the fraction counts forward from
  // the whole second.
  const Case cases[] = {
      {system_clock::time_point{}, "1970-01-01T00:00:00.000000Z"},
      {logging::test::fixed_time(), "2024-05-01T12:30:05.123456Z"},
      {sys_days{year{2024} / February / 29} + hours{23} + minutes{59} + seconds{59} +
           microseconds{999999} + nanoseconds{999},  // truncated, not rounded into March
       "2024-02-29T23:59:59.999999Z"},
      {sys_days{year{1969} / December / 31} + hours{23} + minutes{59} + seconds{59} +
           microseconds{7},
       "1969-12-31T23:59:59.000007Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_timestamp(c.time), c.expected);
}

TEST(LoggingFormat, LineIsCompactJsonWithFieldsAtTopLevelInFormatterOrder) {
  // The largest uint64 value must print in full as 18446744073709551615, neither wrapped to a
  // negative number nor turned into a double.
  const Field fields[] = {{"port", 8080},        {"ratio", 0.5},   {"ok", true},
                          {"name", "kitchen"}, {"delta", -3},    {"big", std::numeric_limits<std::uint64_t>::max()}};
  const auto line = format_line(make_record(Level::Info, "corvane::runner", "device runner started", fields));
  EXPECT_EQ(line,
            "{\"timestamp\":\"2024-05-01T12:30:05.123456Z\",\"level\":\"INFO\","
            "\"message\":\"device runner started\",\"port\":8080,\"ratio\":0.5,\"ok\":true,"
            "\"name\":\"kitchen\",\"delta\":-3,\"big\":18446744073709551615,"
            "\"target\":\"corvane::runner\",\"filename\":\"core/src/runner/runner.cpp\","
            "\"line_number\":42,\"threadName\":\"core-runtime\"}\n");
}

TEST(LoggingFormat, LevelNamesAreUpperCase) {
  const std::pair<Level, const char*> cases[] = {{Level::Trace, "TRACE"}, {Level::Debug, "DEBUG"},
                                                 {Level::Info, "INFO"},   {Level::Warn, "WARN"},
                                                 {Level::Error, "ERROR"}};
  for (const auto& [level, name] : cases) {
    // Only the level key is checked, by parsing the line rather than by comparing exact text.
    EXPECT_EQ(nlohmann::json::parse(format_line(make_record(level, "t", "m")))["level"], name);
  }
}

TEST(LoggingFormat, FieldsNamedLikeLineKeysKeepTheirValuesBeside) {
  const Field fields[] = {{"level", "fake"},   {"message", "fake"},    {"target", "fake"},
                          {"timestamp", "fake"}, {"filename", "fake"}, {"line_number", 1},
                          {"threadName", "fake"}, {"kept", 1}};
  const auto line = format_line(make_record(Level::Warn, "corvane::x", "real", fields));
  // A field whose name clashes with a built-in key is written in place under a "field." prefix.
  // The built-in keys keep their real values and no key appears twice; the non-clashing field
  // "kept" stays unprefixed.
  EXPECT_EQ(keys_in_text_order(line),
            (std::vector<std::string>{"timestamp", "level", "message", "field.level", "field.message",
                                      "field.target", "field.timestamp", "field.filename",
                                      "field.line_number", "field.threadName", "kept", "target",
                                      "filename", "line_number", "threadName"}));
  const auto json = nlohmann::json::parse(line);
  EXPECT_EQ(json["level"], "WARN");
  EXPECT_EQ(json["message"], "real");
  EXPECT_EQ(json["field.message"], "fake");
  EXPECT_EQ(json["field.line_number"], 1);
  EXPECT_EQ(json["target"], "corvane::x");
}

TEST(LoggingFormat, TextThatIsNotUtf8StillGivesValidJson) {
  const Field fields[] = {{"path", std::string("/tmp/\xff\xfe")}};
  const auto line = format_line(make_record(Level::Info, "t", "bad \xc3 byte", fields));
  // Invalid bytes are replaced, not escaped or dropped. A lone lead byte becomes one replacement
  // sequence, and each of the two bad path bytes becomes one.
  const auto json = nlohmann::json::parse(line);  // throws if the line were not valid
  EXPECT_EQ(json["message"], "bad \xef\xbf\xbd byte");
  EXPECT_EQ(json["path"], "/tmp/\xef\xbf\xbd\xef\xbf\xbd");
}

TEST(LoggingFormat, FileLineHasIdentityKeysInByteOrder) {
  const Field fields[] = {{"Zone", "upper case sorts first"}, {"_id", 7}, {"port", 1}};
  const auto formatted = format_line(make_record(Level::Info, "corvane::server", "listening", fields));
  // The line is passed here without its line feed, and the checks below expect none in the result.
  const auto enriched = enrich_file_line(formatted.substr(0, formatted.size() - 1), "simple", 4242);

  const auto keys = keys_in_text_order(enriched);
  // Byte order puts the upper-case "Zone" before "_id", and both before the lower-case keys.
  EXPECT_TRUE(std::ranges::is_sorted(keys)) << enriched;
  // The six added keys are app, buildSha, pid, releaseChannel, runtimeProfile and version.
  EXPECT_EQ(keys, (std::vector<std::string>{"Zone", "_id", "app", "buildSha", "filename", "level",
                                            "line_number", "message", "pid", "port",
                                            "releaseChannel", "runtimeProfile", "target",
                                            "threadName", "timestamp", "version"}));
  const auto json = nlohmann::json::parse(enriched);
  EXPECT_EQ(json["app"], "corvane-core");
  EXPECT_EQ(json["version"], build_info::version);
  EXPECT_EQ(json["buildSha"], build_info::build_sha);
  EXPECT_EQ(json["releaseChannel"], logging::release_channel(build_info::version));
  EXPECT_EQ(json["pid"], 4242);
  EXPECT_EQ(json["runtimeProfile"], "simple");
  EXPECT_EQ(enriched.find('\n'), std::string::npos);
}

TEST(LoggingFormat, RecordFieldsWinExceptRuntimeProfile) {
  const Field fields[] = {{"version", "9.9.9-custom"}, {"app", "plugin-host"}, {"pid", 1},
                          {"buildSha", "abc"},         {"releaseChannel", "mine"},
                          {"runtimeProfile", "bogus"}};
  const auto formatted = format_line(make_record(Level::Info, "t", "m", fields));
  const auto json = nlohmann::json::parse(enrich_file_line(formatted, "advanced", 4242));
  // A record field named like an identity key overrides the added value, except runtimeProfile,
  // where the profile argument "advanced" beats the field's "bogus".
  EXPECT_EQ(json["version"], "9.9.9-custom");
  EXPECT_EQ(json["app"], "plugin-host");
  EXPECT_EQ(json["pid"], 1);
  EXPECT_EQ(json["buildSha"], "abc");
  EXPECT_EQ(json["releaseChannel"], "mine");
  EXPECT_EQ(json["runtimeProfile"], "advanced");
}

TEST(LoggingFormat, LinesThatAreNotJsonObjectsReachTheFileUnchanged) {
  // Any text that does not parse as exactly one JSON object is returned as it is, including an
  // unterminated object and an object followed by extra text.
  for (const std::string line : {"plain text", "[1,2,3]", "\"text\"", "42", "{\"open\":", "{} trailing"}) {
    EXPECT_EQ(enrich_file_line(line, "simple", 1), line);
  }
}

TEST(LoggingReleaseChannel, FollowsTheVersionSuffix) {
  // The channel comes from a case-insensitive prefix of the text after the first '-': rc, beta,
  // alpha or dev. No '-' gives stable. Any other suffix, including an empty one or a lone "r",
  // gives prerelease, and "DEVELOP" still gives dev.
  const std::pair<const char*, const char*> cases[] = {
      {"2.1.0", "stable"},         {"", "stable"},
      {"2.1.0-rc1", "rc"},         {"2.1.0-RC.2", "rc"},
      {"2.1.0-beta", "beta"},      {"2.1.0-Beta3", "beta"},
      {"2.1.0-alpha.1", "alpha"},  {"2.1.0-dev", "dev"},
      {"2.1.0-DEVELOP", "dev"},    {"2.1.0-", "prerelease"},
      {"2.1.0-nightly", "prerelease"}, {"2.1.0-r", "prerelease"},
      {"2.1.0-x-rc1", "prerelease"},   // only the text after the first "-" counts, from its start
      {"2.1.0-rc-x", "rc"},
  };
  for (const auto& [version, channel] : cases) {
    EXPECT_EQ(logging::release_channel(version), channel) << version;
  }
}

}  // namespace
