/*
 * Exercises a device config store that keeps one JSON file per device key under a profile's
 * "devices" folder, moves superseded files into "devices/archive" and mirrors what it loaded in a
 * DeviceConfigIndex. Each test builds a throwaway profile, writes config text directly with
 * write_config, and pins file times with set_mtime. It then calls preload, so the index records
 * those times, and only after that calls save_device_config_indexed or resolve_device_config. The
 * assertions check the returned config, the exact error text, the bytes left on disk, the archive
 * listing and the index together, because a step can change one of them without the others.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "logging/logging.h"
#include "manager/store/device_store.h"
#include "kit/files.h"

namespace store {
namespace {

namespace fs = std::filesystem;
using persisted::PersistedDeviceConfig;
using persisted::PersistedIdentityAlias;
using test_support::read_file;
using test_support::write_file;

// Paths inside a temporary profile; the accessors only compute paths and create nothing, so
// "devices" exists only once a store call or a test write makes it.
class TempProfile {
 public:
  const fs::path& root() const { return dir_.path(); }
  fs::path devices() const { return root() / "devices"; }
  fs::path device(const std::string& name) const { return devices() / name; }
  fs::path archive() const { return devices() / "archive"; }

 private:
  // Owns the temporary directory, so every file a test writes lives and dies with the profile.
  test_support::TempDir dir_;
};

// Writes the serialized text straight to disk, bypassing the store's save, so no alias, path or
// time is added beyond what the config holds.
void write_config(const fs::path& path, const PersistedDeviceConfig& config) { write_file(path, *record::to_text(config)); }

// Sets access and modification time to the same instant, to nanoseconds. Tests call it after
// writing and before preload, because the index keeps the time it saw at load. Flag 0 follows
// symlinks.
void set_mtime(const fs::path& path, std::int64_t seconds, long nanoseconds = 0) {
  const timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// Builds the ModifiedTime that set_mtime's arguments should produce, e.g. at(1'700'000'000,
// 123'456'789) for a file set to those seconds and nanoseconds.
ModifiedTime at(std::int64_t seconds, long nanoseconds = 0) {
  return ModifiedTime(std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanoseconds));
}

// On error the error_code form leaves the iterator at its end, so a missing directory gives an
// empty list rather than throwing. Sorting makes whole-list comparisons such as {"archive",
// "dev-new.json"} independent of directory order.
std::vector<std::string> list_dir(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Keeps the stored order, so tests that compare these lists also check the order of the merged
// aliases.
std::vector<std::string> alias_ids(const PersistedDeviceConfig& config) {
  std::vector<std::string> ids;
  for (const auto& alias : config.device.identity_aliases) ids.push_back(alias.device_id);
  return ids;
}

const interface::DeviceIdentity live_identity{"Acme", "Strip", "0001"};
// Built from the same three parts as live_identity, so a stored alias equal to live_id marks a
// file as belonging to the live device.
const std::string live_id = interface::build_device_identity("Acme", "Strip", "0001");

// Aliases keep the given order; every id other than live_id carries only its device_id. Paths
// become the stored path history as given.
PersistedDeviceConfig stored_config(std::vector<std::string> aliases, std::vector<std::string> paths,
                                    std::optional<std::string> nickname = std::nullopt) {
  PersistedDeviceConfig config;
  for (auto& id : aliases) {
    PersistedIdentityAlias alias;
    alias.device_id = std::move(id);
    // The live device's alias as its own export would have stored it.
    if (alias.device_id == live_id) alias = PersistedIdentityAlias::from_identity(live_identity);
    config.device.identity_aliases.push_back(std::move(alias));
  }
  config.device.device_path_history = std::move(paths);
  config.device.nickname = std::move(nickname);
  return config;
}

// The device as currently connected. The default path is the one tests treat as the live path, and
// no preferred controller is named.
LiveDeviceBinding live_binding(std::string path = "/dev/ttyACM0") {
  return {.identities = {live_identity},
          .device_path = std::move(path),
          .controller_id = "acme.serial",
          .preferred_controller_id = std::nullopt};
}

// Uses EXPECT rather than ASSERT so a load failure is reported but the test still runs, against an
// empty index.
DeviceConfigIndex preload(const TempProfile& profile) {
  auto configs = load_all_device_configs(profile.root());
  EXPECT_TRUE(configs.has_value()) << configs.error();
  return index_device_configs(configs.value_or(std::vector<StoredDeviceConfig>{}));
}

// Turns success into a fixed marker so an error-text comparison prints something readable
// whichever way the call went.
std::string error_of(const auto& result) { return result ? std::string("<success>") : result.error(); }

// ---- file names -------------------------------------------------------------------------------------

TEST(DeviceFileStem, ReplacesEveryCharacterOutsideLettersDigitsAndDashByOneUnderscore) {
  // Each character maps to one underscore, whatever its byte length, and runs are not merged:
  // "../../etc/passwd" has six such characters before "etc", so it gives six underscores.
  const struct {
    std::string key;
    std::string stem;
  } cases[] = {
      {"Acme_Lights-Strip:60/1", "Acme_Lights-Strip_60_1"},
      {"acme-strip-0001", "acme-strip-0001"},
      {"K\xC3\xBC" "che", "K_che"},           // two-byte letter
      {"lamp-\xF0\x9F\x92\xA1", "lamp-_"},     // four-byte character
      {"x.y", "x_y"},
      {"../../etc/passwd", "______etc_passwd"},
      {"a\xFF" "b", "a_b"},                    // a stray byte counts as one character
      {"  spaced  ", "__spaced__"},            // nothing is trimmed
  };
  // Names the failing key in the output, since the loop would otherwise report only the line.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(device_file_stem(c.key), c.stem);
  }
}

// The stem plus ".json" under "devices"; the call creates "devices" as a side effect. An empty key
// is refused with this exact message.
TEST(DeviceFilePath, CreatesDevicesAndRefusesAnEmptyKey) {
  TempProfile profile;
  EXPECT_EQ(device_file_path(profile.root(), "a/b").value(), profile.device("a_b.json"));
  EXPECT_TRUE(fs::is_directory(profile.devices()));
  EXPECT_EQ(error_of(device_file_path(profile.root(), "")), "Device key must not be empty");
}

// ---- single files -----------------------------------------------------------------------------------

TEST(DeviceConfigFile, LoadsWhatWasSavedWithItsKeyAsAlias) {
  TempProfile profile;
  // A key with no file gives success holding nullopt, not an error.
  EXPECT_EQ(load_device_config(profile.root(), "dev-a").value(), std::nullopt);

  const auto config = stored_config({}, {"/dev/ttyACM0"}, "Desk");
  ASSERT_TRUE(save_device_config(profile.root(), "dev-a", config));
  // No ".tmp" sibling may be left behind once the save returns.
  EXPECT_FALSE(fs::exists(profile.device("dev-a.json.tmp")));
  const auto loaded = load_device_config(profile.root(), "dev-a").value();
  ASSERT_TRUE(loaded.has_value());
  // The config was saved without aliases, yet it loads with its key as the only alias. dev-new in
  // the merge test shows that a file that already has aliases does not get its key added.
  EXPECT_EQ(alias_ids(*loaded), std::vector<std::string>{"dev-a"});
  EXPECT_EQ(loaded->device.nickname, "Desk");
}

// An unknown top-level field makes the file unparsable. An indexed save must then leave both the
// bytes and the index as they were, rather than replace data it could not read.
TEST(DeviceConfigFile, NeverOverwritesAFileItCannotParse) {
  TempProfile profile;
  const fs::path file = profile.device("dev-a.json");
  write_file(file, R"({"device":{},"effects":{},"surprise":1})");
  // Expected messages embed the path in quoted_path's form, so they are built with the same
  // helper.
  const std::string q = quoted_path(file);

  const auto loaded = load_device_config(profile.root(), "dev-a");
  EXPECT_TRUE(error_of(loaded).starts_with(fmt::format("Failed to parse device config '{}': ", q))) << error_of(loaded);

  DeviceConfigIndex index;
  const auto saved = save_device_config_indexed(profile.root(), index, "dev-a", stored_config({}, {}));
  EXPECT_TRUE(error_of(saved).starts_with(
      fmt::format("Failed to parse existing device config '{}'; refusing to overwrite it: ", q)))
      << error_of(saved);
  EXPECT_TRUE(index.empty());
  EXPECT_EQ(read_file(file), R"({"device":{},"effects":{},"surprise":1})");
}

// The index entry's time must equal the file's real modification time to the nanosecond, because
// resolution later picks the newest entry by these times.
TEST(DeviceConfigFile, IndexedSaveRecordsTheNewFileTime) {
  TempProfile profile;
  DeviceConfigIndex index;
  ASSERT_TRUE(save_device_config_indexed(profile.root(), index, "dev-a", stored_config({"dev-a"}, {})));
  struct stat st {};
  ASSERT_EQ(::stat(profile.device("dev-a.json").c_str(), &st), 0);
  const auto& entry = index.at("dev-a");
  EXPECT_EQ(entry.key, "dev-a");
  EXPECT_EQ(entry.path, profile.device("dev-a.json"));
  EXPECT_EQ(entry.modified, at(st.st_mtim.tv_sec, st.st_mtim.tv_nsec));
}

// ---- preload ----------------------------------------------------------------------------------------

TEST(DevicePreload, MissingOrEmptyDirectoryGivesNothing) {
  // The first call creates "devices"; the second confirms that an existing empty folder also gives
  // an empty result.
  TempProfile profile;
  EXPECT_TRUE(load_all_device_configs(profile.root()).value().empty());
  EXPECT_TRUE(fs::is_directory(profile.devices()));
  EXPECT_TRUE(load_all_device_configs(profile.root()).value().empty());
}

// Only entries named "<key>.json" with a lowercase suffix, lying directly in "devices" and not
// being directories, become configs. A symlink is followed and keyed by its own name. Files that
// cannot be parsed or read are skipped with a warning.
TEST(DevicePreload, KeepsOnlyReadableJsonFilesAndWarnsForBrokenOnes) {
  TempProfile profile;
  write_config(profile.device("good.json"), stored_config({}, {"/dev/ttyACM0"}));
  set_mtime(profile.device("good.json"), 1'700'000'000, 123'456'789);
  write_config(profile.device("x.json.tmp"), stored_config({}, {}));
  write_config(profile.device("x.JSON"), stored_config({}, {}));
  write_config(profile.device("archive/old.json"), stored_config({}, {}));
  fs::create_directories(profile.device("folder.json"));
  fs::create_symlink(profile.device("good.json"), profile.device("linked.json"));
  write_file(profile.device("broken.json"), "{not json");
  write_file(profile.device("foreign.json"), R"({"device":{},"effects":{},"extra":true})");
  write_file(profile.device("latin1.json"), "{\"device\":{\"nickname\":\"K\xFC\"},\"effects\":{}}");

  // Captures records at Warn for the rest of the test, so each skip can be checked.
  logging::CaptureSink sink(logging::Level::Warn);
  const auto configs = load_all_device_configs(profile.root()).value();

  std::set<std::string> keys;
  for (const auto& stored : configs) keys.insert(stored.key);
  EXPECT_EQ(keys, (std::set<std::string>{"good", "linked"}));
  const auto good = std::find_if(configs.begin(), configs.end(), [](const auto& s) { return s.key == "good"; });
  EXPECT_EQ(good->path, profile.device("good.json"));
  EXPECT_EQ(good->modified, at(1'700'000'000, 123'456'789));
  EXPECT_EQ(alias_ids(good->config), std::vector<std::string>{"good"});

  // Each warning carries "err" and "path" fields. Parse errors and unknown fields count as
  // "incompatible", while non-UTF-8 text such as the Latin-1 byte counts as "unreadable".
  std::set<std::pair<std::string, std::string>> warnings;
  for (const auto& record : sink.records()) {
    EXPECT_EQ(record.level, logging::Level::Warn);
    EXPECT_TRUE(record.field_text("err").has_value());
    warnings.emplace(record.message, record.field_text("path").value_or(""));
  }
  EXPECT_EQ(warnings, (std::set<std::pair<std::string, std::string>>{
                          {"skipping incompatible device config", profile.device("broken.json").string()},
                          {"skipping incompatible device config", profile.device("foreign.json").string()},
                          {"skipping unreadable device config", profile.device("latin1.json").string()},
                      }));
  // Exactly three records, so the ".tmp", uppercase, archived and directory entries are skipped
  // without any warning.
  EXPECT_EQ(sink.records().size(), 3u);
  // Files left out stay as they were.
  EXPECT_EQ(read_file(profile.device("broken.json")), "{not json");
}

TEST(DevicePreload, FailsWhenDevicesCannotBeCreated) {
  TempProfile profile;
  // A regular file where "devices" should be stops directory creation, so the whole preload fails
  // instead of returning an empty list.
  write_file(profile.devices(), "not a directory");
  const auto configs = load_all_device_configs(profile.root());
  EXPECT_EQ(error_of(configs),
            fmt::format("Failed to create devices dir '{}': File exists (os error 17)", quoted_path(profile.devices())));
}

// ---- resolution ---------------------------------------------------------------------------------------

// The whole seconds at which a file may have been archived by a call made between the two times.
std::vector<std::string> archive_names_between(std::int64_t before, std::int64_t after, const std::string& stem) {
  std::vector<std::string> names;
  // Inclusive on both ends, because the archive stamp may fall in any second the call spans;
  // before=100 and after=101 give "100-dev-old.json" and "101-dev-old.json".
  for (auto s = before; s <= after; ++s) names.push_back(fmt::format("{}-{}.json", s, stem));
  return names;
}

// Wall-clock seconds since the epoch, the clock the archive names are checked against.
std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Neither identity nor path matches, so the fallback is stored under live_id with the full live
// alias, the live path as history and last-seen values taken from the binding. persisted=false
// marks a config that did not come from a file. The unrelated file must stay byte-identical.
TEST(ResolveDeviceConfig, WithoutAMatchSavesTheFallbackUnderTheFallbackKey) {
  TempProfile profile;
  write_config(profile.device("other.json"), stored_config({"someone-else"}, {"/dev/ttyUSB9"}));
  auto index = preload(profile);
  const std::string other_text = read_file(profile.device("other.json"));

  const auto resolved =
      resolve_device_config(profile.root(), index, live_binding(), live_id, stored_config({}, {}, "Fallback")).value();

  EXPECT_FALSE(resolved.persisted);
  EXPECT_EQ(resolved.key, live_id);
  EXPECT_EQ(resolved.config.device.nickname, "Fallback");
  EXPECT_EQ(alias_ids(resolved.config), std::vector<std::string>{live_id});
  EXPECT_EQ(resolved.config.device.identity_aliases[0].manufacturer, "Acme");
  EXPECT_EQ(resolved.config.device.device_path_history, std::vector<std::string>{"/dev/ttyACM0"});
  EXPECT_EQ(resolved.config.device.last_seen_device_path, "/dev/ttyACM0");
  EXPECT_EQ(resolved.config.device.last_seen_controller_id, "acme.serial");
  EXPECT_EQ(load_device_config(profile.root(), live_id).value(), resolved.config);
  EXPECT_EQ(index.at(live_id).config, resolved.config);
  EXPECT_EQ(read_file(profile.device("other.json")), other_text);
}

TEST(ResolveDeviceConfig, AFallbackSavedOverAnUnmatchedFileArchivesACopyOfItFirst) {
  TempProfile profile;
  // The fallback key's own file holds another device's config, so saving over it must first put an
  // identical copy into the archive.
  const fs::path own_file = profile.device(device_file_stem(live_id) + ".json");
  write_config(own_file, stored_config({"someone-else"}, {"/dev/ttyUSB9"}, "Theirs"));
  auto index = preload(profile);
  const std::string theirs = read_file(own_file);

  const auto resolved =
      resolve_device_config(profile.root(), index, live_binding(), live_id, stored_config({}, {}, "Fallback")).value();

  EXPECT_FALSE(resolved.persisted);
  EXPECT_EQ(load_device_config(profile.root(), live_id).value()->device.nickname, "Fallback");
  const auto archived = list_dir(profile.archive());
  ASSERT_EQ(archived.size(), 1u);
  EXPECT_EQ(read_file(profile.archive() / archived[0]), theirs);
}

// Both dev files match by identity; by-path matches only by path and has the newest time, yet it
// must be ignored. The newest identity match becomes the primary; the others are merged into it
// and archived.
TEST(ResolveDeviceConfig, MergesIdentityMatchesIntoTheNewestAndArchivesTheOlder) {
  TempProfile profile;
  write_config(profile.device("dev-old.json"),
               stored_config({live_id, "old-alias"}, {"/dev/ttyUSB3"}, "Old nickname"));
  write_config(profile.device("dev-new.json"), stored_config({live_id}, {"/dev/ttyACM7"}, "New nickname"));
  // Matches the live path only: ignored as soon as an identity matches.
  write_config(profile.device("by-path.json"), stored_config({"unrelated"}, {"/dev/ttyACM0"}));
  // The two matches differ by one nanosecond, so picking dev-new depends on the index keeping
  // nanoseconds.
  set_mtime(profile.device("dev-old.json"), 1'700'000'000, 999'999'999);
  set_mtime(profile.device("dev-new.json"), 1'700'000'001, 0);
  set_mtime(profile.device("by-path.json"), 1'800'000'000, 0);
  auto index = preload(profile);
  const auto path_entry = index.at("by-path");
  const std::string path_text = read_file(profile.device("by-path.json"));

  const auto before = now_seconds();
  const auto resolved =
      resolve_device_config(profile.root(), index, live_binding(), live_id, stored_config({}, {}, "Fallback")).value();
  const auto after = now_seconds();

  EXPECT_TRUE(resolved.persisted);
  EXPECT_EQ(resolved.key, "dev-new");
  EXPECT_EQ(resolved.config.device.nickname, "New nickname");
  // The primary's aliases come first, followed by the older file's aliases not already present.
  EXPECT_EQ(alias_ids(resolved.config), (std::vector<std::string>{live_id, "old-alias"}));
  // The live path is first, then the primary's history, then the older file's paths.
  EXPECT_EQ(resolved.config.device.device_path_history,
            (std::vector<std::string>{"/dev/ttyACM0", "/dev/ttyACM7", "/dev/ttyUSB3"}));
  EXPECT_EQ(load_device_config(profile.root(), "dev-new").value(), resolved.config);

  // The older file moved into "archive" under "<secs>-<key>.json" and left the index.
  EXPECT_FALSE(fs::exists(profile.device("dev-old.json")));
  const auto archived = list_dir(profile.archive());
  ASSERT_EQ(archived.size(), 1u);
  // The archive name must carry a second between the two clock readings taken around the call.
  const auto allowed = archive_names_between(before, after, "dev-old");
  EXPECT_NE(std::find(allowed.begin(), allowed.end(), archived[0]), allowed.end()) << archived[0];
  EXPECT_EQ(read_file(profile.archive() / archived[0]).find("Old nickname") != std::string::npos, true);
  EXPECT_FALSE(index.contains("dev-old"));

  // The path-only match is untouched, on disk and in the index.
  EXPECT_EQ(read_file(profile.device("by-path.json")), path_text);
  EXPECT_EQ(index.at("by-path").config, path_entry.config);
  EXPECT_EQ(index.at("by-path").modified, path_entry.modified);
}

// No stored alias matches live_id, but the stored path equals the binding's path, so the file is
// found by path and live_id is put ahead of its old alias.
TEST(ResolveDeviceConfig, FindsADeviceWithAChangedIdentityByItsPath) {
  TempProfile profile;
  write_config(profile.device("dev-a.json"), stored_config({"dev-a"}, {"/dev/ttyUSB1"}, "Shelf"));
  auto index = preload(profile);
  LiveDeviceBinding binding = live_binding("/dev/ttyUSB1");

  const auto resolved = resolve_device_config(profile.root(), index, binding, live_id, stored_config({}, {})).value();

  EXPECT_TRUE(resolved.persisted);
  EXPECT_EQ(resolved.key, "dev-a");
  EXPECT_EQ(resolved.config.device.nickname, "Shelf");
  EXPECT_EQ(alias_ids(resolved.config), (std::vector<std::string>{live_id, "dev-a"}));
}

// A stored preferred controller survives when the binding names none; a controller named by the
// binding replaces it.
TEST(ResolveDeviceConfig, PreferredControllerIsKeptUnlessTheBindingNamesOne) {
  const struct {
    std::optional<std::string> live;
    std::optional<std::string> expected;
  } cases[] = {{std::nullopt, "stored.controller"}, {"live.controller", "live.controller"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.live.value_or("<none>"));
    TempProfile profile;
    auto stored = stored_config({live_id}, {});
    stored.device.preferred_controller_id = "stored.controller";
    write_config(profile.device("dev-a.json"), stored);
    auto index = preload(profile);
    auto binding = live_binding();
    binding.preferred_controller_id = c.live;
    const auto resolved = resolve_device_config(profile.root(), index, binding, live_id, stored_config({}, {})).value();
    EXPECT_EQ(resolved.config.device.preferred_controller_id, c.expected);
  }
}

TEST(ResolveDeviceConfig, ArchiveNamesCountUpWhenTaken) {
  TempProfile profile;
  write_config(profile.device("dev-old.json"), stored_config({live_id}, {}));
  write_config(profile.device("dev-new.json"), stored_config({live_id}, {}));
  set_mtime(profile.device("dev-old.json"), 1'000);
  set_mtime(profile.device("dev-new.json"), 2'000);
  auto index = preload(profile);
  // Occupy the plain name and "-1" for every second the call can take.
  const auto start = now_seconds();
  // The plain name and the "-1" name are occupied for 31 seconds from start, so whatever second
  // the call stamps, it must step on to "-2".
  for (auto s = start; s <= start + 30; ++s) {
    write_file(profile.archive() / fmt::format("{}-dev-old.json", s), "taken");
    write_file(profile.archive() / fmt::format("{}-dev-old-1.json", s), "taken");
  }

  ASSERT_TRUE(resolve_device_config(profile.root(), index, live_binding(), live_id, stored_config({}, {})));

  std::vector<std::string> numbered;
  for (const auto& name : list_dir(profile.archive())) {
    if (name.ends_with("-dev-old-2.json")) numbered.push_back(name);
  }
  ASSERT_EQ(numbered.size(), 1u);
  // The "-2" file must hold the archived config, not a placeholder.
  EXPECT_NE(read_file(profile.archive() / numbered[0]), "taken");
}

// A file in place of "archive" makes archiving fail. The merged config is saved before the
// archiving step, so the error comes back after dev-new already holds the merged aliases, while
// dev-old stays on disk and in the index.
TEST(ResolveDeviceConfig, AnArchiveThatIsAFileFailsAfterTheMergedFileIsSaved) {
  TempProfile profile;
  write_config(profile.device("dev-old.json"), stored_config({live_id, "old-alias"}, {}));
  write_config(profile.device("dev-new.json"), stored_config({live_id}, {}));
  set_mtime(profile.device("dev-old.json"), 1'000);
  set_mtime(profile.device("dev-new.json"), 2'000);
  write_file(profile.archive(), "in the way");
  auto index = preload(profile);
  const std::string old_text = read_file(profile.device("dev-old.json"));

  const auto resolved = resolve_device_config(profile.root(), index, live_binding(), live_id, stored_config({}, {}));

  EXPECT_EQ(error_of(resolved), fmt::format("Failed to create devices archive dir '{}': File exists (os error 17)",
                                            quoted_path(profile.archive())));
  const auto saved = load_device_config(profile.root(), "dev-new").value().value();
  EXPECT_EQ(alias_ids(saved), (std::vector<std::string>{live_id, "old-alias"}));
  EXPECT_EQ(index.at("dev-new").config, saved);
  EXPECT_EQ(read_file(profile.device("dev-old.json")), old_text);
  EXPECT_TRUE(index.contains("dev-old"));
}

TEST(ResolveDeviceConfig, AKeyWithPathCharactersIsArchivedInsideArchive) {
  TempProfile profile;
  DeviceConfigIndex index;
  // Saved through the index so the key keeps its path characters, which only the file name turns
  // into underscores.
  ASSERT_TRUE(save_device_config_indexed(profile.root(), index, "../../escape", stored_config({live_id}, {})));
  ASSERT_TRUE(save_device_config_indexed(profile.root(), index, "dev-new", stored_config({live_id}, {})));
  // Times are set in the index alone; resolution decides the newest from these, not from the disk.
  index.at("../../escape").modified = at(1'000);
  index.at("dev-new").modified = at(2'000);

  ASSERT_TRUE(resolve_device_config(profile.root(), index, live_binding(), live_id, stored_config({}, {})));

  const auto archived = list_dir(profile.archive());
  ASSERT_EQ(archived.size(), 1u);
  // The archive name uses the key's stem, so the file stays inside "archive" and nothing appears
  // outside "devices" or the profile root.
  EXPECT_TRUE(archived[0].ends_with("-______escape.json")) << archived[0];
  EXPECT_EQ(list_dir(profile.devices()), (std::vector<std::string>{"archive", "dev-new.json"}));
  EXPECT_EQ(list_dir(profile.root()), std::vector<std::string>{"devices"});
}

// Two keys can share one file name: "x.y" (a file found on disk) and "x_y".
TEST(ResolveDeviceConfig, ArchivesACopyOfTheSupersededFileTheMergeIsSavedOver) {
  TempProfile profile;
  write_config(profile.device("x.y.json"), stored_config({live_id, "from-dotted"}, {}, "Dotted"));
  write_config(profile.device("x_y.json"), stored_config({live_id, "from-plain"}, {}, "Plain"));
  set_mtime(profile.device("x.y.json"), 2'000);
  set_mtime(profile.device("x_y.json"), 1'000);
  auto index = preload(profile);
  // Kept to prove the archived copy is byte-identical to the file the merge replaced.
  const std::string plain_text = read_file(profile.device("x_y.json"));

  const auto resolved =
      resolve_device_config(profile.root(), index, live_binding(), live_id, stored_config({}, {})).value();

  // The newer "x.y" is saved to x_y.json, over the older file it supersedes, whose content is
  // archived first.
  EXPECT_EQ(resolved.key, "x.y");
  const auto saved = load_device_config(profile.root(), "x_y").value().value();
  EXPECT_EQ(saved.device.nickname, "Dotted");
  EXPECT_EQ(alias_ids(saved), (std::vector<std::string>{live_id, "from-dotted", "from-plain"}));
  const auto archived = list_dir(profile.archive());
  ASSERT_EQ(archived.size(), 1u);
  EXPECT_TRUE(archived[0].ends_with("-x_y.json")) << archived[0];
  EXPECT_EQ(read_file(profile.archive() / archived[0]), plain_text);
  EXPECT_EQ(index.size(), 1u);
  EXPECT_EQ(index.at("x.y").path, profile.device("x_y.json"));
  // The primary's own file stays until the next start-up merges it again.
  EXPECT_TRUE(fs::exists(profile.device("x.y.json")));
}

// x_y.json belongs to a device that matches neither by identity nor by path. Saving the primary
// "x.y" there is refused with an error naming its key, and both files and both index entries stay
// as they were.
TEST(ResolveDeviceConfig, NeverOverwritesTheFileOfADeviceThatIsNotACandidate) {
  TempProfile profile;
  write_config(profile.device("x.y.json"), stored_config({live_id}, {}, "Mine"));
  write_config(profile.device("x_y.json"), stored_config({"another-device"}, {"/dev/ttyUSB5"}, "Theirs"));
  auto index = preload(profile);
  const std::string theirs = read_file(profile.device("x_y.json"));
  const std::string mine = read_file(profile.device("x.y.json"));

  const auto resolved = resolve_device_config(profile.root(), index, live_binding(), live_id, stored_config({}, {}));

  EXPECT_EQ(error_of(resolved), fmt::format("Failed to save device config '{}': it is the file of device key 'x_y'",
                                            quoted_path(profile.device("x_y.json"))));
  EXPECT_EQ(read_file(profile.device("x_y.json")), theirs);
  EXPECT_EQ(read_file(profile.device("x.y.json")), mine);
  EXPECT_EQ(index.size(), 2u);
  EXPECT_EQ(index.at("x_y").config.device.nickname, "Theirs");
}

// x_y.json is written after preload, so the index does not know it. The save refuses the
// unparsable target, and archiving must not start: dev-old stays, no archive folder is created and
// the index keeps both entries.
TEST(ResolveDeviceConfig, AFailedSaveArchivesNothing) {
  TempProfile profile;
  write_config(profile.device("x.y.json"), stored_config({live_id}, {}));
  write_config(profile.device("dev-old.json"), stored_config({live_id}, {}));
  set_mtime(profile.device("x.y.json"), 2'000);
  set_mtime(profile.device("dev-old.json"), 1'000);
  auto index = preload(profile);
  // The primary's target file exists outside the index and cannot be parsed.
  write_file(profile.device("x_y.json"), "{broken");

  const auto resolved = resolve_device_config(profile.root(), index, live_binding(), live_id, stored_config({}, {}));

  EXPECT_TRUE(error_of(resolved).starts_with("Failed to parse existing device config")) << error_of(resolved);
  EXPECT_TRUE(fs::exists(profile.device("dev-old.json")));
  EXPECT_FALSE(fs::exists(profile.archive()));
  EXPECT_EQ(index.size(), 2u);
}

}  // namespace
}  // namespace store
