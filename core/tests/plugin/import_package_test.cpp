/*
 * Tests importing a zipped plug-in package. A session extracts the archive into a private
 * directory under TMPDIR, lists the plug-ins found there, and can then be cancelled or consumed by
 * installing a selection. The fixture points TMPDIR at a temporary directory so each test can
 * count the "corvane-plugin-import-" directories left behind. Name helpers turn a dropped file
 * name into a display name and archive entry names into relative paths. The tests show that every
 * failed import, cancel and install removes its extraction directory.
 */
#include "plugin/import_package.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "kit/files.h"
#include "kit/scoped_env.h"
#include "kit/zip_package.h"
#include "util/hashing.h"

namespace plugin {
namespace {

namespace fs = std::filesystem;
using test_support::package_manifest;
using test_support::zip_package;
using test_support::ZipItem;

class Import : public ::testing::Test {
 protected:
  // Extraction directories are created under TMPDIR, so redirecting it keeps them inside tmp where
  // they can be counted.
  Import() { env.set("TMPDIR", tmp.path().string()); }

  // The extraction directories in TMPDIR.
  std::vector<fs::path> extraction_dirs() const {
    std::vector<fs::path> out;
    for (const auto& entry : fs::directory_iterator(tmp.path())) {
      if (entry.path().filename().string().starts_with("corvane-plugin-import-")) out.push_back(entry.path());
    }
    return out;
  }
  static std::vector<std::string> ids(const std::vector<ScannedPlugin>& plugins) {
    std::vector<std::string> out;
    for (const auto& plugin : plugins) out.push_back(plugin.id);
    return out;
  }

