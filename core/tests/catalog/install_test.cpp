/*
 * Drives install_plugin_package against a temporary profile and inspects the resulting folders.
 * Installs go through a staging holder that is gone after each run, and files land in a folder
 * named by the id's hash. A top-level data folder is split off into the hashed data folder and
 * merged with what an earlier install left there. The fixture prepares the directories per test,
 * and tree flattens a folder into a set of relative paths so whole layouts compare in one check.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "catalog/filesystem.h"
#include "catalog/import.h"
#include "catalog/scan.h"
#include "kit/files.h"
#include "kit/plugin_tree.h"
#include "util/hashing.h"

namespace plugin::catalog {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::write_file;

// Every path below `dir`, "/"-separated, directories with a trailing "/".
std::set<std::string> tree(const fs::path& dir) {
  // A missing folder yields an empty set instead of an iterator error.
  std::set<std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    // generic_string keeps "/" separators on every platform. The trailing slash marks directories,
    // so an empty folder still shows up.
    out.insert(entry.path().lexically_relative(dir).generic_string() + (entry.is_directory() ? "/" : ""));
  }
  return out;
}

class Install : public ::testing::Test {
 protected:
  // tmp is declared before dirs, so it exists when dirs is resolved from its path. The folders are
  // then created before any test body runs.
  Install() : dirs(PluginDirs::resolve(tmp.path() / "profile")) { import::ensure_plugin_directories(dirs); }

  // Writes a demo effect plug-in whose manifest carries the given version. The id is always demo,
  // so repeated installs replace one another.
  fs::path source(const std::string& name, const std::string& version) {
    const auto dir = tmp.path() / "src" / name;
    test_support::write_plugin(dir, test_support::plugin_manifest("demo", "effect", "lua", {{"version", version}}));
    return dir;
  }
  fs::path install_dir() const { return dirs.plugins / hashing::plugin_install_hash("demo"); }
  fs::path data_dir() const { return dirs.data / hashing::plugin_install_hash("demo"); }
  std::vector<std::string> scanned_versions() const {
    std::vector<std::string> out;
    // Scans only the plugins folder, so the result shows which manifest an install left in place.
    for (const auto& package : scan_plugin_packages_with_options(std::span(&dirs.plugins, 1), 1, false)) {
      out.push_back(package.manifest.version);
    }
    return out;
  }

  test_support::TempDir tmp;
  PluginDirs dirs;
};

TEST_F(Install, ReinstallDropsOldFilesAndMergesData) {
  auto v1 = source("v1", "1.0.0");
  write_file(v1 / "old-only.txt", "old");
  write_file(v1 / "data" / "kept.txt", "v1");
  write_file(v1 / "data" / "shared.txt", "v1");
  // The source's data folder is not copied into the install folder. It goes to the data folder
  // instead.
  ASSERT_TRUE(install_plugin_package(dirs, v1, "demo").has_value());

  auto v2 = source("v2", "2.0.0");
  write_file(v2 / "data" / "shared.txt", "v2");
  write_file(v2 / "data" / "deep" / "new.txt", "v2");
  ASSERT_TRUE(install_plugin_package(dirs, v2, "demo").has_value());

  // old-only.txt from v1 is gone: the install folder holds just v2's files, not a merge.
  EXPECT_EQ(tree(install_dir()), (std::set<std::string>{"main.lua", "manifest.json"}));
  // Data is merged instead: kept.txt survives from v1, shared.txt is overwritten, and nested new
  // files are added.
  EXPECT_EQ(tree(data_dir()), (std::set<std::string>{"kept.txt", "shared.txt", "deep/", "deep/new.txt"}));
  EXPECT_EQ(read_file(data_dir() / "shared.txt"), "v2");
  EXPECT_EQ(read_file(data_dir() / "kept.txt"), "v1");
  EXPECT_EQ(scanned_versions(), std::vector<std::string>{"2.0.0"});
  EXPECT_FALSE(fs::exists(import::staging_holder(dirs)));
}

TEST_F(Install, FiltersDataGitAndIgnorePatterns) {
  auto src = source("v1", "1.0.0");
  // In the ignore rules, *.log drops logs at any depth and !keep.log brings that name back at any
  // depth. /build/ is anchored, so only the top-level build folder goes, and the # line is a
  // comment.
  write_file(src / ".corvaneignore", "*.log\n!keep.log\n/build/\n# comment\n");
  for (const char* file : {"a.log", "keep.log", "sub/b.log", "sub/keep.log", "build/out.o", "sub/build/kept.o",
                           ".git/HEAD", "sub/.git/HEAD", "assets/data/img.png", "assets/icon.png", "data/top.txt",
                           "sub/data"}) {
    write_file(src / file, "x");
  }
  fs::create_directories(src / "empty");
  ASSERT_TRUE(install_plugin_package(dirs, src, "demo").has_value());

  // Dropped are the logs, the top build folder, every .git folder and every folder named data at
  // any depth, including assets/data. A file named data, the ignore file itself and an empty
  // folder are kept.
  EXPECT_EQ(tree(install_dir()),
            (std::set<std::string>{".corvaneignore", "main.lua", "manifest.json", "keep.log", "sub/", "sub/keep.log",
                                   "sub/build/", "sub/build/kept.o", "assets/", "assets/icon.png", "sub/data",
                                   "empty/"}));
  // Only the top-level data folder feeds the data folder; nested data folders contribute nothing.
  EXPECT_EQ(tree(data_dir()), (std::set<std::string>{"top.txt"}));
}

TEST_F(Install, LinksAreFollowedAndPermissionsKept) {
  auto src = source("v1", "1.0.0");
  write_file(tmp.path() / "outside" / "file.txt", "target");
  write_file(src / "run.sh", "#!/bin/sh\n");
  fs::permissions(src / "run.sh", fs::perms(0755));
  fs::create_symlink(tmp.path() / "outside" / "file.txt", src / "link.txt");
  fs::create_directory_symlink(tmp.path() / "outside", src / "linked-dir");
  ASSERT_TRUE(install_plugin_package(dirs, src, "demo").has_value());

  // Links are copied as their targets: a file link becomes a regular file, and a folder link
  // becomes a real folder with copied content.
  EXPECT_FALSE(fs::is_symlink(install_dir() / "link.txt"));
  EXPECT_EQ(read_file(install_dir() / "link.txt"), "target");
  EXPECT_FALSE(fs::is_symlink(install_dir() / "linked-dir"));
  EXPECT_EQ(read_file(install_dir() / "linked-dir" / "file.txt"), "target");
  // The 0755 permission bits survive the copy.
  EXPECT_EQ(fs::status(install_dir() / "run.sh").permissions() & fs::perms::all, fs::perms(0755));
}

TEST_F(Install, AFailedInstallKeepsThePreviousVersion) {
  auto v1 = source("v1", "1.0.0");
  ASSERT_TRUE(install_plugin_package(dirs, v1, "demo").has_value());

  auto v2 = source("v2", "2.0.0");
  // A dangling link cannot be followed, so copying fails.
  fs::create_symlink(tmp.path() / "missing", v2 / "dangling");
  auto result = install_plugin_package(dirs, v2, "demo");
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().starts_with("Failed to copy plugin files: No such file or directory")) << result.error();

  // The failure leaves the old install in place: v1 is still scanned and its files are intact.
  EXPECT_EQ(scanned_versions(), std::vector<std::string>{"1.0.0"});
  EXPECT_EQ(tree(install_dir()), (std::set<std::string>{"main.lua", "manifest.json"}));
  // Nothing else is left in plugins, neither staging nor a half-copied folder.
  EXPECT_EQ(tree(dirs.plugins), (std::set<std::string>{"dev/", hashing::plugin_install_hash("demo") + "/",
                                                        hashing::plugin_install_hash("demo") + "/main.lua",
                                                        hashing::plugin_install_hash("demo") + "/manifest.json"}));
}

TEST_F(Install, LeftoverStagingIsClearedAndIdsNeverNameDirectories) {
  // Leftovers in the staging holder do not block the install and are removed along with it.
  write_file(import::staging_holder(dirs) / "stale-new" / "manifest.json", "{}");
  auto src = source("v1", "1.0.0");
  // A path-like id is only hashed, so it names one folder directly under plugins.
  ASSERT_TRUE(install_plugin_package(dirs, src, "../evil/id").has_value());
  EXPECT_TRUE(fs::is_regular_file(dirs.plugins / hashing::plugin_install_hash("../evil/id") / "manifest.json"));
  EXPECT_FALSE(fs::exists(import::staging_holder(dirs)));

  auto empty = tmp.path() / "empty";
  fs::create_directories(empty);
  // An empty source still installs, giving an empty folder.
  ASSERT_TRUE(install_plugin_package(dirs, empty, "nothing").has_value());
  EXPECT_TRUE(tree(dirs.plugins / hashing::plugin_install_hash("nothing")).empty());
}

TEST(PluginFilesystem, RemoveDirAllWithContext) {
  test_support::TempDir tmp;
  // A missing path counts as success.
  EXPECT_TRUE(filesystem::remove_dir_all_with_context(tmp.path() / "missing", "delete plugin directory").has_value());
  write_file(tmp.path() / "a" / "b" / "c.txt", "x");
  EXPECT_TRUE(filesystem::remove_dir_all_with_context(tmp.path() / "a", "delete plugin directory").has_value());
  EXPECT_FALSE(fs::exists(tmp.path() / "a"));

  // Files of /proc cannot be unlinked, whoever asks.
  auto refused = filesystem::remove_dir_all_with_context("/proc/self/comm", "delete plugin directory");
  // A failure reads "Failed to " plus the context, then the reason, then the path in brackets.
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().starts_with("Failed to delete plugin directory: ")) << refused.error();
  EXPECT_TRUE(refused.error().ends_with(" (path: /proc/self/comm)")) << refused.error();

  const auto dirs = PluginDirs::resolve(tmp.path() / "p");
  import::ensure_plugin_directories(dirs);
  import::ensure_plugin_directories(dirs);
  // ensure_plugin_directories was called twice above; the second call succeeds and leaves the
  // folders in place.
  EXPECT_TRUE(fs::is_directory(dirs.plugins) && fs::is_directory(dirs.dev) && fs::is_directory(dirs.data));
}

}  // namespace
}  // namespace plugin::catalog
