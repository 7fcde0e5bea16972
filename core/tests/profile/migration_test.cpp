/*
 * Exercises migrate_legacy_layout and AppPaths::prepare end to end on real temporary trees. The
 * Migration fixture puts the shared directory at "config" inside a temp dir and names the profile
 * roots and the marker. The tests cover the first copy into both profiles and the outcome or error
 * text for each later disk state, always with the legacy entries unchanged. They also cover strict
 * comparison against existing profile files when there is no marker, lenient rebuild with a
 * warning when the marker is invalid, and refusal of links and pipes. The AppPaths tests check
 * returned paths, log records, error texts and the JSON names of RuntimeProfile.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "logging/logging.h"
#include "profile/app_paths.h"
#include "profile/marker.h"
#include "profile/migration.h"
#include "profile_tree.h"
#include "kit/files.h"

namespace {

using profile::AppPaths;
using profile::MigrationOutcome;
using profile::RuntimeProfile;
using profile_test::fs::path;
using test_support::read_file;
using test_support::write_file;
namespace fs = profile_test::fs;

// Entries in "profiles" whose names start with a dot: staging directories and marker side files.
std::vector<std::string> dot_entries(const path& shared) {
  // Used to assert that no staging directory or side file is left behind.
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(shared / "profiles")) {
    const auto name = e.path().filename().string();
    if (name.front() == '.') out.push_back(name);
  }
  return out;
}

std::string outcome_of(const std::expected<MigrationOutcome, std::string>& result) {
  // Success becomes the outcome's name and failure becomes "error: " plus the text, so a table can
  // expect either with one string.
  return result ? std::string(profile::outcome_name(*result)) : "error: " + result.error();
}

class Migration : public ::testing::Test {
 protected:
  // Nothing exists under the temp dir until a test writes the legacy layout.
  path shared() const { return dir_ / "config"; }
  path advanced() const { return shared() / "profiles" / "advanced"; }
  path simple() const { return shared() / "profiles" / "simple"; }
  path marker() const { return shared() / "profiles" / "profile-split-v1.json"; }

  std::expected<MigrationOutcome, std::string> migrate() { return profile::migrate_legacy_layout(shared()); }

  test_support::TempDir dir_;
};

TEST_F(Migration, FirstRunCopiesTheLegacyLayoutIntoBothProfiles) {
  profile_test::write_legacy_layout(shared());
  const auto legacy = profile_test::snapshot(shared());
  ASSERT_EQ(outcome_of(migrate()), "migrated");

  // The legacy entries are byte-identical and untouched.
  EXPECT_EQ(profile_test::snapshot(shared(), true), legacy);

  // Keeps legacy entries whose first path component is listed; for example, "devices/a.json" has
  // top "devices". The base directories devices, plugins and data are then added as empty ones
  // only when absent, since try_emplace does not overwrite.
  const auto expect_profile = [&](const path& root, const std::vector<std::string>& entries) {
    profile_test::Snapshot expected;
    for (const auto& [rel, description] : legacy) {
      const auto top = path(rel).begin()->string();
      if (std::find(entries.begin(), entries.end(), top) != entries.end()) expected[rel] = description;
    }
    for (const char* base : {"devices", "plugins", "data"}) expected.try_emplace(base, "dir");
    EXPECT_EQ(profile_test::snapshot(root), expected);
  };
  // advanced gets all seven top-level entries; simple gets only devices, plugins.json and
  // app.json, plus empty base directories.
  expect_profile(advanced(), {"core.json", "devices", "plugins.json", "plugins", "data", "layouts", "app.json"});
  expect_profile(simple(), {"devices", "plugins.json", "app.json"});

  // Independent files: new inodes with the legacy bytes.
  for (const char* rel : {"core.json", "devices/a.json", "plugins.json", "app.json"}) {
    SCOPED_TRACE(rel);
    // Different inodes show real copies rather than hard links to the legacy files.
    EXPECT_NE(profile_test::inode_of(advanced() / rel), profile_test::inode_of(shared() / rel));
  }
  EXPECT_NE(profile_test::inode_of(simple() / "devices/a.json"), profile_test::inode_of(advanced() / "devices/a.json"));
  EXPECT_TRUE(dot_entries(shared()).empty());

  auto read = profile::read_and_validate_marker(marker());
  ASSERT_TRUE(read.has_value() && read->has_value());
  // app.json is copied into profiles but is not recorded as preserved.
  EXPECT_EQ((*read)->legacy_entries_preserved,
            (std::vector<std::string>{"core.json", "devices", "plugins.json", "plugins", "data", "layouts"}));
}

// One row per state of the disk at start.
TEST_F(Migration, StatesAtStartAndTheirOutcomes) {
  // Each row starts from a freshly migrated tree, and "before" then changes it.
  const struct {
    const char* name;
    std::function<void(const path& shared)> before;  // after a first migration
    std::string outcome;                              // with {} for the shared directory
    std::function<void(const path& shared)> check;
  } cases[] = {
      {"everything in place", [](const path&) {}, "already_prepared", nullptr},
      {"simple root deleted",
       [](const path& s) { fs::remove_all(s / "profiles" / "simple"); }, "repaired",
       [](const path& s) {
         // A deleted simple root comes back with only empty base directories; legacy content is
         // not copied again on repair.
         EXPECT_EQ(profile_test::snapshot(s / "profiles" / "simple"),
                   (profile_test::Snapshot{{"data", "dir"}, {"devices", "dir"}, {"plugins", "dir"}}));
       }},
      {"an advanced base directory deleted",
       [](const path& s) { fs::remove_all(s / "profiles" / "advanced" / "plugins"); }, "repaired",
       [](const path& s) { EXPECT_TRUE(fs::is_directory(s / "profiles" / "advanced" / "plugins")); }},
      {"legacy core.json rewritten after the marker",
       [](const path& s) { write_file(s / "core.json", "{\"schemaVersion\": 2}"); },
       "error: Legacy mutable configuration changed after profile migration (baseline ", nullptr},
      {"legacy rewritten and a profile missing",
       [](const path& s) {
         // With the legacy entries changed, the fingerprint error wins and the missing profile is
         // not repaired.
         write_file(s / "devices" / "b.json", "{}");
         fs::remove_all(s / "profiles" / "simple");
       },
       "error: Legacy mutable configuration changed after profile migration (baseline ",
       [](const path& s) { EXPECT_FALSE(fs::exists(s / "profiles" / "simple")); }},
      {"marker of schema 2",
       [](const path& s) {
         auto text = read_file(s / "profiles" / "profile-split-v1.json");
         // 18 is the length of "\"schemaVersion\": 1", which assumes the marker was written with
         // exactly that spacing.
         text.replace(text.find("\"schemaVersion\": 1"), 18, "\"schemaVersion\": 2");
         write_file(s / "profiles" / "profile-split-v1.json", text);
       },
       "error: Profile migration marker schema 2 is newer or unsupported; refusing to overwrite it with schema 1",
       [](const path& s) { EXPECT_NE(read_file(s / "profiles" / "profile-split-v1.json").find("\"schemaVersion\": 2"), std::string::npos); }},
      {"marker is a directory",
       [](const path& s) {
         fs::remove(s / "profiles" / "profile-split-v1.json");
         fs::create_directory(s / "profiles" / "profile-split-v1.json");
       },
       "error: Profile migration marker '{}/profiles/profile-split-v1.json' is not a regular file; refusing to rename, "
       "replace, or delete the existing entry",
       [](const path& s) { EXPECT_TRUE(fs::is_directory(s / "profiles" / "profile-split-v1.json")); }},
      {"a profile base directory replaced by a link to a directory",
       [](const path& s) {
         fs::remove_all(s / "profiles" / "advanced" / "devices");
         fs::create_directory(s / "elsewhere");
         // A directory link stands where a base directory should be; publication refuses to
         // replace it.
         fs::create_directory_symlink(s / "elsewhere", s / "profiles" / "advanced" / "devices");
       },
       "error: Cannot publish profile directory '{}/profiles/advanced/devices': an existing non-directory entry must "
       "not be replaced",
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir dir;
    const path s = dir / "config";
    profile_test::write_legacy_layout(s);
    ASSERT_EQ(outcome_of(profile::migrate_legacy_layout(s)), "migrated");
    c.before(s);
    // Taken after the change, so the second migration must leave even modified legacy entries as
    // they are.
    const auto legacy = profile_test::snapshot(s, true);
    std::string expected = c.outcome;
    if (auto at = expected.find("{}"); at != std::string::npos) expected.replace(at, 2, s.string());
    const auto outcome = outcome_of(profile::migrate_legacy_layout(s));
    // Prefix match, since the fingerprint errors continue with both hashes.
    EXPECT_EQ(outcome.substr(0, expected.size()), expected);
    EXPECT_EQ(profile_test::snapshot(s, true), legacy);
    if (c.check) c.check(s);
  }
}

TEST_F(Migration, StrictPublicationWithoutAMarker) {
  profile_test::write_legacy_layout(shared());
  // A profile file identical to the legacy one is accepted.
  write_file(advanced() / "core.json", read_file(shared() / "core.json"));
  // The profile's own app.json may differ.
  write_file(simple() / "app.json", "{\"localePreference\":\"fr\"}");
  // The equal core.json is accepted and the user's app.json in simple is kept.
  ASSERT_EQ(outcome_of(migrate()), "migrated");
  EXPECT_EQ(read_file(simple() / "app.json"), "{\"localePreference\":\"fr\"}");

  // One differing byte stops it, names the file and publishes no marker.
  test_support::TempDir other;
  const path s = other / "config";
  profile_test::write_legacy_layout(s);
  // Differs from the legacy core.json, so with no marker present the migration must stop.
  write_file(s / "profiles" / "advanced" / "core.json", "{\n  \"schemaVersion\": 4\n}");
  EXPECT_EQ(outcome_of(profile::migrate_legacy_layout(s)),
            "error: Cannot finish profile migration because existing file '" +
                (s / "profiles" / "advanced" / "core.json").string() +
                "' differs from the current legacy snapshot; refusing to replace it or publish the migration marker");
  // Nothing is published, the user's file is untouched and no staging remains.
  EXPECT_FALSE(fs::exists(s / "profiles" / "profile-split-v1.json"));
  EXPECT_EQ(read_file(s / "profiles" / "advanced" / "core.json"), "{\n  \"schemaVersion\": 4\n}");
  EXPECT_TRUE(dot_entries(s).empty());

  // A nested file named app.json is compared like any other.
  test_support::TempDir nested;
  const path n = nested / "config";
  profile_test::write_legacy_layout(n);
  // Only the top-level app.json may differ; a nested one is compared like any other file.
  write_file(n / "plugins" / "p1" / "app.json", "legacy");
  write_file(n / "profiles" / "advanced" / "plugins" / "p1" / "app.json", "changed");
  EXPECT_NE(outcome_of(profile::migrate_legacy_layout(n)).find("differs from the current legacy snapshot"),
            std::string::npos);
}

TEST_F(Migration, InvalidMarkerRebuildsLenientlyAndKeepsTheOldMarkerAside) {
  profile_test::write_legacy_layout(shared());
  // With an invalid marker the differing file is kept instead of causing an error, while missing
  // files are still filled in from legacy.
  write_file(advanced() / "core.json", "user changed this");
  write_file(marker(), "{\"schemaVersion\": 1}");
  logging::CaptureSink sink;
  ASSERT_EQ(outcome_of(migrate()), "migrated");
  EXPECT_EQ(read_file(advanced() / "core.json"), "user changed this");
  EXPECT_EQ(read_file(advanced() / "devices" / "a.json"), read_file(shared() / "devices" / "a.json"));
  auto read = profile::read_and_validate_marker(marker());
  EXPECT_TRUE(read.has_value() && read->has_value());
  const auto aside = dot_entries(shared());
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(aside[0].rfind(".profile-split-v1.json.invalid-", 0), 0u);
  // The aside file keeps the invalid marker's exact bytes.
  EXPECT_EQ(read_file(shared() / "profiles" / aside[0]), "{\"schemaVersion\": 1}");

  const auto records = sink.records();
  // The record is found by its message, so other records in the sink do not matter.
  const auto warning = std::find_if(records.begin(), records.end(), [](const auto& r) {
    return r.message == "profile migration marker is invalid; repairing from preserved legacy state";
  });
  ASSERT_NE(warning, records.end());
  EXPECT_EQ(warning->level, logging::Level::Warn);
  EXPECT_EQ(warning->field_text("marker"), marker().string());
  EXPECT_EQ(warning->field_text("err"),
            "Failed to decode profile migration marker '" + marker().string() + "': missing field `advancedSeed` at line 1 column 20");
}

TEST_F(Migration, LinksAndSpecialFilesInTheLegacyLayout) {
  // A linked "devices" is published as a link and then refused, on this and every later start.
  fs::create_directories(dir_ / "real-devices");
  write_file(dir_ / "real-devices" / "a.json", "{}");
  fs::create_directories(shared());
  // devices is a link to a directory outside the shared root.
  fs::create_directory_symlink(dir_ / "real-devices", shared() / "devices");
  const std::string refused = "error: Invalid profile base directory '" + (advanced() / "devices").string() +
                              "': expected directory";
  EXPECT_EQ(outcome_of(migrate()), refused);
  // The link is copied into the profile as a link to the same target, and the profile's base
  // directory check then rejects it.
  EXPECT_EQ(fs::read_symlink(advanced() / "devices"), dir_ / "real-devices");
  // A second run gives the same error, so the state does not heal itself.
  EXPECT_EQ(outcome_of(migrate()), refused);
  EXPECT_TRUE(dot_entries(shared()).empty());

  // A pipe among the copied entries stops the migration.
  test_support::TempDir other;
  const path s = other / "config";
  fs::create_directories(s);
  // A fifo among the copied top-level entries is rejected before anything is published.
  ASSERT_EQ(::mkfifo((s / "data").c_str(), 0600), 0);
  EXPECT_EQ(outcome_of(profile::migrate_legacy_layout(s)),
            "error: Legacy config path '" + (s / "data").string() + "' is neither a file, directory, nor symbolic link");
  EXPECT_FALSE(fs::exists(s / "profiles" / "profile-split-v1.json"));
  EXPECT_TRUE(dot_entries(s).empty());
}

TEST(AppPaths, PrepareLogsAndPreparesBothProfiles) {
  test_support::TempDir dir;
  logging::CaptureSink sink;
  // a/b does not exist yet; prepare has to create it.
  auto paths = AppPaths::prepare(dir / "a" / "b", RuntimeProfile::Simple);
  ASSERT_TRUE(paths.has_value()) << paths.error();
  EXPECT_EQ(paths->shared_config_dir, dir / "a" / "b");
  EXPECT_EQ(paths->profile_config_dir, dir / "a" / "b" / "profiles" / "simple");
  EXPECT_EQ(paths->runtime_profile, RuntimeProfile::Simple);
  EXPECT_TRUE(profile::validate_profile_structure(dir / "a" / "b").has_value());

  // The second call only changes which profile directory is returned; both profiles already exist,
  // so the outcome is already_prepared.
  auto again = AppPaths::prepare(dir / "a" / "b", RuntimeProfile::Advanced);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->profile_config_dir, dir / "a" / "b" / "profiles" / "advanced");

  std::vector<std::string> seen;
  for (const auto& r : sink.records()) {
    // Only records from this target are kept; absent fields are shown as "-", so both field order
    // and presence are checked.
    if (r.target != "corvane::profile") continue;
    seen.push_back(r.message + " " + r.field_text("runtime_profile").value_or("-") + " " +
                   r.field_text("schema_version").value_or("-") + " " + r.field_text("outcome").value_or("-"));
    if (r.message == "profile migration completed") {
      EXPECT_TRUE(r.field_text("duration_ms").has_value());
    }
  }
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "profile migration check started simple 1 -",
                      "profile migration completed simple 1 migrated",
                      "profile migration check started advanced 1 -",
                      "profile migration completed advanced 1 already_prepared",
                  }));
}

TEST(AppPaths, FailuresAreOneTextAndLogged) {
  test_support::TempDir dir;
  write_file(dir / "file", "x");
  // The shared path is a regular file, so creating it as a directory fails with the OS error text.
  auto blocked = AppPaths::prepare(dir / "file", RuntimeProfile::Advanced);
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error(),
            "Failed to create shared config dir '" + (dir / "file").string() + "': File exists (os error 17)");

  const path s = dir / "config";
  // The marker path is created as a directory, which makes the migration fail.
  fs::create_directories(s / "profiles" / "profile-split-v1.json");
  logging::CaptureSink sink;
  auto failed = AppPaths::prepare(s, RuntimeProfile::Advanced);
  ASSERT_FALSE(failed.has_value());
  const auto records = sink.records();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back().message, "profile migration failed");
  EXPECT_EQ(records.back().level, logging::Level::Error);
  // The logged err must equal the returned error text exactly.
  EXPECT_EQ(records.back().field_text("err"), failed.error());
  EXPECT_TRUE(records.back().field_text("duration_ms").has_value());
}

TEST(AppPaths, RuntimeProfileJson) {
  EXPECT_EQ(record::from_text<RuntimeProfile>("\"simple\""), RuntimeProfile::Simple);
  EXPECT_EQ(record::from_text<RuntimeProfile>("\"advanced\""), RuntimeProfile::Advanced);
  // Variant names match only in lower case.
  auto refused = record::from_text<RuntimeProfile>("\"Simple\"");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().rfind("unknown variant `Simple`, expected one of `simple`, `advanced`", 0), 0u);
  EXPECT_EQ(record::to_value(RuntimeProfile::Advanced), "advanced");
}

TEST(AppPaths, ValidateDirectoryTexts) {
  test_support::TempDir dir;
  write_file(dir / "file", "x");
  fs::create_directory(dir / "real");
  fs::create_directory_symlink(dir / "real", dir / "link");
  EXPECT_TRUE(profile::validate_directory(dir / "real", "profile root").has_value());
  // A link to a directory is refused rather than followed.
  EXPECT_EQ(profile::validate_directory(dir / "link", "profile base directory").error(),
            "Invalid profile base directory '" + (dir / "link").string() + "': expected directory");
  EXPECT_EQ(profile::validate_directory(dir / "file", "profile root").error(),
            "Invalid profile root '" + (dir / "file").string() + "': expected directory");
  // A missing path gets a different wording that includes the OS error.
  EXPECT_EQ(profile::validate_directory(dir / "none", "profile root").error(),
            "Missing or unreadable profile root '" + (dir / "none").string() + "': No such file or directory (os error 2)");
}

}  // namespace
