/*
 * Checks reading, building, fingerprinting and publishing of the profile-split marker. A table
 * drives read_and_validate_marker through absent, valid, malformed, unsupported and non-regular
 * markers, checking the error kind and message prefix for each. A golden file pins the exact text
 * of a built marker and its round trip. The fingerprint tests spell out the hashed byte sequence
 * for an empty layout and show which changes to the legacy entries alter it. The publication test
 * shows that a marker is written whole, left alone when it is unchanged, and that a broken one is
 * moved aside.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "profile/app_paths.h"
#include "profile/fingerprint.h"
#include "profile/marker.h"
#include "profile_tree.h"
#include "kit/build_paths.h"
#include "kit/files.h"
#include "util/hashing.h"

namespace {

using profile::MarkerReadError;
using profile_test::fs::path;
using test_support::read_file;
using test_support::write_file;

// 64 lower-case hex characters, the length of a sha256 hex digest, so it passes format checks.
const std::string FINGERPRINT(64, 'a');

// The schema is pasted in unquoted, so cases can supply text, negative or fractional values. The
// extra text goes before the closing brace, so it can add keys or repeat one.
std::string marker_text(const std::string& schema, const std::string& fingerprint = FINGERPRINT,
                        const std::string& preserved = R"(["core.json", "devices"])", const std::string& extra = "") {
  return "{\"schemaVersion\": " + schema +
         R"(, "advancedSeed": "legacy-copy", "simpleSeed": "legacy-device-copy", "legacyEntriesPreserved": )" +
         preserved +
         R"(, "simpleLegacyEntriesCopied": ["devices", "plugins.json"], "profileUiSeedEntries": ["app.json"], )" +
         R"("legacyBaselineEntries": ["core.json", "devices", "plugins.json", "layouts"], "legacyMutableFingerprint": ")" +
         fingerprint + "\"" + extra + "}";
}

TEST(Marker, ReadingTable) {
  enum class Expect { None, Valid, Invalid, Unusable, Unsupported };
  // Notable rows: hex case does not matter, repeated preserved entries and unknown keys are
  // accepted, a repeated key is rejected, both schema 0 and schema 2 are unsupported rather than
  // invalid, and listing app.json as preserved is inconsistent.
  const struct {
    const char* name;
    std::string content;  // "" with kind: see setup below
    char kind;            // 'f' file, 'd' directory, 'l' symlink to a valid marker, '-' nothing
    Expect expect;
    std::string text;  // the message, with {} for the marker path
  } cases[] = {
      {"no marker", "", '-', Expect::None, ""},
      {"valid", marker_text("1"), 'f', Expect::Valid, ""},
      {"upper-case fingerprint", marker_text("1", std::string(64, 'F')), 'f', Expect::Valid, ""},
      {"extra key", marker_text("1", FINGERPRINT, "[]", R"(, "note": "hi")"), 'f', Expect::Valid, ""},
      {"repeated preserved entries", marker_text("1", FINGERPRINT, R"(["data", "data"])"), 'f', Expect::Valid, ""},
      {"a directory", "", 'd', Expect::Unusable,
       "Profile migration marker '{}' is not a regular file; refusing to rename, replace, or delete the existing entry"},
      {"a symbolic link", "", 'l', Expect::Unusable,
       "Profile migration marker '{}' is not a regular file; refusing to rename, replace, or delete the existing entry"},
      {"not JSON", "{", 'f', Expect::Invalid, "Failed to parse profile migration marker '{}': "},
      {"schema as text", marker_text("\"1\""), 'f', Expect::Invalid, "Profile migration marker '{}' has no valid schemaVersion"},
      {"negative schema", marker_text("-1"), 'f', Expect::Invalid, "Profile migration marker '{}' has no valid schemaVersion"},
      {"fractional schema", marker_text("1.5"), 'f', Expect::Invalid, "Profile migration marker '{}' has no valid schemaVersion"},
      {"no schema", "{}", 'f', Expect::Invalid, "Profile migration marker '{}' has no valid schemaVersion"},
      {"top level array", "[1]", 'f', Expect::Invalid, "Profile migration marker '{}' has no valid schemaVersion"},
      {"schema 2", marker_text("2"), 'f', Expect::Unsupported,
       "Profile migration marker schema 2 is newer or unsupported; refusing to overwrite it with schema 1"},
      {"schema 0", marker_text("0"), 'f', Expect::Unsupported,
       "Profile migration marker schema 0 is newer or unsupported; refusing to overwrite it with schema 1"},
      {"key twice", marker_text("1", FINGERPRINT, "[]", R"(, "simpleSeed": "legacy-device-copy")"), 'f',
       Expect::Invalid, "Failed to decode profile migration marker '{}': duplicate field `simpleSeed`"},
      {"field missing", R"({"schemaVersion": 1})", 'f', Expect::Invalid,
       "Failed to decode profile migration marker '{}': missing field `advancedSeed`"},
      {"63-digit fingerprint", marker_text("1", std::string(63, 'a')), 'f', Expect::Invalid,
       "Profile migration marker has an invalid legacy fingerprint"},
      {"non-hex fingerprint", marker_text("1", std::string(63, 'a') + "g"), 'f', Expect::Invalid,
       "Profile migration marker has an invalid legacy fingerprint"},
      {"app.json preserved", marker_text("1", FINGERPRINT, R"(["app.json"])"), 'f', Expect::Invalid,
       "Profile migration marker metadata is inconsistent with schema v1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh directory per case, so no marker or real.json carries over between rows.
    test_support::TempDir dir;
    const path marker = dir / "profile-split-v1.json";
    if (c.kind == 'f') write_file(marker, c.content);
    if (c.kind == 'd') profile_test::fs::create_directory(marker);
    if (c.kind == 'l') {
      write_file(dir / "real.json", marker_text("1"));
      // The relative target resolves beside the link and names a valid marker, yet the expected
      // result is Unusable: a link is refused rather than followed.
      profile_test::fs::create_symlink("real.json", marker);
    }
    std::string expected_text = c.text;
    // Only the first {} is replaced with the marker's path.
    if (auto at = expected_text.find("{}"); at != std::string::npos) expected_text.replace(at, 2, marker.string());

    // The result is either an error, or success holding an optional marker; "no marker" is success
    // with nothing inside.
    const auto read = profile::read_and_validate_marker(marker);
    switch (c.expect) {
      case Expect::None:
        ASSERT_TRUE(read.has_value());
        EXPECT_FALSE(read->has_value());
        break;
      case Expect::Valid:
        ASSERT_TRUE(read.has_value()) << read.error().message();
        EXPECT_TRUE(read->has_value());
        break;
      default: {
        ASSERT_FALSE(read.has_value());
        // Maps the three failure expectations onto the error kinds.
        const auto kind = c.expect == Expect::Invalid    ? MarkerReadError::Kind::Invalid
                          : c.expect == Expect::Unusable ? MarkerReadError::Kind::Unusable
                                                         : MarkerReadError::Kind::UnsupportedSchema;
        EXPECT_EQ(read.error().kind, kind);
        // Only a prefix is compared. For example, "not JSON" checks text up to "': " because
        // parser details follow.
        EXPECT_EQ(read.error().message().substr(0, expected_text.size()), expected_text);
      }
    }
  }
}

// A fixed legacy layout whose marker is pinned as a golden file.
TEST(Marker, BuiltMarkerTextMatchesTheGoldenFile) {
  test_support::TempDir dir;
  // plugins.json is deliberately absent and data is an empty directory, so the golden text covers
  // missing and empty entries.
  write_file(dir / "core.json", "{}");
  write_file(dir / "devices" / "a.json", "{\"id\":\"a\"}");
  write_file(dir / "layouts" / "l.json", "[]");
  profile_test::fs::create_directory(dir / "data");
  auto fingerprint = profile::legacy_mutable_fingerprint(dir.path());
  ASSERT_TRUE(fingerprint.has_value()) << fingerprint.error();
  const auto marker = profile::build_migration_marker(dir.path(), *fingerprint);
  auto text = record::to_text(marker);
  ASSERT_TRUE(text.has_value());
  // Byte-for-byte comparison, so any change to field order, spacing or values in serialization
  // shows up here.
  EXPECT_EQ(*text, read_file(test_support::build_path("profile_tests") / "golden" / "profile-split-v1.json"));

  // Reading it back gives the same marker.
  write_file(dir / "m.json", *text);
  auto read = profile::read_and_validate_marker(dir / "m.json");
  ASSERT_TRUE(read.has_value() && read->has_value());
  // Reading must give back a marker equal to the built one, not just a valid one.
  EXPECT_EQ(**read, marker);
}

TEST(Marker, EmptyLegacyLayoutIsFourMissingRecords) {
  test_support::TempDir dir;
  // The sequence spelled out: each field is its 64-bit little-endian length and its bytes.
  const auto field = [](std::string_view bytes) {
    std::string out;
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((bytes.size() >> (8 * i)) & 0xff));
    return out + std::string(bytes);
  };
  // A tag field comes first, then a name field and a "missing" field for each of the four baseline
  // entries, in the same order as legacyBaselineEntries.
  std::string sequence = field("corvane.profilesplit.legacybase.v1");
  for (const char* name : {"core.json", "devices", "plugins.json", "layouts"}) sequence += field(name) + field("missing");
  // With nothing on disk, the fingerprint must be exactly the sha256 hex of that sequence.
  EXPECT_EQ(profile::legacy_mutable_fingerprint(dir.path()), hashing::sha256_hex(sequence));
  const auto marker = profile::build_migration_marker(dir.path(), hashing::sha256_hex(sequence));
  // Nothing exists, so nothing is recorded as preserved.
  EXPECT_TRUE(marker.legacy_entries_preserved.empty());
}

// Metadata (mtime, mode), the plugins directory, data and app.json leave the fingerprint alone.
// Content, names, empty directories, link targets and removal of the four baseline entries change
// it.
TEST(Fingerprint, ChangesWithContentNamesAndTargetsOnly) {
  const struct {
    const char* name;
    void (*change)(const path& shared);
    bool changes;
  } cases[] = {
      {"touching core.json", [](const path& s) {
         // Moves only the modification time, one hour later, leaving the bytes unchanged.
         const auto later = profile_test::fs::last_write_time(s / "core.json") + std::chrono::hours(1);
         profile_test::fs::last_write_time(s / "core.json", later);
       }, false},
      {"permissions of plugins.json", [](const path& s) { ::chmod((s / "plugins.json").c_str(), 0644); }, false},
      {"a file added to plugins", [](const path& s) { write_file(s / "plugins" / "new.txt", "x"); }, false},
      {"data changed", [](const path& s) { write_file(s / "data" / "blob.bin", "other"); }, false},
      {"app.json changed", [](const path& s) { write_file(s / "app.json", "{}"); }, false},
      {"core.json one byte", [](const path& s) { write_file(s / "core.json", "{\n  \"schemaVersion\": 4\n}"); }, true},
      {"a file renamed in layouts", [](const path& s) {
         profile_test::fs::rename(s / "layouts" / "desk.json", s / "layouts" / "desk2.json");
       }, true},
      {"an empty directory added to devices", [](const path& s) { profile_test::fs::create_directory(s / "devices" / "x"); },
       true},
      {"a link target changed", [](const path& s) {
         // The new target is written before the link is recreated, so the link "current" points at
         // an existing file.
         write_file(s / "layouts" / "desk2.json", "[1,2,3]");
         profile_test::fs::remove(s / "layouts" / "current");
         profile_test::fs::create_symlink("desk2.json", s / "layouts" / "current");
       }, true},
      {"plugins.json removed", [](const path& s) { profile_test::fs::remove(s / "plugins.json"); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir dir;
    profile_test::write_legacy_layout(dir.path());
    const auto before = profile::legacy_mutable_fingerprint(dir.path());
    ASSERT_TRUE(before.has_value()) << before.error();
    c.change(dir.path());
    const auto after = profile::legacy_mutable_fingerprint(dir.path());
    ASSERT_TRUE(after.has_value()) << after.error();
    // Compares whether the fingerprint changed with the row's expectation; both directions are
    // checked.
    EXPECT_EQ(*before != *after, c.changes);
  }
}

// Both targets hold identical bytes, so only the link target can account for the difference.
TEST(Fingerprint, LinkedDevicesChangeWithTheTargetEvenForEqualFiles) {
  test_support::TempDir dir;
  write_file(dir / "one" / "a.json", "same");
  write_file(dir / "two" / "a.json", "same");
  profile_test::fs::create_directory(dir / "shared");
  // "devices" is a link to a directory, not a copy.
  profile_test::fs::create_symlink(dir / "one", dir / "shared" / "devices");
  const auto before = profile::legacy_mutable_fingerprint(dir / "shared");
  profile_test::fs::remove(dir / "shared" / "devices");
  profile_test::fs::create_symlink(dir / "two", dir / "shared" / "devices");
  const auto after = profile::legacy_mutable_fingerprint(dir / "shared");
  ASSERT_TRUE(before.has_value() && after.has_value());
  EXPECT_NE(*before, *after);
}

TEST(Fingerprint, PipeIsRefusedAndComparisonIsExact) {
  test_support::TempDir dir;
  profile_test::fs::create_directory(dir / "devices");
  ASSERT_EQ(::mkfifo((dir / "devices" / "pipe").c_str(), 0600), 0);
  // A fifo under a baseline entry makes fingerprinting fail with its path named.
  EXPECT_EQ(profile::legacy_mutable_fingerprint(dir.path()).error(),
            "Legacy mutable path '" + (dir / "devices" / "pipe").string() + "' has an unsupported filesystem type");

  test_support::TempDir other;
  // An empty directory has a valid fingerprint, so the dereference is safe here.
  const auto fingerprint = *profile::legacy_mutable_fingerprint(other.path());
  auto marker = profile::build_migration_marker(other.path(), fingerprint);
  EXPECT_TRUE(profile::ensure_legacy_baseline_unchanged(other.path(), marker).has_value());
  std::string upper = fingerprint;
  // The reader accepts upper-case hex, but the baseline check compares the strings exactly, so an
  // upper-cased copy of the same digest counts as changed.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  marker.legacy_mutable_fingerprint = upper;
  const auto changed = profile::ensure_legacy_baseline_unchanged(other.path(), marker);
  ASSERT_FALSE(changed.has_value());
  // The message names the stored baseline first, then the freshly computed value.
  EXPECT_EQ(changed.error(), "Legacy mutable configuration changed after profile migration (baseline " + upper +
                                 ", current " + fingerprint +
                                 "). An older/downgraded application may have written the legacy root; refusing to "
                                 "start and silently fork user settings");
}

TEST(MarkerPublication, PublishesWholeAndMovesAnOldMarkerAside) {
  test_support::TempDir dir;
  profile::OsMigrationDurability durability;
  const path marker_path = dir / "profile-split-v1.json";
  const auto marker = profile::build_migration_marker(dir.path(), FINGERPRINT);
  // Sorted, so a dot-prefixed aside file ('.' sorts before 'p') comes first.
  const auto names = [&] {
    std::vector<std::string> out;
    for (const auto& e : profile_test::fs::directory_iterator(dir.path())) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  };

  ASSERT_TRUE(profile::publish_migration_marker(marker_path, dir.path(), marker, durability).has_value());
  // Only the marker is left, so no side file remains after a successful publish.
  EXPECT_EQ(names(), std::vector<std::string>{"profile-split-v1.json"});
  EXPECT_EQ(read_file(marker_path), *record::to_text(marker));

  // The same marker again: left as it is.
  const auto inode = profile_test::inode_of(marker_path);
  ASSERT_TRUE(profile::publish_migration_marker(marker_path, dir.path(), marker, durability).has_value());
  // An unchanged inode shows that an equal marker is not rewritten.
  EXPECT_EQ(profile_test::inode_of(marker_path), inode);

  // An invalid one is moved aside, never deleted.
  write_file(marker_path, "broken");
  ASSERT_TRUE(profile::publish_migration_marker(marker_path, dir.path(), marker, durability).has_value());
  const auto after = names();
  ASSERT_EQ(after.size(), 2u);
  // The aside name carries the publishing process's id followed by a further suffix.
  EXPECT_EQ(after[0].rfind(".profile-split-v1.json.invalid-" + std::to_string(::getpid()) + "-", 0), 0u);
  // The broken bytes are kept intact in the aside file.
  EXPECT_EQ(read_file(dir / after[0]), "broken");
  EXPECT_EQ(read_file(marker_path), *record::to_text(marker));
}

}  // namespace
