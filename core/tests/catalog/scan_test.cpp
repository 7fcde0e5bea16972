/*
 * Checks how plug-in packages are found on disk. It covers which scan sources resolve_scan_sources
 * picks for a profile base and an optional preinstalled root, and how scan_from_sources creates
 * the user and dev directories and stamps each package with its source kind. It also covers how
 * deep the walk goes, how packs expand, and which warning each skipped directory or source leaves.
 * Every test builds its tree under its own TempDir, runs the scan, and compares manifest ids in
 * result order. Warnings are captured through a logging::CaptureSink and flattened by warnings()
 * into strings that do not depend on the temporary path.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "catalog/scan.h"
#include "kit/files.h"
#include "kit/plugin_tree.h"
#include "logging/logging.h"

namespace plugin::catalog {
namespace {

namespace fs = std::filesystem;
using test_support::plugin_manifest;
using test_support::write_file;

// Writes a plug-in directory holding the manifest from plugin_manifest. The tests rely on it also
// writing the main.lua entry, which the entry-dir case removes. The type defaults to "effect".
void write_plugin(const fs::path& dir, const std::string& id, const std::string& type = "effect") {
  test_support::write_plugin(dir, plugin_manifest(id, type));
}

// Keeps package order, so every comparison of ids also checks the order the scan returned.
std::vector<std::string> ids(const std::vector<PluginPackage>& packages) {
  std::vector<std::string> out;
  for (const auto& package : packages) out.push_back(package.manifest.id);
  return out;
}

// Each warn record as "message dir=... file=... entry=... err=..." with the fields it has.
std::vector<std::string> warnings(const logging::CaptureSink& sink, const fs::path& root) {
  std::vector<std::string> out;
  for (const auto& record : sink.records()) {
    if (record.level != logging::Level::Warn) continue;
    std::string line = record.message;
    // Fields are appended in this fixed order, not the order they were logged, and absent ones are
    // skipped, so the expected strings always read dir, file, entry, err.
    for (const char* name : {"dir", "file", "entry", "err"}) {
      if (auto value = record.field_text(name)) {
        std::string text = *value;
        // Only a leading match is replaced: with root "/tmp/t", "/tmp/t/src/a" becomes
        // "<root>/src/a", which keeps expectations independent of the temporary directory.
        if (text.starts_with(root.string())) text = "<root>" + text.substr(root.string().size());
        line += fmt::format(" {}={}", name, text);
      }
    }
    out.push_back(line);
  }
  return out;
}

std::vector<PluginPackage> scan(const fs::path& dir, std::uint32_t depth) {
  // Scans a single source. Passing false leaves a missing source uncreated, unlike the true in
  // CreatingASourceThatCannotBeCreatedIsLogged, which tries to create it and warns when that
  // fails.
  return scan_plugin_packages_with_options(std::span(&dir, 1), depth, false);
}

TEST(ScanSources, AdvancedAndSimpleOrders) {
  test_support::TempDir tmp;
  const auto base = tmp.path() / "profile";
  const auto root = tmp.path() / "preinstalled";
  const auto dirs = PluginDirs::resolve(base);
  using K = PluginSourceKind;

  // No preinstalled root: the simple profile scans nothing.
  EXPECT_TRUE(plugin::resolve_scan_sources(base, true, std::nullopt).empty());
  EXPECT_TRUE(plugin::resolve_scan_sources(base, true, root).empty());  // root missing
  // In full mode the user plugins directory comes before dev, both walked one level deep, and the
  // missing root adds nothing.
  EXPECT_EQ(plugin::resolve_scan_sources(base, false, root),
            (std::vector<PluginScanSource>{{dirs.plugins, 1, K::User}, {dirs.dev, 1, K::Dev}}));
  EXPECT_FALSE(fs::exists(base));  // resolving creates nothing

  fs::create_directories(root / "built-in");
  // Once the root exists it is scanned itself, after user and dev, followed by its built-in
  // sub-root.
  EXPECT_EQ(plugin::resolve_scan_sources(base, false, root),
            (std::vector<PluginScanSource>{
                {dirs.plugins, 1, K::User}, {dirs.dev, 1, K::Dev}, {root, 1, K::Preinstalled}, {root / "built-in", 1, K::Preinstalled}}));
  fs::create_directories(root / "simple");
  // Simple mode drops the user, dev and root entries and keeps only the simple and built-in
  // sub-roots, simple first.
  EXPECT_EQ(plugin::resolve_scan_sources(base, true, root),
            (std::vector<PluginScanSource>{{root / "simple", 1, K::Preinstalled}, {root / "built-in", 1, K::Preinstalled}}));

  // A root that is the plugins directory is scanned once, as the user's; its sub-roots still count.
  fs::create_directories(dirs.plugins / "simple");
  // dirs.plugins appears only once, as User, yet its simple sub-root is still added as
  // Preinstalled even though simple mode is off here.
  EXPECT_EQ(plugin::resolve_scan_sources(base, false, dirs.plugins),
            (std::vector<PluginScanSource>{
                {dirs.plugins, 1, K::User}, {dirs.dev, 1, K::Dev}, {dirs.plugins / "simple", 1, K::Preinstalled}}));
}

TEST(ScanFromSources, StampsKindsAndCreatesUserAndDevDirectories) {
  test_support::TempDir tmp;
  const auto base = tmp.path() / "profile";
  const auto root = tmp.path() / "preinstalled";
  const auto dirs = PluginDirs::resolve(base);
  write_plugin(root / "glow", "glow");
  write_plugin(root / "built-in" / "serial", "serial", "controller");
  // This plug-in sits two levels below the root, under a directory that is not a source, so depth
  // 1 never reaches it and "x" is absent from the results.
  write_plugin(root / "absent-source-not-created" / "x", "x");

  auto sources = plugin::resolve_scan_sources(base, false, root);
  // A Preinstalled source that does not exist is skipped without being created, while the user and
  // dev directories are created by the scan.
  sources.push_back({tmp.path() / "missing-preinstalled", 1, PluginSourceKind::Preinstalled});
  auto first = scan_from_sources(sources);
  EXPECT_TRUE(fs::is_directory(dirs.plugins));
  EXPECT_TRUE(fs::is_directory(dirs.dev));
  EXPECT_FALSE(fs::exists(tmp.path() / "missing-preinstalled"));
  // glow comes from the root itself and serial from the built-in sub-root, which is walked as a
  // source of its own.
  EXPECT_EQ(ids(first), (std::vector<std::string>{"glow", "serial"}));

  // Three plug-ins share the id "stars" and all three come back, so the scan keeps packages with
  // duplicate ids.
  write_plugin(dirs.plugins / "b-user", "stars");
  write_plugin(dirs.plugins / "a-user", "stars");
  write_plugin(dirs.dev / "work", "stars");
  auto packages = scan_from_sources(plugin::resolve_scan_sources(base, false, root));
  // Sources keep their resolved order (user, dev, preinstalled). Within the user source, a-user
  // precedes b-user although it was written second.
  ASSERT_EQ(ids(packages), (std::vector<std::string>{"stars", "stars", "stars", "glow", "serial"}));
  EXPECT_EQ(packages[0].dir, dirs.plugins / "a-user");  // byte order of names within a source
  EXPECT_EQ(packages[1].dir, dirs.plugins / "b-user");
  EXPECT_EQ(packages[2].source, PluginSourceKind::Dev);
  // Of these, only the Preinstalled package is marked bundled: the dev package is not, the first
  // root package is.
  EXPECT_FALSE(packages[2].bundled);
  EXPECT_EQ(packages[3].source, PluginSourceKind::Preinstalled);
  EXPECT_TRUE(packages[3].bundled);
  // entry_path is the package directory joined with the manifest's entry file name.
  EXPECT_EQ(packages[0].entry_path, dirs.plugins / "a-user" / "main.lua");
  EXPECT_EQ(packages[0].manifest_raw, plugin_manifest("stars", "effect").dump(2));
}

TEST(ScanWalk, DepthLimitsAndPluginDirectoriesHideTheirChildren) {
  test_support::TempDir tmp;
  const auto src = tmp.path() / "src";
  write_plugin(src / "one", "one");
  write_plugin(src / "group" / "two", "two");
  write_plugin(src / "a" / "b" / "three", "three");
  write_plugin(src / "a" / "b" / "c" / "four", "four");
  write_plugin(src / "one" / "nested", "hidden");  // below a plug-in: never looked at
  write_file(src / "notes.txt", "");

  // Depth 1 looks only at direct children: "one" is found, group/two and a/b/three lie deeper, and
  // notes.txt is not a directory.
  EXPECT_EQ(ids(scan(src, 1)), (std::vector<std::string>{"one"}));
  // three comes first because directories are visited in byte order of their names ("a" < "group"
  // < "one"); four, at depth 4, stays out.
  EXPECT_EQ(ids(scan(src, 3)), (std::vector<std::string>{"three", "two", "one"}));
  // Depth 0 examines nothing below the source, though "one" is only one level down.
  EXPECT_TRUE(scan(src, 0).empty());

  // A source that is a plug-in itself is one plug-in.
  write_plugin(src, "self");
  // A manifest in the source itself makes the source the only package, hiding every plug-in below
  // it.
  EXPECT_EQ(ids(scan(src, 3)), (std::vector<std::string>{"self"}));
}

TEST(ScanWalk, ALinkBackToAnAncestorEndsAtTheDepthLimit) {
  test_support::TempDir tmp;
  const auto src = tmp.path() / "src";
  write_plugin(src / "z" / "inner", "inner");
  // The link points back at src and is followed with no loop detection, so only the depth bound
  // ends the walk; at depth 2 the link's contents, at depth 3, are not reached.
  fs::create_directory_symlink(src, src / "z" / "loop");
  EXPECT_EQ(ids(scan(src, 2)), (std::vector<std::string>{"inner"}));
  // Depth 4 reaches src/z/loop/z/inner, which is src/z/inner again.
  EXPECT_EQ(ids(scan(src, 4)), (std::vector<std::string>{"inner", "inner"}));
}

TEST(ScanWalk, EverySkippedDirectoryIsOneWarning) {
  test_support::TempDir tmp;
  const auto src = tmp.path() / "src";
  write_plugin(src / "good", "good");
  fs::create_directories(src / "manifest-dir" / "manifest.json");
  write_plugin(src / "manifest-dir" / "child", "child");
  write_file(src / "not-json" / "manifest.json", "{");
  write_file(src / "no-type" / "manifest.json", R"({"id":"x"})");
  write_file(src / "bad-utf8" / "manifest.json", "{\"id\":\"\xff\"}");
  write_plugin(src / "platform", "p", "effect");
  // Overwrites the manifest so the entry is a platform map holding only "win". The expected
  // warning names 'linux-x86_64', so that expectation holds only on that platform.
  write_file(src / "platform" / "manifest.json",
             R"({"id":"p","version":"1","name":"n","publisher":"t","type":"effect","language":"lua","entry":{"win":"a.dll"}})");
  write_file(src / "escape" / "manifest.json",
             R"({"id":"e","version":"1","name":"n","publisher":"t","type":"effect","language":"lua","entry":"../main.lua"})");
  write_file(src / "missing-entry" / "manifest.json", plugin_manifest("m", "effect").dump());
  write_plugin(src / "entry-dir", "d");
  fs::remove(src / "entry-dir" / "main.lua");
  // An entry path that names a directory is reported the same way as a missing entry.
  fs::create_directory(src / "entry-dir" / "main.lua");
  write_plugin(src / "theme", "theme", "theme");  // an unknown type is still a package
  write_file(tmp.path() / "file-source", "");

  logging::CaptureSink sink;
  // The file source warns; the absent one is skipped silently, since no creation was asked for.
  const std::vector<fs::path> sources{src, tmp.path() / "file-source", tmp.path() / "absent"};
  auto packages = scan_plugin_packages_with_options(sources, 1, false);
  EXPECT_EQ(ids(packages), (std::vector<std::string>{"good", "theme"}));
  // Records follow byte order of directory name within src, then the file source. no-type logs one
  // record per missing field and not-json's record appears twice, so a directory can leave more
  // than one line.
  EXPECT_EQ(warnings(sink, tmp.path()),
            (std::vector<std::string>{
                "failed to read plugin manifest file=<root>/src/bad-utf8/manifest.json err=stream did not contain valid UTF-8",
                "plugin entry not found in plugin dir dir=<root>/src/entry-dir entry=main.lua",
                "invalid plugin entry path dir=<root>/src/escape err=Entry path '../main.lua' cannot escape the plugin directory",
                "failed to read plugin manifest file=<root>/src/manifest-dir/manifest.json err=Is a directory (os error 21)",
                "plugin entry not found in plugin dir dir=<root>/src/missing-entry entry=main.lua",
                "invalid plugin manifest JSON file=<root>/src/no-type/manifest.json err=missing field `type` at line 1 column 10",
                "invalid plugin manifest JSON file=<root>/src/no-type/manifest.json err=missing field `version` at line 1 column 10",
                "invalid plugin manifest JSON file=<root>/src/not-json/manifest.json err=EOF while parsing an object at line 1 column 1",
                "invalid plugin manifest JSON file=<root>/src/not-json/manifest.json err=EOF while parsing an object at line 1 column 1",
                "invalid plugin entry platform map dir=<root>/src/platform err=No plugin entry for platform 'linux-x86_64' (available: win)",
                "plugin scan source is not a directory dir=<root>/file-source",
            }));
}

TEST(ScanWalk, CreatingASourceThatCannotBeCreatedIsLogged) {
  test_support::TempDir tmp;
  write_file(tmp.path() / "blocker", "");
  logging::CaptureSink sink;
  const fs::path source = tmp.path() / "blocker" / "plugins";
  // blocker is a regular file, so creating blocker/plugins fails with "Not a directory"; the scan
  // returns nothing and leaves one warning.
  EXPECT_TRUE(scan_plugin_packages_with_options(std::span(&source, 1), 1, true).empty());
  EXPECT_EQ(warnings(sink, tmp.path()),
            (std::vector<std::string>{"failed to create plugin dir dir=<root>/blocker/plugins err=Not a directory (os error 20)"}));
}

TEST(ScanPacks, ExpandsEntriesAndRefusesTheRest) {
  test_support::TempDir tmp;
  const auto src = tmp.path() / "src";
  const auto pack = src / "pack";
  // Entries may be plain strings or objects with a path. Paths are trimmed and may span several
  // directories (" deep/er/f " resolves to pack/deep/er/f). "../c" escapes the pack, "d" is itself
  // a pack, "e" lacks a manifest and the last entry lacks its main.lua.
  write_file(pack / "manifest.json", R"({"type":"pack","id":"p","name":"P","publisher":"T","plugins":[
      "a", {"path":"b","label":"x"}, "../c", "d", "e", " deep/er/f ", "pack-entry-missing-main"]})");
  write_plugin(pack / "a", "a");
  write_plugin(pack / "b", "b");
  write_plugin(tmp.path() / "src" / "c", "c");
  write_file(pack / "d" / "manifest.json", R"({"type":"pack","id":"d","name":"D","publisher":"T","plugins":["x"]})");
  fs::create_directories(pack / "e");
  write_plugin(pack / "deep" / "er" / "f", "f");
  write_file(pack / "pack-entry-missing-main" / "manifest.json", plugin_manifest("g", "effect").dump());
  write_file(src / "empty-pack" / "manifest.json", R"({"type":"pack","id":"e","name":"E","publisher":"T"})");
  // A numeric entry fails to parse the whole pack manifest; empty-pack, which has no plugins
  // field, only warns that it has no entries.
  write_file(src / "bad-pack" / "manifest.json", R"({"type":"pack","id":"e","name":"E","publisher":"T","plugins":[1]})");

  logging::CaptureSink sink;
  auto packages = scan(src, 1);
  // The pack yields no package; "c" is found as a plug-in of the source itself.
  EXPECT_EQ(ids(packages), (std::vector<std::string>{"c", "a", "b", "f"}));
  // The order c, a, b, f holds because src is walked in byte order (bad-pack, c, empty-pack, pack)
  // and the pack's valid entries follow in manifest order.
  EXPECT_EQ(packages[3].dir, pack / "deep/er/f");
  EXPECT_EQ(warnings(sink, tmp.path()),
            (std::vector<std::string>{
                "invalid plugin pack manifest JSON file=<root>/src/bad-pack/manifest.json "
                "err=data did not match any variant of untagged enum PluginPackEntry at line 1 column 63",
                "plugin pack contains no plugin entries dir=<root>/src/empty-pack",
                "invalid plugin path in pack manifest dir=<root>/src/pack err=Pack plugin path '../c' cannot escape the plugin directory",
                "nested plugin packs are not supported dir=<root>/src/pack/d",
                "plugin pack entry does not contain manifest.json dir=<root>/src/pack/e",
                "plugin entry not found in plugin dir dir=<root>/src/pack/pack-entry-missing-main entry=main.lua",
            }));
}

TEST(ScanWalk, PathsInRecordsAreLossyUtf8) {
  test_support::TempDir tmp;
  const auto src = tmp.path() / "src";
  write_file(src / "bad\xff" / "manifest.json", "[");
  logging::CaptureSink sink;
  EXPECT_TRUE(scan(src, 1).empty());
  const auto records = sink.records();
  ASSERT_FALSE(records.empty());
  // The byte 0xff in the directory name becomes U+FFFD, encoded EF BF BD, in the logged path.
  // records[0] is the record for that directory, because "[" is invalid JSON.
  EXPECT_EQ(records[0].field_text("file"), (src / "bad\xef\xbf\xbd" / "manifest.json").string());
}

}  // namespace
}  // namespace plugin::catalog
