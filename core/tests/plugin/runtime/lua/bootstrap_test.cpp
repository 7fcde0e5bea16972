/*
 * Tests how a Lua state is prepared for one plugin and how its entry file is loaded. Without a
 * native section, prepare_lua_runtime gives a restricted state: io and os are present, but debug
 * is absent and C module loading is refused with safe-mode messages. With a native section it
 * opens every library and puts the plugin's module directories at the front of package.cpath. In
 * both cases a searcher for the plugin directory is placed right after the preload searcher.
 * load_plugin_entry runs an entry file and leaves its table on the stack, and print writes one log
 * record per call. Each test gets a fresh TempDir from the fixture.
 */
#include "plugin/runtime/lua/bootstrap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kit/files.h"
#include "logging/logging.h"
#include "plugin/runtime/lua/module_search.h"
#include "plugin/runtime/lua/state.h"

namespace {

namespace fs = std::filesystem;
using plugin::catalog::PluginNativeManifest;
using test_support::TempDir;
using test_support::write_file;

class LuaBootstrap : public ::testing::Test {
 protected:
  // The plugin id and log scope are fixed here so that the log tests can check them in the
  // records.
  std::expected<bootstrap::PreparedLuaRuntime, std::string> prepare(const PluginNativeManifest* native = nullptr) {
    return bootstrap::prepare_lua_runtime({.plugin_id = "demo.plugin",
                                           .plugin_dir = dir_.path(),
                                           .log_scope = "plugins",
                                           .native_section = native});
  }

  // Runs `code` in the state; the text of its first result (through tostring), or "error: ...".
  static std::string run(lua_State* L, const std::string& code) {
    // The starting height is kept so that the stack is restored afterwards on both the success
    // path and the error path.
    const int top = lua_gettop(L);
    std::string text;
    if (luaL_loadbuffer(L, code.data(), code.size(), "=test") != LUA_OK || lua_pcall(L, 0, 1, 0) != LUA_OK) {
      text = "error: " + lua::error_text(L, -1);
    } else {
      // The global tostring is pushed and moved below the result, so calling it converts that
      // result in place.
      lua_getglobal(L, "tostring");
      lua_insert(L, -2);
      lua_call(L, 1, 1);
      std::size_t length = 0;
      const char* data = lua_tolstring(L, -1, &length);
      text.assign(data, length);
    }
    lua_settop(L, top);
    return text;
  }

  // Gives the full path inside the temporary plugin directory, as the messages and cpath spell it.
  std::string path(const std::string& relative) const { return (dir_.path() / relative).native(); }

