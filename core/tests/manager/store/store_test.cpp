/*
 * Tests the configuration store: the core config file, the plug-in enable states file and the
 * devices directory inside a config directory. It checks that directories are created on demand
 * and that each error message names the quoted path with the OS error text. It checks that a newer
 * schema version is refused, and that a file which cannot be read and parsed back is never
 * overwritten. Writes go through a sibling ".tmp" file that is renamed over the target, and
 * unknown members of the plug-in file are kept. Further tests check permission failures in a child
 * without privileges, and that concurrent saves and read-modify-write updates leave a whole record
 * and lose no change.
 */
#include <gtest/gtest.h>
#include <grp.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "manager/store/persisted.h"
#include "manager/store/store.h"
#include "kit/files.h"

namespace store {
namespace {

namespace fs = std::filesystem;
using api::dto::CoreConfigDto;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

// Short form of quoted_path, the escaping the store uses for paths in its messages.
std::string q(const fs::path& path) { return quoted_path(path); }

// The default schema version 3 is the highest the store accepts, as the refusal messages below
// show.
CoreConfigDto config_with(std::uint32_t max_pixels, std::uint32_t schema_version = 3) {
  auto config = CoreConfigDto::default_for_platform();
  config.screen_capture.max_pixels = max_pixels;
  config.schema_version = schema_version;
  return config;
}

std::string text_of(const CoreConfigDto& config) { return *record::to_text(config); }

// A success shows as "<success>", so comparing it with an expected error fails with readable
// output.
std::string error_of(const auto& result) { return result ? std::string("<success>") : result.error(); }

// ---- paths --------------------------------------------------------------------------------------------

TEST(Store, MissingCoreConfigLoadsDefaultsAndCreatesOnlyTheDirectory) {
  TempDir tmp;
  const fs::path dir = tmp / "profile" / "nested";
  // Loading from a missing directory creates the whole chain but writes no config file.
  auto config = load_core_config(dir);
  ASSERT_TRUE(config.has_value()) << config.error();
  EXPECT_EQ(*config, CoreConfigDto::default_for_platform());
  EXPECT_TRUE(fs::is_directory(dir));
  EXPECT_TRUE(fs::is_empty(dir));

  // A missing plug-in file also reads as empty maps without being created.
  auto plugins = load_effect_plugin_enabled_map(dir);
  ASSERT_TRUE(plugins.has_value()) << plugins.error();
  EXPECT_TRUE(plugins->empty());
  EXPECT_TRUE(fs::is_empty(dir));

  auto devices = devices_dir_path(dir);
  ASSERT_TRUE(devices.has_value()) << devices.error();
  EXPECT_EQ(*devices, dir / "devices");
  EXPECT_TRUE(fs::is_directory(dir / "devices"));
}

TEST(Store, DirectoryFailuresNameTheDirectory) {
  TempDir tmp;
  // A name containing a quote and a backslash shows that messages escape the path.
  const fs::path file = tmp / R"(we"ird\name)";
  write_file(file, "x");
  // Each accessor names its own directory kind. A path that is a regular file gives EEXIST (17),
  // and a path below a file gives ENOTDIR (20).
  EXPECT_EQ(error_of(core_config_file_path(file)),
            fmt::format("Failed to create config dir '{}': File exists (os error 17)", q(file)));
  EXPECT_EQ(error_of(plugins_state_file_path(file / "sub")),
            fmt::format("Failed to create app config dir '{}': Not a directory (os error 20)", q(file / "sub")));
  EXPECT_EQ(error_of(devices_dir_path(file)),
            fmt::format("Failed to create devices dir '{}': Not a directory (os error 20)", q(file / "devices")));
  // Load and save fail on the directory step with the same message, before any file is touched.
  EXPECT_EQ(error_of(load_core_config(file)), error_of(core_config_file_path(file)));
  EXPECT_EQ(error_of(save_core_config(file, CoreConfigDto{})), error_of(core_config_file_path(file)));
}

TEST(Store, QuotesPathsLikeDebugText) {
  EXPECT_EQ(quoted_path("/home/u/cfg/core.json"), R"("/home/u/cfg/core.json")");
  EXPECT_EQ(quoted_path(R"(C:\a"b)"), R"("C:\\a\"b")");
  EXPECT_EQ(quoted_path("a\tb\nc\x01"), R"("a\tb\nc\u{1}")");
  EXPECT_EQ(quoted_path("caf\xc3\xa9\xff"), "\"caf\xc3\xa9\\xff\"");
}

// ---- core settings --------------------------------------------------------------------------------

TEST(Store, SavesAndLoadsCoreConfig) {
  TempDir tmp;
  const auto config = config_with(1234, 2);  // an older version is written and read as it is
  ASSERT_TRUE(save_core_config(tmp.path(), config).has_value());
  const std::string text = read_file(tmp / "core.json");
  // The file holds exactly the record's text.
  EXPECT_EQ(text, text_of(config));
  // The text ends at the closing brace, with no trailing newline.
  EXPECT_EQ(text.back(), '}');
  // The temporary file is gone because it was renamed onto core.json.
  EXPECT_FALSE(fs::exists(tmp / "core.json.tmp"));
  auto loaded = load_core_config(tmp.path());
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  EXPECT_EQ(*loaded, config);
}

TEST(Store, RefusesANewerSchemaOnLoadAndSave) {
  TempDir tmp;
  const fs::path path = tmp / "core.json";
  const std::string newer = text_of(config_with(1, 4));
  write_file(path, newer);
  // 3 is the highest supported version, so 4 is refused.
  const std::string unsupported =
      fmt::format("Core config '{}' uses unsupported schema version 4; this Core supports up to 3", q(path));

  EXPECT_EQ(error_of(load_core_config(tmp.path())), unsupported);
  // Save reads the existing file first and refuses to replace a record it does not support.
  EXPECT_EQ(error_of(save_core_config(tmp.path(), config_with(2))),
            unsupported + "; refusing to overwrite the existing core config");
  EXPECT_EQ(read_file(path), newer);

  // A record of a newer version is refused before the existing file is even read.
  write_file(path, "not json");
  // The record being saved is checked first, so the unparsable existing file never comes into
  // play.
  EXPECT_EQ(error_of(save_core_config(tmp.path(), config_with(2, 4))), unsupported);
  EXPECT_EQ(read_file(path), "not json");
  // rfind at position 0 tests for a prefix: update has to read the existing file and reports its
  // parse failure.
  EXPECT_EQ(error_of(update_core_config(tmp.path(), [](CoreConfigDto&) {})).rfind("Failed to parse core config", 0), 0u);
}

TEST(Store, NeverOverwritesACoreConfigItCannotReadBack) {
  struct Case {
    std::string_view name;
    std::string content;
  };
  const Case cases[] = {
      {"empty", ""},
      {"truncated", R"({"schemaVersion": 3, "screenCapt)"},
      {"not an object", "null"},
      {"trailing text", text_of(config_with(5)) + " x"},
      {"missing field", R"({"schemaVersion": 3})"},
      {"out of range", R"({"schemaVersion":3,"screenCapture":{"maxPixels":1,"fps":256,"method":"x"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const fs::path path = tmp / "core.json";
    write_file(path, c.content);
    // The expected message is built from the reader's own error, so only the store's wrapping text
    // is fixed here.
    const auto parser = record::from_text<CoreConfigDto>(c.content);
    ASSERT_FALSE(parser.has_value());
    const std::string parse_error = fmt::format("Failed to parse core config '{}': {}", q(path), parser.error());

    EXPECT_EQ(error_of(load_core_config(tmp.path())), parse_error);
    EXPECT_EQ(error_of(save_core_config(tmp.path(), config_with(7))),
              parse_error + "; refusing to overwrite the existing core config");
    bool changed = false;
    // The change function must not run when the existing file fails to parse.
    EXPECT_EQ(error_of(update_core_config(tmp.path(), [&](CoreConfigDto&) { changed = true; })), parse_error);
    EXPECT_FALSE(changed);
    EXPECT_EQ(read_file(path), c.content);
    EXPECT_FALSE(fs::exists(tmp / "core.json.tmp"));
  }
  // Empty input is reported as hitting the end of input.
  EXPECT_NE(record::from_text<CoreConfigDto>("").error().find("EOF"), std::string::npos)
      << record::from_text<CoreConfigDto>("").error();
}

TEST(Store, ReadFailuresAreNotParseFailures) {
  TempDir tmp;
  const fs::path path = tmp / "core.json";
  // The trailing 0xff byte is not valid UTF-8, so the file fails while being read, before any
  // parsing.
  write_file(path, "{\"schemaVersion\": 3\xff}");
  EXPECT_EQ(error_of(load_core_config(tmp.path())),
            fmt::format("Failed to read core config '{}': stream did not contain valid UTF-8", q(path)));
  EXPECT_EQ(error_of(save_core_config(tmp.path(), config_with(1))),
            fmt::format("Failed to read existing core config '{}': stream did not contain valid UTF-8", q(path)));

  // A directory in place of the file yields EISDIR (21) on both paths and is left in place.
  fs::remove(path);
  fs::create_directory(path);
  EXPECT_EQ(error_of(load_core_config(tmp.path())),
            fmt::format("Failed to read core config '{}': Is a directory (os error 21)", q(path)));
  EXPECT_EQ(error_of(save_core_config(tmp.path(), config_with(1))),
            fmt::format("Failed to read existing core config '{}': Is a directory (os error 21)", q(path)));
  EXPECT_TRUE(fs::is_directory(path));
}

TEST(Store, LeftoverTemporaryFileDoesNoHarm) {
  TempDir tmp;
  // A stale temporary file longer than the record must not leave its tail in the result.
  write_file(tmp / "core.json.tmp", std::string(10000, 'x'));
  const auto config = config_with(99);
  ASSERT_TRUE(save_core_config(tmp.path(), config).has_value());
  EXPECT_EQ(read_file(tmp / "core.json"), text_of(config));
  EXPECT_FALSE(fs::exists(tmp / "core.json.tmp"));
}

TEST(Store, WriteFailuresLeaveTheTargetAsItWas) {
  TempDir tmp;
  const fs::path path = tmp / "core.json";
  const fs::path temp = tmp / "core.json.tmp";
  const std::string before = text_of(config_with(1));
  write_file(path, before);

  // A directory at the temporary path makes its creation fail while core.json stays intact.
  fs::create_directory(temp);
  EXPECT_EQ(error_of(save_core_config(tmp.path(), config_with(2))),
            fmt::format("Failed to create core config '{}': Is a directory (os error 21)", q(temp)));
  EXPECT_EQ(read_file(path), before);
  fs::remove(temp);

  // Writing through a link to /dev/full fails with ENOSPC. Because the rename never happens, the
  // target keeps its old contents.
  fs::create_symlink("/dev/full", temp);
  EXPECT_EQ(error_of(save_core_config(tmp.path(), config_with(2))),
            fmt::format("Failed to write core config '{}': No space left on device (os error 28)", q(temp)));
  EXPECT_EQ(read_file(path), before);
  EXPECT_TRUE(fs::is_symlink(temp));  // left behind, and truncated and reused by the next write
  fs::remove(temp);

  ASSERT_TRUE(save_core_config(tmp.path(), config_with(2)).has_value());
  EXPECT_EQ(read_file(path), text_of(config_with(2)));
}

TEST(Store, UpdateAppliesTheChangeToTheStoredRecord) {
  TempDir tmp;
  // With no file present, update starts from the platform defaults.
  ASSERT_TRUE(update_core_config(tmp.path(), [](CoreConfigDto& c) { c.linked_control = true; }).has_value());
  auto expected = CoreConfigDto::default_for_platform();
  expected.linked_control = true;
  EXPECT_EQ(read_file(tmp / "core.json"), text_of(expected));

  ASSERT_TRUE(update_core_config(tmp.path(), [](CoreConfigDto& c) { c.screen_capture.fps = 5; }).has_value());
  expected.screen_capture.fps = 5;
  EXPECT_EQ(read_file(tmp / "core.json"), text_of(expected));

  // A change that sets an unsupported version is refused after the change is applied but before
  // anything is written.
  EXPECT_EQ(error_of(update_core_config(tmp.path(), [](CoreConfigDto& c) { c.schema_version = 9; })),
            fmt::format("Core config '{}' uses unsupported schema version 9; this Core supports up to 3",
                        q(tmp / "core.json")));
  EXPECT_EQ(read_file(tmp / "core.json"), text_of(expected));
}

// ---- plug-in states --------------------------------------------------------------------------------

TEST(Store, SavingOneMapCreatesTheFileWithAllThree) {
  TempDir tmp;
  // Each of the three loaders returns an empty map while no file exists.
  for (auto load : {load_controller_plugin_enabled_map, load_extension_plugin_enabled_map, load_effect_plugin_enabled_map}) {
    auto map = load(tmp.path());
    ASSERT_TRUE(map.has_value()) << map.error();
    EXPECT_TRUE(map->empty());
  }
  ASSERT_TRUE(save_effect_plugin_enabled_map(tmp.path(), {{"b", false}}).has_value());
  // One save writes all three maps, in the fixed order controller, extension, effect.
  EXPECT_EQ(read_file(tmp / "plugins.json"), R"({
  "controllerPlugins": {},
  "extensionPlugins": {},
  "effectPlugins": {
    "b": false
  }
})");
  EXPECT_EQ(load_effect_plugin_enabled_map(tmp.path()).value(), (PluginEnabledMap{{"b", false}}));
}

TEST(Store, KeepsUnknownPluginStateMembers) {
  TempDir tmp;
  write_file(tmp / "plugins.json",
             R"({"theme": "dark", "controllerPlugins": {"a": true}, "zeta": {"y": [1, {"b": 2, "a": 1}], "x": null}})");
  ASSERT_TRUE(save_effect_plugin_enabled_map(tmp.path(), {{"b", false}}).has_value());
  // Unknown members keep their values and are written after the three maps, with keys sorted at
  // every depth (theme before zeta, x before y, a before b).
  EXPECT_EQ(read_file(tmp / "plugins.json"), R"({
  "controllerPlugins": {
    "a": true
  },
  "extensionPlugins": {},
  "effectPlugins": {
    "b": false
  },
  "theme": "dark",
  "zeta": {
    "x": null,
    "y": [
      1,
      {
        "a": 1,
        "b": 2
      }
    ]
  }
})");

  // Saving one map leaves the other maps and the unknown members as they were.
  ASSERT_TRUE(save_controller_plugin_enabled_map(tmp.path(), {{"c", true}, {"B", false}}).has_value());
  EXPECT_EQ(load_controller_plugin_enabled_map(tmp.path()).value(), (PluginEnabledMap{{"B", false}, {"c", true}}));
  EXPECT_EQ(load_effect_plugin_enabled_map(tmp.path()).value(), (PluginEnabledMap{{"b", false}}));
  EXPECT_NE(read_file(tmp / "plugins.json").find(R"("theme": "dark")"), std::string::npos);
}

TEST(Store, ReadsPluginStatesByItsOwnRules) {
  struct Case {
    std::string_view text;
    std::optional<std::string_view> error;  // a part of the reader's message; none: readable
    PluginEnabledMap effects = {};
    std::string extra = "{}";
  };
  // Unlike device files, repeated keys inside a map and repeated unknown members keep the last
  // value. Member names are case-sensitive, so "EffectPlugins" is kept as an extra. Repeating a
  // declared member is an error that reports its position. Map values must be booleans, and each
  // map must be an object.
  const Case cases[] = {
      {"{}", std::nullopt},
      {R"({"effectPlugins": {"a": true, "a": false}})", std::nullopt, {{"a", false}}},
      {R"({"x": 1, "x": [2]})", std::nullopt, {}, R"({"x":[2]})"},
      {R"({"EffectPlugins": {"a": 1}})", std::nullopt, {}, R"({"EffectPlugins":{"a":1}})"},
      {R"({"effectPlugins": {}, "effectPlugins": {}})", "duplicate field `effectPlugins` at line 1 column 37"},
      {"[]", "invalid type: sequence, expected struct PluginsStateDto"},
      {R"("x")", "invalid type: string"},
      {R"({"effectPlugins": {"a": 1}})", "invalid type: integer `1`, expected a boolean"},
      {R"({"controllerPlugins": {"a": null}})", "invalid type: null, expected a boolean"},
      {R"({"extensionPlugins": {"a": "yes"}})", "invalid type: string"},
      {R"({"extensionPlugins": null})", "invalid type: null, expected a map"},
      {R"({"extensionPlugins": [true]})", "invalid type: sequence, expected a map"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto state = record::from_text<PluginsStateDto>(c.text);
    if (c.error) {
      ASSERT_FALSE(state.has_value());
      EXPECT_NE(state.error().find(*c.error), std::string::npos) << state.error();
      continue;
    }
    ASSERT_TRUE(state.has_value()) << state.error();
    EXPECT_EQ(state->effect_plugins, c.effects);
    EXPECT_EQ(state->extra.dump(), c.extra);
  }
}

TEST(Store, NeverOverwritesAPluginStateItCannotReadBack) {
  TempDir tmp;
  const fs::path path = tmp / "plugins.json";
  for (std::string_view content : {R"({"effectPlugins": {"a": 1}})", "[]", ""}) {
    SCOPED_TRACE(content);
    write_file(path, content);
    const std::string parser = record::from_text<PluginsStateDto>(content).error();
    // Load reports a plain parse failure, while save says it refuses to overwrite; either way the
    // file keeps its content.
    EXPECT_EQ(error_of(load_extension_plugin_enabled_map(tmp.path())),
              fmt::format("Failed to parse plugins state '{}': {}", q(path), parser));
    EXPECT_EQ(error_of(save_controller_plugin_enabled_map(tmp.path(), {{"x", true}})),
              fmt::format("Failed to parse existing plugins state '{}'; refusing to overwrite it: {}", q(path), parser));
    EXPECT_EQ(read_file(path), content);
  }
}

// ---- the write rule with another file kind ------------------------------------------------------------

TEST(Store, WriteRuleRefusesAnUnreadableDeviceFile) {
  TempDir tmp;
  // Creates the devices directory, which the write rule needs to exist.
  const fs::path dir = devices_dir_path(tmp.path()).value();
  const fs::path path = dir / "k.json";
  const std::string misspelt = R"({"device":{"nickName":"x"},"effects":{}})";
  write_file(path, misspelt);

  persisted::PersistedDeviceConfig config;
  // The check receives the existing file's text and vetoes the write by returning an error; the
  // store's own core and plug-in checks produce messages of the same shape.
  const auto check = [&](std::string_view existing) -> Status {
    auto parsed = record::from_text<persisted::PersistedDeviceConfig>(existing);
    if (!parsed) {
      return std::unexpected(fmt::format("Failed to parse existing device config '{}'; refusing to overwrite it: {}",
                                         q(path), parsed.error()));
    }
    return {};
  };
  // Serialisation runs only after the check passes, producing the new text.
  const auto serialize = [&] { return record::to_text(config); };
  {
    // The lock on the target is held for the duration of the write.
    ConfigFileLock lock(path);
    const auto result = write_config_file(path, DEVICE_CONFIG_TEXTS, check, serialize);
    EXPECT_NE(error_of(result).find("refusing to overwrite it: unknown field `nickName`"), std::string::npos)
        << error_of(result);
  }
  EXPECT_EQ(read_file(path), misspelt);

  fs::remove(path);
  ConfigFileLock lock(path);
  ASSERT_TRUE(write_config_file(path, DEVICE_CONFIG_TEXTS, check, serialize).has_value());
  EXPECT_EQ(read_file(path), *record::to_text(config));
  // The temporary path sits beside the target as the same name plus ".tmp".
  EXPECT_EQ(temp_path_for(path), dir / "k.json.tmp");
}

// ---- permissions -----------------------------------------------------------------------------------

// Runs `body` where file permissions apply: as root, in a forked child that has become nobody
// (65534); otherwise in this process. None when privileges cannot be dropped.
std::optional<std::string> run_unprivileged(const std::function<std::string()>& body) {
  // Without root, permissions already apply to this process.
  if (::geteuid() != 0) return body();
  int fds[2];
  // The pipe carries the body's result string back from the child.
  if (::pipe(fds) != 0) return std::nullopt;
  const pid_t child = ::fork();
  if (child < 0) return std::nullopt;
  if (child == 0) {
    ::close(fds[0]);
    // Supplementary groups are cleared first and the group is set before the user, since a process
    // that has given up root can no longer change its group. Exit code 3 marks a failed drop.
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    const std::string result = body();
    const char* data = result.data();
    // Loops because write may accept only part of the data; exit code 4 marks a failed write.
    for (std::size_t left = result.size(); left > 0;) {
      const ssize_t n = ::write(fds[1], data, left);
      if (n <= 0) ::_exit(4);
      data += n;
      left -= static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string result;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) result.append(buffer, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  // A signal or a nonzero exit code means the result is unusable, and the caller skips the test.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return result;
}

// EACCES, which appears in every message here.
constexpr std::string_view denied = "Permission denied (os error 13)";

TEST(StorePermissions, UnreadableFilesAreNeitherLoadedNorOverwritten) {
  TempDir tmp;
  const fs::path core = tmp / "core.json";
  const fs::path plugins = tmp / "plugins.json";
  write_file(core, text_of(config_with(1)));
  write_file(plugins, "{}");
  // Mode none blocks reading as well as writing for a user without privileges.
  fs::permissions(core, fs::perms::none);
  fs::permissions(plugins, fs::perms::none);

  const auto result = run_unprivileged([&] {
    return error_of(load_core_config(tmp.path())) + "\n" + error_of(save_core_config(tmp.path(), config_with(2))) +
           "\n" + error_of(load_effect_plugin_enabled_map(tmp.path())) + "\n" +
           error_of(save_effect_plugin_enabled_map(tmp.path(), {}));
  });
  // Permissions are restored before any skip or check, so read_file below can open the files.
  fs::permissions(core, fs::perms(0644));
  fs::permissions(plugins, fs::perms(0644));
  if (!result) GTEST_SKIP() << "cannot drop privileges to nobody (65534) for a permission test";
  // Unlike the core config, saving the plug-in state reports the same "Failed to read" message as
  // loading.
  EXPECT_EQ(*result, fmt::format("Failed to read core config '{0}': {2}\n"
                                 "Failed to read existing core config '{0}': {2}\n"
                                 "Failed to read plugins state '{1}': {2}\n"
                                 "Failed to read plugins state '{1}': {2}",
                                 q(core), q(plugins), denied));
  EXPECT_EQ(read_file(core), text_of(config_with(1)));
  EXPECT_EQ(read_file(plugins), "{}");
}

TEST(StorePermissions, ReadOnlyDirectories) {
  TempDir tmp;
  const fs::path locked = tmp / "locked";
  fs::create_directory(locked);
  // Read and search only, so no file or subdirectory can be created inside.
  fs::permissions(locked, fs::perms(0555));

  const auto result = run_unprivileged([&] {
    // Both saves fail when creating their temporary file, and the two directory accessors fail
    // when creating their directories.
    return error_of(save_core_config(locked, config_with(2))) + "\n" +
           error_of(save_effect_plugin_enabled_map(locked, {{"a", true}})) + "\n" +
           error_of(load_core_config(locked / "profile")) + "\n" + error_of(devices_dir_path(locked));
  });
  fs::permissions(locked, fs::perms(0755));
  if (!result) GTEST_SKIP() << "cannot drop privileges to nobody (65534) for a permission test";
  EXPECT_EQ(*result, fmt::format("Failed to create core config '{}': {}\n"
                                 "Failed to create plugins state '{}': {}\n"
                                 "Failed to create config dir '{}': {}\n"
                                 "Failed to create devices dir '{}': {}",
                                 q(locked / "core.json.tmp"), denied, q(locked / "plugins.json.tmp"), denied,
                                 q(locked / "profile"), denied, q(locked / "devices"), denied));
  // None of the failed calls left anything behind in the directory.
  EXPECT_TRUE(fs::is_empty(locked));
}

// ---- concurrent writers ----------------------------------------------------------------------------

TEST(StoreConcurrency, ParallelSavesAlwaysLeaveOneOfTheWrittenRecords) {
  TempDir tmp;
  constexpr int threads = 8;
  constexpr int saves = 20;
  std::mutex failures_mutex;
  std::vector<std::string> failures;
  const auto fail = [&](std::string error) {
    std::lock_guard guard(failures_mutex);
    failures.push_back(std::move(error));
  };

  std::atomic<bool> done = false;
  // Loads in a loop while the writers run. Any error, such as a missing or half-written file, is
  // recorded as a failure.
  std::thread reader([&] {
    while (!done) {
      if (auto config = load_core_config(tmp.path()); !config) fail(config.error());
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < threads; ++t) {
    writers.emplace_back([&, t] {
      // Two spellings of one directory share the file's lock.
      const fs::path dir = t % 2 == 0 ? tmp.path() : tmp.path() / "." / ".." / tmp.path().filename();
      for (int i = 0; i < saves; ++i) {
        // Each save writes a unique value: thread 3, save 7 writes 3007.
        if (auto saved = save_core_config(dir, config_with(static_cast<std::uint32_t>(t * 1000 + i))); !saved) {
          fail(saved.error());
        }
      }
    });
  }
  for (auto& writer : writers) writer.join();
  done = true;
  reader.join();

  EXPECT_EQ(failures, std::vector<std::string>{});
  auto final_config = load_core_config(tmp.path());
  ASSERT_TRUE(final_config.has_value()) << final_config.error();
  const auto max_pixels = final_config->screen_capture.max_pixels;
  // Splitting the value back into save index (below 20) and thread index (below 8) shows it came
  // from a real save, and the whole record must match that save.
  EXPECT_LT(max_pixels % 1000, static_cast<std::uint32_t>(saves));
  EXPECT_LT(max_pixels / 1000, static_cast<std::uint32_t>(threads));
  EXPECT_EQ(*final_config, config_with(max_pixels));
  EXPECT_FALSE(fs::exists(tmp / "core.json.tmp"));
}

TEST(StoreConcurrency, ReadModifyWriteLosesNoChange) {
  TempDir tmp;
  constexpr int threads = 6;
  constexpr int changes = 10;
  std::atomic<int> failures = 0;
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < changes; ++i) {
        // Each update adds 1, so any lost update leaves the final count short.
        auto core = update_core_config(tmp.path(), [](CoreConfigDto& c) { ++c.screen_capture.max_pixels; });
        auto plugins = save_plugins_state_with(tmp.path(), [&](PluginsStateDto& s) {
          // A unique key per call, so a lost plug-in write shows as a missing key.
          s.controller_plugins[fmt::format("p{}-{}", t, i)] = true;
        });
        if (!core || !plugins) ++failures;
      }
    });
  }
  for (auto& worker : workers) worker.join();

  EXPECT_EQ(failures, 0);
  // 6 threads times 10 changes adds 60 to the default.
  EXPECT_EQ(load_core_config(tmp.path()).value().screen_capture.max_pixels,
            CoreConfigDto::default_for_platform().screen_capture.max_pixels + threads * changes);
  EXPECT_EQ(load_controller_plugin_enabled_map(tmp.path()).value().size(), static_cast<std::size_t>(threads * changes));
}

}  // namespace
}  // namespace store
