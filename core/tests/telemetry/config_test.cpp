/*
 * Checks how the telemetry config file telemetry.json in a given directory is read, created and
 * saved. load_existing only reads: it returns nothing for a missing or malformed file and never
 * logs or writes. load_or_create falls back to a fresh, disabled, undecided config with a version
 * 4 UUID, writes it, and logs a warning only when an existing file could not be parsed. save
 * writes through a temporary file named with the process id and a counter, then renames it; a
 * failure names the step and the paths involved.
 */
#include "telemetry/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>

#include <fmt/format.h>

#include "kit/files.h"
#include "logging/logging.h"

namespace telemetry::config {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::write_file;

// Only lowercase hex passes, the version digit must be 4 and the variant digit one of 8, 9, a or
// b; the anchors make the whole string match. The static regex is compiled once for all calls.
bool is_uuid_v4(const std::string& text) {
  static const std::regex pattern("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  return std::regex_match(text, pattern);
}

// Collects the message of every captured record whatever its level, so a test can compare the
// exact sequence of log lines.
std::vector<std::string> warnings(const logging::CaptureSink& sink) {
  std::vector<std::string> out;
  for (const auto& record : sink.records()) out.push_back(record.message);
  return out;
}

TEST(TelemetryConfig, ReadsTheFileAndCountsAMissingDecisionAsDecided) {
  struct Case {
    const char* text;
    std::optional<TelemetryConfig> expected;
  };
  // The first case has no consentDecided and still expects true. Unknown keys such as "other" are
  // ignored. A string for enabled, a missing key, a duplicated key with the same value, and text
  // after the object all make the load fail.
  const Case cases[] = {
      {R"({"distinctId":"id-1","enabled":true})", TelemetryConfig{"id-1", true, true}},
      {R"({"distinctId":"id-2","enabled":false,"consentDecided":false,"other":[1]})", TelemetryConfig{"id-2", false, false}},
      {R"({"distinctId":"id-3","enabled":"yes"})", std::nullopt},
      {R"({"distinctId":"id-4"})", std::nullopt},
      {R"({"enabled":true})", std::nullopt},
      {R"({"distinctId":"a","enabled":true,"enabled":true})", std::nullopt},
      {R"({"distinctId":"a","enabled":true} x)", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Each case gets its own directory, so no file carries over between cases.
    test_support::TempDir dir;
    write_file(dir.path() / "telemetry.json", c.text);
    // The sink starts after the file is written, so it captures only what load_existing logs,
    // which must be nothing even when it fails.
    logging::CaptureSink sink;
    EXPECT_EQ(load_existing(dir.path()), c.expected);
    EXPECT_TRUE(sink.records().empty());
    // The file must be byte-identical afterwards: loading never repairs or rewrites it.
    EXPECT_EQ(read_file(dir.path() / "telemetry.json"), c.text);  // never written
  }
}

TEST(TelemetryConfig, AMissingFileIsCreatedSilentlyAnUnparsableOneWithAWarning) {
  test_support::TempDir dir;
  EXPECT_EQ(load_existing(dir.path()), std::nullopt);
  EXPECT_FALSE(fs::exists(dir.path() / "telemetry.json"));

  logging::CaptureSink sink;
  const auto created = load_or_create(dir.path());
  EXPECT_TRUE(is_uuid_v4(created.distinct_id)) << created.distinct_id;
  EXPECT_FALSE(created.enabled);
  EXPECT_FALSE(created.consent_decided);
  EXPECT_TRUE(warnings(sink).empty());
  // Two-space indent, key order distinctId, enabled, consentDecided, and no trailing newline; the
  // doubled braces are fmt escapes for literal braces.
  EXPECT_EQ(read_file(dir.path() / "telemetry.json"),
            fmt::format("{{\n  \"distinctId\": \"{}\",\n  \"enabled\": false,\n  \"consentDecided\": false\n}}",
                        created.distinct_id));
  EXPECT_EQ(load_or_create(dir.path()), created);  // read back, not recreated

  // enabled is the number 1 here, not a boolean, so the file counts as unparsable and gets
  // replaced with a new id.
  write_file(dir.path() / "telemetry.json", R"({"distinctId":"x","enabled":1})");
  const auto replaced = load_or_create(dir.path());
  EXPECT_NE(replaced.distinct_id, created.distinct_id);
  EXPECT_FALSE(replaced.consent_decided);
  EXPECT_EQ(warnings(sink), (std::vector<std::string>{"failed to parse telemetry config, creating a new one"}));
  EXPECT_EQ(load_existing(dir.path()), replaced);
}

TEST(TelemetryConfig, AFailedInitialSaveIsLoggedAndTheConfigStillUsed) {
  test_support::TempDir tmp;
  // A regular file stands where the config directory should be, so creating the temporary file
  // inside it fails with "Not a directory".
  write_file(tmp.path() / "blocker", "");
  logging::CaptureSink sink;
  const auto config = load_or_create(tmp.path() / "blocker");
  EXPECT_TRUE(is_uuid_v4(config.distinct_id));
  const auto records = sink.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, "failed to save initial telemetry config");
  // The temporary name is "<dir>/.telemetry.json.tmp-<pid>-" followed by a counter; the error text
  // wraps each quoted path in single quotes.
  const std::string temp_prefix = fmt::format("Failed to create telemetry config '\"{}/.telemetry.json.tmp-{}-",
                                              (tmp.path() / "blocker").string(), ::getpid());
  EXPECT_TRUE(records[0].field_text("err")->starts_with(temp_prefix)) << *records[0].field_text("err");
  EXPECT_TRUE(records[0].field_text("err")->ends_with("': Not a directory (os error 20)"));
}

TEST(TelemetryConfig, SavesThroughUniqueTemporaryNamesAndReportsTheFailedStep) {
  test_support::TempDir dir;
  const TelemetryConfig config{"0d6f0c38-7d8a-4c57-9d55-3f7e6a0b1c2d", true, true};
  ASSERT_TRUE(save(dir.path(), config));
  EXPECT_EQ(read_file(dir.path() / "telemetry.json"),
            "{\n  \"distinctId\": \"0d6f0c38-7d8a-4c57-9d55-3f7e6a0b1c2d\",\n  \"enabled\": true,\n"
            "  \"consentDecided\": true\n}");

  // A directory where the file should be: the rename fails, naming both paths; the next save takes
  // the next temporary name.
  test_support::TempDir other;
  // A non-empty directory at the target name makes the final rename fail, after the temporary file
  // was written.
  fs::create_directories(other.path() / "telemetry.json" / "inside");
  auto first = save(other.path(), config);
  auto second = save(other.path(), config);
  ASSERT_FALSE(first);
  ASSERT_FALSE(second);
  // Checks the prefix and suffix of a rename error, then reads the counter that follows the
  // prefix; stoull stops at the first non-digit.
  const auto number = [&](const std::string& error) {
    const std::string prefix = fmt::format("Failed to move telemetry config '\"{}/.telemetry.json.tmp-{}-",
                                           other.path().string(), ::getpid());
    EXPECT_TRUE(error.starts_with(prefix)) << error;
    EXPECT_TRUE(error.ends_with(fmt::format("\"' -> '\"{}/telemetry.json\"': Is a directory (os error 21)",
                                            other.path().string())))
        << error;
    return std::stoull(error.substr(prefix.size()));
  };
  // The counter rises by one per save in this process, so two saves never share a temporary name.
  EXPECT_EQ(number(second.error()), number(first.error()) + 1);
  EXPECT_TRUE(fs::is_directory(other.path() / "telemetry.json" / "inside"));
}

}  // namespace
}  // namespace telemetry::config