  test_support::TempDir tmp;
  kit::ScopedEnv env;
};

TEST(ImportNames, SourceNameFromFileName) {
  // Surrounding whitespace is trimmed, and one trailing ".corvaneplugin" or lowercase ".zip" is
  // removed. ".ZIP" is kept because the match is case-sensitive. A trailing slash is ignored when
  // picking the final name. An empty result falls back to "plugin-package".
  const std::pair<const char*, const char*> cases[] = {
      {"  Glow.corvaneplugin \t", "Glow"},
      {"/home/u/Downloads/ Glow .corvaneplugin", "Glow"},
      {"Glow.ZIP", "Glow.ZIP"},
      {"Glow.corvaneplugin.zip", "Glow.corvaneplugin"},
      {"dir/Glow.zip/", "Glow"},
      {".zip", "plugin-package"},
      {"", "plugin-package"},
      {"/", "/"},  // no final name: the trimmed text stays
      {"a/..", "a/.."},
  };
  for (const auto& [given, expected] : cases) {
    SCOPED_TRACE(given);
    EXPECT_EQ(import_package::source_name_from_file_name(given), expected);
  }
}

TEST(ImportNames, SafeRelativePath) {
  // Backslashes become separators and a leading root or drive is dropped. "." parts vanish and
  // ".." cancels the part before it. A path that would climb above the top, or that holds a NUL
  // byte, is refused.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"a/b/c.txt", "a/b/c.txt"},
      {"a\\b\\c.txt", "a/b/c.txt"},
      {"/etc/passwd", "etc/passwd"},
      {"C:\\x\\y", "x/y"},
      {"./a/./b", "a/b"},
      {"a/../b", "b"},
      {"../evil", std::nullopt},
      {"a/../../evil", std::nullopt},
      {"..\\evil", std::nullopt},
      {std::string("a\0b", 3), std::nullopt},
  };
  for (const auto& [stored, expected] : cases) {
    SCOPED_TRACE(stored);
    const auto got = import_package::safe_relative_path(stored);
    ASSERT_EQ(got.has_value(), expected.has_value());
    if (got) {
      EXPECT_EQ(got->generic_string(), *expected);
    }
  }
}

TEST_F(Import, ListsPluginsAtTheTopAndInFoldersUpToThreeLevels) {
  // Only the manifest and main.lua are stored uncompressed; the locale file takes the helper's
  // default method, so both kinds of entry are covered.
  const auto bytes = zip_package({
      {"manifest.json", package_manifest("top", "effect", R"(,"description":"desc.key")"), ZIP_CM_STORE},
      {"main.lua", "-- top", ZIP_CM_STORE},
      {"locales/de.json", R"({"desc":{"key":"Beschreibung"}})"},
  });
  auto started = import_package::start_package_import_session(" Bundle.corvaneplugin", bytes);
  ASSERT_TRUE(started.has_value()) << started.error();
  EXPECT_EQ(started->source_name, "Bundle");
  EXPECT_EQ(ids(started->plugins), (std::vector<std::string>{"top"}));
  // The description key "desc.key" is looked up as nested fields in locales/de.json, and the
  // result is listed under the locale's file name next to the raw key.
  EXPECT_EQ(started->plugins[0].to_json().dump(),
            R"({"description":{"byLocale":{"de":"Beschreibung"},"raw":"desc.key"},"id":"top",)"
            R"("name":{"raw":"top name"},"pluginType":"effect","publisher":"Pub","version":"1.2.0"})");

  // pack/a/ctl is three folders down and is found. w/x/y/z is four down and is not. The bare
  // "pack/" entry is a directory entry.
  const auto nested = zip_package({
      {"pack/", ""},
      {"pack/a/ctl/manifest.json", package_manifest("deep3", "controller")},
      {"pack/a/ctl/main.lua", "--"},
      {"w/x/y/z/manifest.json", package_manifest("deep4")},
      {"w/x/y/z/main.lua", "--"},
  });
  auto in_folders = import_package::start_package_import_session("n", nested);
  ASSERT_TRUE(in_folders.has_value()) << in_folders.error();
  EXPECT_EQ(ids(in_folders->plugins), (std::vector<std::string>{"deep3"}));
  // A plug-in whose manifest has no description gets no "description" field at all.
  EXPECT_FALSE(in_folders->plugins[0].to_json().contains("description"));
  import_package::cancel_session(in_folders->session_id);

  // Cancelling the nested session removed its directory, so only the first session's directory is
  // left.
  const auto dirs = extraction_dirs();
  ASSERT_EQ(dirs.size(), 1u);
  // The extraction directory is readable only by its owner (0700).
  EXPECT_EQ(fs::status(dirs[0]).permissions() & fs::perms::all, fs::perms(0700));
  EXPECT_EQ(test_support::read_file(dirs[0] / "main.lua"), "-- top");
  import_package::cancel_session(started->session_id);
  EXPECT_TRUE(extraction_dirs().empty());
  // Cancelling an unknown or finished session is allowed and does nothing.
  import_package::cancel_session(started->session_id);  // gone: nothing happens
}

TEST_F(Import, FailuresLeaveNoDirectoryBehind) {
  const std::string big(64, 'x');
  // A stored entry whose bytes were damaged after its checksum was taken.
  std::string damaged = zip_package({{"ok.txt", "x"}, {"payload.txt", "CHECKSUMMED-PAYLOAD", ZIP_CM_STORE}});
  // The payload is stored uncompressed, so its text appears literally in the archive. Changing one
  // byte makes the extracted data fail its checksum.
  damaged[damaged.find("CHECKSUMMED-PAYLOAD")] = 'X';
  struct Case {
    const char* what;
    std::string bytes;
    ImportLimits limits;
    std::string error_start;
  };
  // Every case but the bad-archive ones puts a valid entry first, so the failure comes after
  // something was already extracted, and the test proves it was cleaned up. The limits in these
  // cases are entry count, bytes per file and total bytes: three entries against 2, one 64-byte
  // file against 63, and 128 bytes in all against 100. The encrypted entry is the second one,
  // hence "entry 1".
  const Case cases[] = {
      {"not a zip", "not a zip archive", {}, "Invalid .corvaneplugin archive: "},
      {"empty", "", {}, "Invalid .corvaneplugin archive: "},
      {"climbs out", zip_package({{"ok.txt", "x"}, {"../evil.txt", "x"}}), {}, "Archive contains an unsafe path: ../evil.txt"},
      {"encrypted", zip_package({{"ok.txt", "x"}, {"secret.txt", "x", ZIP_CM_DEFLATE, "pw"}}), {},
       "Failed to read archive entry 1: "},
      {"too many entries", zip_package({{"a", "x"}, {"b", "x"}, {"c", "x"}}), {2, 1000, 1000},
       "Invalid .corvaneplugin archive: "},
      {"file too big", zip_package({{"a", "x"}, {"big", big}}), {100, 63, 1000}, "Failed to extract file "},
      {"package too big", zip_package({{"a", big}, {"b", big}}), {100, 1000, 100}, "Failed to extract file "},
      {"damaged content", damaged, {}, "Failed to extract file "},
      {"file where a folder must go", zip_package({{"a", "x"}, {"a/b", "x"}}), {}, "Failed to create dir "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto started = import_package::start_package_import_session("p.zip", c.bytes, c.limits);
    ASSERT_FALSE(started.has_value());
    EXPECT_TRUE(started.error().starts_with(c.error_start)) << started.error();
    EXPECT_TRUE(extraction_dirs().empty());
  }
}

TEST_F(Import, UnusualNamesStayInsideTheDirectory) {
  // Each odd name is first made relative with safe_relative_path and then extracted inside the
  // session directory. The directory entry "d/" becomes an empty folder.
  const auto bytes = zip_package({{"/abs/file.txt", "1"}, {"a\\b\\c.txt", "2"}, {"x/../y.txt", "3"}, {"d/", ""}});
  auto started = import_package::start_package_import_session("p", bytes);
  ASSERT_TRUE(started.has_value()) << started.error();
  // Files without a manifest list no plug-ins, yet the session still succeeds.
  EXPECT_TRUE(started->plugins.empty());
  const auto dir = extraction_dirs().at(0);
  EXPECT_EQ(test_support::read_file(dir / "abs" / "file.txt"), "1");
  EXPECT_EQ(test_support::read_file(dir / "a" / "b" / "c.txt"), "2");
  EXPECT_EQ(test_support::read_file(dir / "y.txt"), "3");
  EXPECT_TRUE(fs::is_directory(dir / "d"));
  import_package::cancel_session(started->session_id);
}

TEST_F(Import, IdenticalBytesGiveDistinctSessions) {
  const auto bytes = zip_package({{"manifest.json", package_manifest("p")}, {"main.lua", "--"}});
  auto first = import_package::start_package_import_session("p", bytes);
  auto second = import_package::start_package_import_session("p", bytes);
  ASSERT_TRUE(first && second);
  // Sessions are keyed by a fresh "pkg-" id, not by the package bytes, so importing the same bytes
  // twice gives two ids and two directories.
  EXPECT_NE(first->session_id, second->session_id);
  EXPECT_TRUE(first->session_id.starts_with("pkg-"));
  EXPECT_EQ(extraction_dirs().size(), 2u);
  import_package::cancel_session(first->session_id);
  import_package::cancel_session(second->session_id);
}

TEST_F(Import, InstallingConsumesTheSession) {
  const auto bytes = zip_package({
      {"one/manifest.json", package_manifest("dup")},
      {"one/main.lua", "-- one"},
      {"one/data/a.txt", "one"},
      {"two/manifest.json", package_manifest("dup")},
      {"two/main.lua", "-- two"},
      {"two/data/b.txt", "two"},
      {"three/manifest.json", package_manifest("other")},
      {"three/main.lua", "--"},
  });
  const auto base = tmp.path() / "profile";
  auto started = import_package::start_package_import_session("p", bytes);
  ASSERT_TRUE(started.has_value()) << started.error();

  // The selection repeats "dup" and names an id that is not in the package. The unknown id is
  // skipped, and two "dup" entries come back for the two folders that declare that id.
  const std::vector<std::string> selection = {"dup", "dup", "missing"};
  auto selected = import_package::selected_plugins_from_session(started->session_id, selection);
  ASSERT_TRUE(selected.has_value());
  EXPECT_EQ(ids(*selected), (std::vector<std::string>{"dup", "dup"}));

  // Both "dup" plug-ins install under the same hashed folder. main.lua ends up as the "two" copy,
  // while their data folders merge, so a.txt and b.txt both exist. "other" was not selected and is
  // not installed.
  auto installed = install_from_session(started->session_id, selection, base);
  ASSERT_TRUE(installed.has_value()) << installed.error();
  EXPECT_EQ(*installed, (std::vector<std::string>{"dup", "dup"}));
  const auto hash = hashing::plugin_install_hash("dup");
  EXPECT_EQ(test_support::read_file(base / "plugins" / hash / "main.lua"), "-- two");
  EXPECT_TRUE(fs::exists(base / "data" / hash / "a.txt") && fs::exists(base / "data" / hash / "b.txt"));
  EXPECT_FALSE(fs::exists(base / "plugins" / hashing::plugin_install_hash("other")));
  // Installing ends the session and removes its extraction directory.
  EXPECT_TRUE(extraction_dirs().empty());

  const std::string gone = "Unknown or expired import session: " + started->session_id;
  // The session id is no longer valid, so install and selection both report it as unknown or
  // expired.
  EXPECT_EQ(install_from_session(started->session_id, selection, base).error(), gone);
  EXPECT_EQ(import_package::selected_plugins_from_session(started->session_id, selection).error(), gone);

  auto unselected = import_package::start_package_import_session("p", bytes);
  ASSERT_TRUE(unselected.has_value());
  // A selection that matches nothing still succeeds with an empty list, and it still removes the
  // session's directory.
  auto nothing = install_from_session(unselected->session_id, std::vector<std::string>{"none"}, base);
  ASSERT_TRUE(nothing.has_value());
  EXPECT_TRUE(nothing->empty());
  EXPECT_TRUE(extraction_dirs().empty());
}

}  // namespace
}  // namespace plugin
