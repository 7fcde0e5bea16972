/*
 * Checks how a plugin-relative path is resolved against the plugin directory "/p". The path is
 * trimmed and joined as written, with "." segments and a trailing slash kept. An empty or absolute
 * path is refused. So is any path whose ".." segments lead back to or above the directory, even
 * "a/..", which ends at the directory itself. A ".." inside a name such as "a..b" is ordinary
 * text.
 */
#include "plugin/catalog/dirs.h"

#include <gtest/gtest.h>

namespace {

TEST(PluginSubpath, JoinsRelativePathsAsWrittenAndRefusesTheRest) {
  struct Case {
    const char* path;
    const char* joined;  // empty: refused
    const char* error;
  };
  const Case cases[] = {
      {" lib/a.lua\t", "/p/lib/a.lua", ""},
      {".", "/p/.", ""},
      {"bin/", "/p/bin/", ""},
      {"./x/./y", "/p/./x/./y", ""},
      {"  ", "", "Lua module path cannot be empty"},
      {"/etc/passwd", "", "Lua module path '/etc/passwd' must stay relative to the plugin directory"},
      {"a/../../b", "", "Lua module path 'a/../../b' cannot escape the plugin directory"},
      {"..", "", "Lua module path '..' cannot escape the plugin directory"},
      {"a/..", "", "Lua module path 'a/..' cannot escape the plugin directory"},
      {"a..b/c", "/p/a..b/c", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // The label "Lua module" starts each error text.
    const auto resolved = registry::resolve_plugin_subpath("/p", c.path, "Lua module");
    // An empty expected join marks a case that must be refused.
    if (*c.joined != '\0') {
      ASSERT_TRUE(resolved.has_value()) << resolved.error();
      EXPECT_EQ(resolved->native(), c.joined);
    } else {
      ASSERT_FALSE(resolved.has_value());
      EXPECT_EQ(resolved.error(), c.error);
    }
  }
}

}  // namespace
