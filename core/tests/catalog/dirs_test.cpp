/*
 * Checks where plug-in files live under a profile: fixed plugins, dev and data folders,
 * per-plug-in folders named by a 16-character hash of the id, and a bundled root found relative to
 * the executable. The subpath resolver is driven through a table that fixes both the accepted
 * joined path and each error text.
 */
#include <gtest/gtest.h>

#include "catalog/dirs.h"
#include "kit/files.h"
#include "util/hashing.h"

namespace plugin::catalog {
namespace {

namespace fs = std::filesystem;

TEST(PluginDirs, FormsTheProfileAndPerPluginDirectories) {
  const fs::path base = "/profiles/p1";
  const auto dirs = PluginDirs::resolve(base);
  EXPECT_EQ(dirs.plugins, base / "plugins");
  EXPECT_EQ(dirs.dev, base / "plugins" / "dev");
  EXPECT_EQ(dirs.data, base / "data");

  const std::string hash = hashing::plugin_install_hash("Stars");
  ASSERT_EQ(hash.size(), 16u);
  EXPECT_NE(hash, hashing::plugin_install_hash("stars"));  // letter case matters
  // Install and data folders both use the hash, never the raw id.
  EXPECT_EQ(resolve_plugin_install_dir(dirs.plugins, "Stars"), dirs.plugins / hash);
  EXPECT_EQ(hashing::resolve_plugin_data_dir(base, "Stars"), base / "data" / hash);

  const fs::path own = "/somewhere/stars";
  // A dev plug-in keeps runtime data in a data folder inside its own directory. User and
  // preinstalled plug-ins use the profile's hashed data folder.
  EXPECT_EQ(resolve_plugin_runtime_data_dir(base, "Stars", own, PluginSourceKind::Dev), own / "data");
  for (auto source : {PluginSourceKind::User, PluginSourceKind::Preinstalled}) {
    EXPECT_EQ(resolve_plugin_runtime_data_dir(base, "Stars", own, source), base / "data" / hash);
  }
}

TEST(PluginDirs, BundledRootPrefersTheLibraryTreeWhenItExists) {
  test_support::TempDir tmp;
  const auto executable = tmp.path() / "bin" / "corvane-core";
  std::filesystem::create_directories(executable.parent_path());
  // With no library tree present, the root falls back to a plugins folder beside the executable.
  EXPECT_EQ(resolve_bundled_plugin_root_for(executable), tmp.path() / "bin" / "plugins");

  // Whatever the library candidate is, a file included, it wins once it exists.
  test_support::write_file(tmp.path() / "lib" / "Corvane" / "plugins", "");
  // The winning path is built from the executable's folder with "..", not normalized.
  EXPECT_EQ(resolve_bundled_plugin_root_for(executable), tmp.path() / "bin" / ".." / "lib" / "Corvane" / "plugins");

  // A bare file name has no parent folder to search from, so no root is found. The variant without
  // an argument finds one in this test.
  EXPECT_FALSE(resolve_bundled_plugin_root_for("corvane-core").has_value());
  EXPECT_TRUE(resolve_bundled_plugin_root().has_value());
}

TEST(ResolvePluginSubpath, AppliesThePathRule) {
  struct Case {
    std::string_view text;
    std::string_view label;
    std::string_view result;  // the path below /p, or the error
  };
  // Text is trimmed of spaces, tabs and newlines and joined to /p as written, keeping "." and a
  // trailing slash. Blank text, absolute paths and every path with a ".." component are refused,
  // even "lib/../x", which would stay inside. "a..b" is treated as an ordinary name.
  const Case cases[] = {
      {"  main.lua \t", "Entry", "/p/main.lua"},
      {"./lib/x.so", "Entry", "/p/./lib/x.so"},
      {"lib/./x.so", "Entry", "/p/lib/./x.so"},
      {"", "Entry", "Entry path cannot be empty"},
      {" \n ", "Pack plugin", "Pack plugin path cannot be empty"},
      {" /usr/lib/x.so", "Entry", "Entry path '/usr/lib/x.so' must stay relative to the plugin directory"},
      {"/../x", "Entry", "Entry path '/../x' must stay relative to the plugin directory"},
      {"lib/../../x", "Entry", "Entry path 'lib/../../x' cannot escape the plugin directory"},
      {"lib/../x", "Native module", "Native module path 'lib/../x' cannot escape the plugin directory"},
      {"..", "Pack plugin", "Pack plugin path '..' cannot escape the plugin directory"},
      {"a/..", "Entry", "Entry path 'a/..' cannot escape the plugin directory"},
      {".", "Entry", "/p/."},
      {"bin/", "Entry", "/p/bin/"},
      {"a..b/c", "Entry", "/p/a..b/c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The label starts each error. An absolute path such as "/../x" is reported as not relative
    // before any ".." check applies.
    auto path = registry::resolve_plugin_subpath("/p", c.text, c.label);
    EXPECT_EQ(path.has_value() ? path->string() : path.error(), c.result);
  }
}

}  // namespace
}  // namespace plugin::catalog