  TempDir dir_;
};

TEST_F(LuaBootstrap, RestrictedStateKeepsIoAndOsButNoNativeCode) {
  auto prepared = prepare();
  ASSERT_TRUE(prepared.has_value()) << prepared.error();
  EXPECT_FALSE(prepared->native_modules);
  lua_State* L = prepared->state.get();
  EXPECT_EQ(run(L, "return debug == nil and type(io.open) == 'function' and type(os.time) == 'function'"), "true");
  EXPECT_EQ(run(L, "return coroutine and table and string and utf8 and math and package and true"), "true");
  EXPECT_EQ(run(L, "return select(2, pcall(package.loadlib, 'libc.so.6', 'puts'))"),
            "package.loadlib is disabled in safe mode");
  // Four searchers in all; the fourth rejects every name with the safe-mode message.
  EXPECT_EQ(run(L, "return #package.searchers"), "4");
  EXPECT_EQ(run(L, "return package.searchers[4]('x')"), "\n\tcan't load C modules in safe mode");

  // The plug-in's own files come right after the preload searcher (require puts "\n\t" before
  // each searcher's message, and these messages start with their own).
  const std::string message = run(L, "return select(2, pcall(require, 'nowhere'))");
  // The plugin searcher tries name.lua, name/init.lua, lib/name.lua and lib/name/init.lua, in that
  // order.
  const std::string plugin_lines = "\n\tno file '" + path("nowhere.lua") + "'\n\tno file '" +
                                   path("nowhere/init.lua") + "'\n\tno file '" + path("lib/nowhere.lua") +
                                   "'\n\tno file '" + path("lib/nowhere/init.lua") + "'";
  // The plugin lines must be followed directly by a later searcher's "no file" line.
  EXPECT_NE(message.find("module 'nowhere' not found:\n\tno field package.preload['nowhere']\n\t" + plugin_lines +
                         "\n\tno file '"),
            std::string::npos)
      << message;
  EXPECT_TRUE(message.ends_with("\n\tcan't load C modules in safe mode")) << message;
}

TEST_F(LuaBootstrap, NativeStateOpensEverythingAndPrependsTheModuleDirectories) {
  logging::CaptureSink sink;
  const PluginNativeManifest native{.module_dirs = {"LIB", "bin/", "bin"}, .dll_dirs = {}, .preload_dlls = {}};
  auto prepared = prepare(&native);
  ASSERT_TRUE(prepared.has_value()) << prepared.error();
  EXPECT_TRUE(prepared->native_modules);
  lua_State* L = prepared->state.get();
  EXPECT_EQ(run(L, "return type(debug.traceback) == 'function' and type(package.loadlib) == 'function'"), "true");
  // A failed loadlib returns three values instead of raising.
  EXPECT_EQ(run(L, "return select('#', package.loadlib('/nonexistent/lib.so', 'f'))"), "3");
  // The prefix begins with the plugin directory and its lib directory, followed by "bin/" and
  // "bin" as separate entries. "LIB" adds no entry of its own here. Each entry ends in ?.so
  // without a doubled slash.
  const std::string prefix = path(".") + "/?.so;" + path("lib") + "/?.so;" + path("bin/") + "?.so;" + path("bin") +
                             "/?.so;";
  const std::string cpath = run(L, "return package.cpath");
  EXPECT_TRUE(cpath.starts_with(prefix)) << cpath;
  EXPECT_GT(cpath.size(), prefix.size());

  const auto records = sink.records();
  // The native state announces itself with one log record that carries the plugin's scope and id.
  const auto created = std::ranges::find_if(
      records, [](const auto& r) { return r.message == "creating Lua VM with native C module support"; });
  ASSERT_NE(created, records.end());
  EXPECT_EQ(created->level, logging::Level::Info);
  EXPECT_EQ(created->field_text("log_scope"), "plugins");
  EXPECT_EQ(created->field_text("plugin_id"), "demo.plugin");
}

TEST_F(LuaBootstrap, NativeModuleDirectoriesThatDifferOnlyInBytesThatAreNotUtf8StayApart) {
  // Duplicates are found on the paths' own bytes: U+FFFD in place of \xFF and \xFE would make the
  // two directories one.
  const PluginNativeManifest native{.module_dirs = {"\xFF", "\xFE", "\xff"}, .dll_dirs = {}, .preload_dlls = {}};
  auto prepared = prepare(&native);
  ASSERT_TRUE(prepared.has_value()) << prepared.error();
  const std::string prefix = path(".") + "/?.so;" + path("lib") + "/?.so;" + path("\xFF") + "/?.so;" +
                             path("\xFE") + "/?.so;";
  const std::string cpath = run(prepared->state.get(), "return package.cpath");
  EXPECT_TRUE(cpath.starts_with(prefix)) << cpath;
  // "\xff" and "\xFF" are the same byte, so the third entry duplicates the first and does not
  // appear again after the prefix.
  EXPECT_EQ(cpath.find(path("\xFF"), prefix.size()), std::string::npos) << cpath;
}

TEST_F(LuaBootstrap, NativeModuleDirectoriesAreCheckedLikeManifestPaths) {
  struct Case {
    std::vector<std::string> dirs;
    std::string error;
  };
  // A path made only of white space counts as empty, and the first bad entry decides the error.
  const Case cases[] = {
      {{"../shared"}, "Native module path '../shared' cannot escape the plugin directory"},
      {{"ok", "  "}, "Native module path cannot be empty"},
      {{"/usr/lib"}, "Native module path '/usr/lib' must stay relative to the plugin directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    const PluginNativeManifest native{.module_dirs = c.dirs, .dll_dirs = {}, .preload_dlls = {}};
    auto prepared = prepare(&native);
    ASSERT_FALSE(prepared.has_value());
    EXPECT_EQ(prepared.error(), c.error);
  }
}

TEST_F(LuaBootstrap, RequireSearchesThePluginDirectoryInOrder) {
  write_file(dir_ / "lib/a/b.lua", "return 'lib/a/b.lua'");
  write_file(dir_ / "c/d.lua", "return 'c/d.lua'");
  write_file(dir_ / "c/d/init.lua", "return 'c/d/init.lua'");
  write_file(dir_ / "e/init.lua", "return 'e/init.lua'");
  write_file(dir_ / "broken.lua", "return {");
  write_file(dir_ / "fails.lua", "error('module failed')");
  fs::create_directories(dir_ / "dironly.lua");
  auto prepared = prepare();
  ASSERT_TRUE(prepared.has_value()) << prepared.error();
  lua_State* L = prepared->state.get();

  // a.b is found under lib/, and c.d.lua is chosen over c/d/init.lua because the file form is
  // tried first.
  EXPECT_EQ(run(L, "return require('a.b')"), "lib/a/b.lua");
  EXPECT_EQ(run(L, "return require('c.d')"), "c/d.lua");
  EXPECT_EQ(run(L, "return require('e')"), "e/init.lua");
  // The second value require returns is nil here, which shows no loader data was passed on.
  EXPECT_EQ(run(L, "return select(2, require('e'))"), "nil");  // no loader data
  // A syntax error message begins with the file's full path and line number.
  EXPECT_EQ(run(L, "return select(2, pcall(require, 'broken'))").find(path("broken.lua") + ":1:"), 0u);
  EXPECT_NE(run(L, "return select(2, pcall(require, 'fails'))").find("module failed"), std::string::npos);
  // A directory that happens to end in .lua is not loaded as a module.
  EXPECT_NE(run(L, "return select(2, pcall(require, 'dironly'))").find("not found"), std::string::npos);

  // Backslashes, surrounding white space and slashes name the same files.
  const std::string names[] = {"a.b", "a\\b", "  a.b\t", "/a/b/", "a/b"};
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    const auto found = value::search_plugin_lua_module(dir_.path(), name);
    ASSERT_TRUE(std::holds_alternative<value::ModuleFound>(found));
    EXPECT_EQ(std::get<value::ModuleFound>(found).path, dir_.path() / "lib/a/b.lua");
  }
  // " . " reduces to an empty name, which is not found and gives no message lines.
  const auto empty = value::search_plugin_lua_module(dir_.path(), " . ");
  ASSERT_TRUE(std::holds_alternative<value::ModuleNotFound>(empty));
  EXPECT_EQ(std::get<value::ModuleNotFound>(empty).message, "");
}

TEST_F(LuaBootstrap, ModuleNamesThatAreNotUtf8BecomeTheTextShownForThem) {
  // The name is read as every text shown to people is: each maximal invalid subsequence (here the
  // cut-off sequence E2 82) becomes one U+FFFD, so this file is the one `require` finds.
  write_file(dir_ / "\xEF\xBF\xBDx.lua", "return 'one replacement'");
  write_file(dir_ / "\xEF\xBF\xBD\xEF\xBF\xBDx.lua", "return 'one per byte'");
  auto prepared = prepare();
  ASSERT_TRUE(prepared.has_value()) << prepared.error();
  EXPECT_EQ(run(prepared->state.get(), R"(return require('\226\130x'))"), "one replacement");
}

TEST_F(LuaBootstrap, SearcherInsertionNeedsASearcherList) {
  // This state is built without prepare, so it has no plugin searcher. Once package.searchers is
  // emptied, there is no slot to insert after.
  lua::State state = lua::new_state();
  luaL_openlibs(state.get());
  run(state.get(), "package.searchers = {}");
  auto installed = value::install_plugin_module_searcher(state.get(), dir_.path());
  ASSERT_FALSE(installed.has_value());
  EXPECT_EQ(installed.error(), "index out of bounds");
}

TEST_F(LuaBootstrap, EntryFiles) {
  struct Case {
    const char* name;
    const char* content;
    const char* result;  // the script table's field x, or the error
  };
  // An entry file may be a bare table expression. Only the first returned value is used, and
  // anything other than a table is an error.
  const Case cases[] = {
      {"expression.lua", "{ x = 'expression' }", "expression"},
      {"chunk.lua", "local t = {}\nt.x = 'chunk'\nreturn t", "chunk"},
      {"returns_twice.lua", "return { x = 'first' }, 5", "first"},
      {"number.lua", "return 5", "error converting Lua integer to table"},
      {"nothing.lua", "local unused = 1", "error converting Lua nil to table"},
      {"empty.lua", "", "error converting Lua nil to table"},
      {"throws.lua", "error('entry failed', 0)", "entry failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(dir_ / c.name, c.content);
    auto prepared = prepare();
    ASSERT_TRUE(prepared.has_value());
    lua_State* L = prepared->state.get();
    const int top = lua_gettop(L);
    auto loaded = bootstrap::load_plugin_entry(L, dir_ / c.name);
    if (loaded) {
      // Success pushes exactly one value, the entry table; failure leaves the stack height
      // unchanged.
      ASSERT_EQ(lua_gettop(L), top + 1);
      lua_getfield(L, -1, "x");
      EXPECT_EQ(lua_tostring(L, -1), std::string(c.result));
    } else {
      EXPECT_EQ(loaded.error(), c.result);
      EXPECT_EQ(lua_gettop(L), top);
    }
  }
}

TEST_F(LuaBootstrap, EntryFileFailuresNameTheirCause) {
  auto prepared = prepare();
  ASSERT_TRUE(prepared.has_value());
  lua_State* L = prepared->state.get();
  // A missing file reports the system's error text alone.
  EXPECT_EQ(bootstrap::load_plugin_entry(L, dir_ / "missing.lua").error(), "No such file or directory");
  write_file(dir_ / "syntax.lua", "local = 1");
  EXPECT_EQ(bootstrap::load_plugin_entry(L, dir_ / "syntax.lua").error().find(path("syntax.lua") + ":1:"), 0u);

  // A precompiled chunk runs as it is.
  const std::string dumped = run(L, "return string.dump(load('return { x = \"compiled\" }'))");
  write_file(dir_ / "compiled.luac", dumped);
  ASSERT_TRUE(bootstrap::load_plugin_entry(L, dir_ / "compiled.luac").has_value());
  lua_getfield(L, -1, "x");
  EXPECT_STREQ(lua_tostring(L, -1), "compiled");
}

TEST_F(LuaBootstrap, PrintWritesOnePluginLogRecord) {
  auto prepared = prepare();
  ASSERT_TRUE(prepared.has_value());
  lua_State* L = prepared->state.get();
  struct Case {
    const char* args;
    const char* message;
  };
  const Case cases[] = {
      {"", ""},
      {"1, 2.0, nil, true, 'x'", "1\t2\tnil\ttrue\tx"},
      {"'bad\\xff', 0.1", "<failed to stringify lua value: invalid utf-8 sequence of 1 bytes from index 3>\t0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    logging::CaptureSink sink;
    // print returns nothing. Values are joined with tabs, and 2.0 is written as "2". A value that
    // cannot be turned into text is replaced by a marker message while the remaining values still
    // appear.
    EXPECT_EQ(run(L, std::string("return select('#', print(") + c.args + "))"), "0");
    const auto records = sink.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].message, "plugin log");
    EXPECT_EQ(records[0].level, logging::Level::Info);
    EXPECT_EQ(records[0].field_text("log_scope"), "plugins");
    EXPECT_EQ(records[0].field_text("plugin_id"), "demo.plugin");
    EXPECT_EQ(records[0].field_text("message"), c.message);
  }
}

}  // namespace
