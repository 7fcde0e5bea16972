/*
 * Tests the basic members of the Lua `ext` table through the ExtTest fixture. `adjust_plugin`
 * edits the registry entry before `install_ok` installs the extension into the profile. `run`,
 * `eval`, `error_of` and `json_of` then execute Lua and report a result, an error text or encoded
 * JSON. Cases cover plugin facts in the Lua and native forms, the data and resource directories,
 * path normalisation, logging through the level filter, `sleep`'s argument coercion and its stop
 * signal, and JSON encoding and decoding. They also cover messages to the extension's own page and
 * to another running extension's page.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "catalog/dirs.h"
#include "extension/lua/ext_support.h"
#include "extension/operations/basics.h"
#include "kit/fake_extension_runtime.h"
#include "kit/log_fields.h"
#include "logging/logging.h"

namespace lua_extension::test {
namespace {

namespace fs = std::filesystem;

class ExtBasics : public ExtTest {};

// The Lua form leaves out `abi` even though it is set. A Url page source becomes `page_url`. The
// description comes out as raw text plus `byLocale` entries from the plugin's locale tables. Keys
// appear sorted.
TEST_F(ExtBasics, PluginFactsAreTheRegistryEntryInTheLuaForm) {
  adjust_plugin = [](plugin::catalog::ExtensionPluginMetadata& plugin) {
    plugin.common.description = "greeting";
    plugin.common.repository = "https://example.org/repo";
    plugin.common.license = "MIT";
    plugin.common.abi = "ignored-by-lua";
    plugin.common.locales = std::make_shared<const std::vector<plugin::catalog::LocaleTranslations>>(
        std::vector<plugin::catalog::LocaleTranslations>{{"de-DE", {{"greeting", "Hallo"}}}});
    plugin.page = plugin::catalog::ExtensionPageSource{plugin::catalog::ExtensionPageKind::Url, "https://example.org/ui"};
  };
  install_ok({"media:session"});
  EXPECT_EQ(json_of("ext.plugin"),
            R"({"description":{"byLocale":{"de-DE":"Hallo"},"raw":"greeting"},"id":"com.example.ext",)"
            R"("license":"MIT","name":{"raw":"com.example.ext name"},"page_url":"https://example.org/ui",)"
            R"("permissions":["media:session"],"publisher":"Test","repository":"https://example.org/repo",)"
            R"("type":"extension","version":"1.0.0"})");
}

// The native form keeps `abi` and adds `language`. A Path page becomes `page_path`. The license,
// although set, is not part of this form's output.
TEST_F(ExtBasics, PluginFactsOfTheNativeFormCarryLanguageAndAbi) {
  auto plugin = ::test_support::write_lua_extension(profile.profile(), id, "return {}");
  plugin.common.abi = "corvane-extension-c-v3";
  plugin.common.license = "MIT";
  plugin.page = plugin::catalog::ExtensionPageSource{plugin::catalog::ExtensionPageKind::Path, "/p/index.html"};
  EXPECT_EQ(extension_ops::plugin_facts(plugin, extension_ops::FactsForm::Native).dump(),
            R"({"abi":"corvane-extension-c-v3","id":"com.example.ext","language":"lua",)"
            R"("name":{"raw":"com.example.ext name"},"page_path":"/p/index.html","permissions":[],)"
            R"("publisher":"Test","type":"extension","version":"1.0.0"})");
}

// A development plugin's data directory sits under plugins/dev/<id>/data and is created at
// install. Its resources directory is only reported and not created.
TEST_F(ExtBasics, DataDirectoryOfADevelopmentAndOfAnInstalledPlugin) {
  install_ok();
  const auto dev_dir = profile.profile() / "plugins" / "dev" / id / "data";
  EXPECT_EQ(eval("ext.data_dir"), dev_dir.string());
  EXPECT_TRUE(fs::is_directory(dev_dir));
  EXPECT_EQ(eval("ext.resource_dir"), (profile.profile() / "plugins" / "dev" / id / "resources").string());
  EXPECT_FALSE(fs::exists(profile.profile() / "plugins" / "dev" / id / "resources"));

  // A fresh Lua state is swapped in so the second `install_ok` starts from an empty global table
  // instead of the first install's `ext`.
  lua::State fresh = lua::new_state();
  luaL_openlibs(fresh.get());
  std::swap(state_, fresh);
  adjust_plugin = [](plugin::catalog::ExtensionPluginMetadata& plugin) {
    plugin.common.source = plugin::catalog::PluginSourceKind::User;
  };
  install_ok();
  // For a user-installed plugin, the path comes from `resolve_plugin_data_dir` and lies directly
  // under the profile's data directory.
  const auto installed_dir = hashing::resolve_plugin_data_dir(profile.profile(), id);
  EXPECT_EQ(installed_dir.parent_path(), profile.profile() / "data");
  EXPECT_EQ(eval("ext.data_dir"), installed_dir.string());
  EXPECT_TRUE(fs::is_directory(installed_dir));
}

// A plain file at the data path makes creating the directory fail. Install still succeeds and
// `ext.data_dir` still reports the path. The warning carries the plugin id and an error text other
// than the "-" placeholder.
TEST_F(ExtBasics, ADataDirectoryThatCannotBeMadeIsOnlyWarnedAbout) {
  ::test_support::write_file(profile.profile() / "plugins" / "dev" / id / "data", "a file in the way");
  logging::CaptureSink sink;
  install_ok();
  EXPECT_EQ(eval("ext.data_dir"), (profile.profile() / "plugins" / "dev" / id / "data").string());
  EXPECT_EQ(::test_support::logged_fields(sink, "failed to create extension plugin data directory", "id"),
            std::vector<std::string>{id});
  EXPECT_NE(::test_support::logged_fields(sink, "failed to create extension plugin data directory", "err")[0], "-");
}

// Each backslash becomes a slash, including a trailing one. An invalid UTF-8 byte is replaced by
// U+FFFD (EF BF BD). Relative paths and drive-letter paths otherwise keep their form.
TEST(ExtensionPathText, InvalidBytesAndBackslashes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/a/b", "/a/b"},
      {"/a\\b\\", "/a/b/"},
      {"rel/x", "rel/x"},
      {std::string("/bad\xff/x"), "/bad\xEF\xBF\xBD/x"},
      {"C:\\Users\\me", "C:/Users/me"},
  };
  for (const auto& [path, text] : cases) EXPECT_EQ(extension_ops::normalize_path(path), text) << path;
}

TEST_F(ExtBasics, AResourceDirectoryWithABackslashGetsSlashes) {
  // The resource directory is built from `common.dir`, so the backslash in it is normalised before
  // "resources" is appended.
  adjust_plugin = [](plugin::catalog::ExtensionPluginMetadata& plugin) { plugin.common.dir = "/opt/ext\\one"; };
  install_ok();
  EXPECT_EQ(eval("ext.resource_dir"), "/opt/ext/one/resources");
}

// `ext.log` and `ext.info` both log at Info. Debug and trace records reach the sink only when its
// filter is Trace. `warn` drops its second argument. Integers and floats are turned into text.
TEST_F(ExtBasics, LogFunctionsWriteThroughTheFilter) {
  install_ok();
  struct Case {
    std::string call;
    logging::Level min;  // the capture's filter
    std::vector<std::pair<logging::Level, std::string>> records;
  };
  using L = logging::Level;
  const std::vector<Case> cases = {
      {"ext.log('same')", L::Info, {{L::Info, "same"}}},
      {"ext.info('same')", L::Info, {{L::Info, "same"}}},
      {"ext.debug('quiet')", L::Info, {}},
      {"ext.trace('quiet')", L::Info, {}},
      {"ext.debug('loud')", L::Trace, {{L::Debug, "loud"}}},
      {"ext.trace('loud')", L::Trace, {{L::Trace, "loud"}}},
      {"ext.warn('w', 'ignored')", L::Info, {{L::Warn, "w"}}},
      {"ext.error('e')", L::Info, {{L::Error, "e"}}},
      {"ext.log(12)", L::Info, {{L::Info, "12"}}},
      {"ext.log(1.5)", L::Info, {{L::Info, "1.5"}}},
  };
  for (const auto& c : cases) {
    // A new sink per row keeps records from earlier rows out of the comparison.
    logging::CaptureSink sink(c.min);
    ASSERT_TRUE(run(c.call).has_value()) << c.call;
    std::vector<std::pair<logging::Level, std::string>> got;
    for (const auto& record : sink.records()) {
      // Only "extension log" records count, and each must carry the extension's id.
      if (record.message != "extension log") continue;
      got.emplace_back(record.level, record.field_text("msg").value_or("-"));
      EXPECT_EQ(record.field_text("extension_id"), std::optional<std::string>(id));
    }
    EXPECT_EQ(got, c.records) << c.call;
  }
  // nil, tables, booleans and a missing argument cannot become a message string. The call fails
  // with a conversion error and nothing is logged.
  for (const std::string call : {"ext.log(nil)", "ext.log({})", "ext.log(true)", "ext.info()"}) {
    logging::CaptureSink sink;
    EXPECT_TRUE(error_of(call).starts_with("bad argument #1: error converting Lua ")) << call;
    EXPECT_TRUE(::test_support::logged_fields(sink, "extension log", "msg").empty()) << call;
  }
}

// 1.9, '20' and -0.5 are accepted while -1 is rejected, so the check is not simply "non-negative".
// 2^64, non-numeric strings, tables and a missing argument all fail conversion.
TEST_F(ExtBasics, SleepAcceptsWhatCoercesToMilliseconds) {
  install_ok();
  for (const std::string call : {"ext.sleep(0)", "ext.sleep(1.9)", "ext.sleep('20')", "ext.sleep(-0.5)"}) {
    EXPECT_TRUE(run(call).has_value()) << call;
  }
  for (const std::string call : {"ext.sleep(-1)", "ext.sleep('soon')", "ext.sleep({})", "ext.sleep(2^64)", "ext.sleep()"}) {
    EXPECT_TRUE(error_of(call).starts_with("bad argument #1: error converting Lua ")) << call;
  }
}

TEST_F(ExtBasics, SleepReturnsAtOnceOnceTheStopSignalIsRaised) {
  install_ok();
  // Closing the stop signal first makes even an hour-long sleep return at once. 2^63 converts,
  // unlike 2^64 above.
  extension->stop.close();
  // An hour; a hang is the test's timeout.
  EXPECT_TRUE(run("ext.sleep(3600000)").has_value());
  EXPECT_TRUE(run("ext.sleep(2^63)").has_value());
}

// Object keys come out sorted and a sequence becomes an array. A hole in a sequence becomes null,
// and an empty table becomes {}. A float keeps its ".0" and non-ASCII text is written as UTF-8.
TEST_F(ExtBasics, JsonEncode) {
  install_ok();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{b = 1, a = 2}", R"({"a":2,"b":1})"},
      {"{1, 2, 3}", "[1,2,3]"},
      {"{}", "{}"},
      {"nil", "null"},
      {"3.0", "3.0"},
      {"3", "3"},
      {"{[1] = 'x', [3] = true}", R"(["x",null,true])"},
      {"{s = 'q\"\\n\\u{e9}'}", "{\"s\":\"q\\\"\\n\xC3\xA9\"}"},
      {"{nested = {z = {}, y = {false}}}", R"({"nested":{"y":[false],"z":{}}})"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(json_of(value), text) << value;
  // With no argument the encoder sees nil and writes null. NaN and infinity fail with "non-finite
  // float". A string with an invalid byte also fails.
  EXPECT_EQ(eval("ext.json_encode()"), "null");
  EXPECT_EQ(error_of("ext.json_encode(0/0)"), "non-finite float");
  EXPECT_EQ(error_of("ext.json_encode(math.huge)"), "non-finite float");
  EXPECT_FALSE(error_of("ext.json_encode('\\xff')").empty());
}

// JSON null becomes nil, so a null array element reads as nil and a null object member is absent
// even to `rawget`. Integers and floats keep their Lua subtype. A number argument decodes to the
// same number.
TEST_F(ExtBasics, JsonDecode) {
  install_ok();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ext.json_decode('[1,null,3]')[2]", "nil"},
      {"ext.json_decode('[1,null,3]')[3]", "3"},
      {"ext.json_decode(' true ')", "true"},
      {"ext.json_decode('null')", "nil"},
      {"math.type(ext.json_decode('2'))", "integer"},
      {"math.type(ext.json_decode('2.0'))", "float"},
      {"ext.json_decode('{\"a\":{\"b\":\"c\"}}').a.b", "c"},
      {"rawget(ext.json_decode('{\"a\":null}'), 'a')", "nil"},
      {"ext.json_decode(12)", "12"},
  };
  for (const auto& [expression, value] : cases) EXPECT_EQ(eval(expression), value) << expression;
  // Each malformed text fails with an error that names its line and column.
  for (const std::string text : {"'1 2'", "''", "'{\"a\":}'", "'[1,'"}) {
    const auto error = error_of("ext.json_decode(" + text + ")");
    EXPECT_NE(error.find("line 1 column"), std::string::npos) << text << ": " << error;
  }
  EXPECT_TRUE(error_of("ext.json_decode({})").starts_with("bad argument #1: ")) << error_of("ext.json_decode({})");
  // 200 nested brackets hit the decoder's recursion limit at column 128. `eval` reports that
  // failure as text rather than failing the test.
  EXPECT_EQ(eval("ext.json_decode(string.rep('[', 200) .. string.rep(']', 200))"), "error: recursion limit exceeded at line 1 column 128");
}

// `page_emit` sends an event named ext-page-message:<id> carrying the encoded value, and a missing
// value is sent as null. A value that cannot be encoded fails the call.
TEST_F(ExtBasics, PageEmitSendsToThePage) {
  install_ok();
  ASSERT_TRUE(run("ext.page_emit({a = 1})").has_value());
  ASSERT_TRUE(run("ext.page_emit()").has_value());
  EXPECT_FALSE(error_of("ext.page_emit({bad = 0/0})").empty());
  // After the broadcaster is set to fail, `page_emit` still returns normally but nothing is
  // recorded, so only two events are expected.
  broadcaster->fail_with("no clients");
  EXPECT_TRUE(run("ext.page_emit('lost')").has_value());
  const auto events = broadcaster->events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, "ext-page-message:com.example.ext");
  EXPECT_EQ(events[0].data.dump(), R"({"a":1})");
  EXPECT_EQ(events[1].data.dump(), "null");
}

// Without a manager the call fails. With a real ExtensionManager running extension "other" on the
// fake runtime, only the send to "other" arrives. Sends to an unknown target and to a number
// target succeed without delivering anything.
TEST_F(ExtBasics, ExtPageSendReachesTheRunningTargetOnly) {
  install_ok();
  EXPECT_EQ(error_of("ext.ext_page_send('other', {x = 1})"), "extension manager is unavailable");

  plugin::extension::test_support::FakeExtensionRuntime kit;
  ::test_support::CleanPluginState clean;
  plugin::registry::replace_extension_plugins({::test_support::write_lua_extension(profile.profile(), "other", "")});
  auto real = plugin::extension::ExtensionManager::create(
      nullptr, broadcaster, nullptr, std::make_shared<shortcut::ShortcutController>(),
      std::make_shared<util::Synchronized<api::dto::CoreStartupStatusInfo>>("Startup status lock"), false);
  ASSERT_TRUE(real->start_extension("other").has_value());
  // The manager is set and the extension reinstalled into a fresh state, so the new `ext` uses
  // this manager rather than the empty one the first install saw.
  manager = real;
  lua::State fresh = lua::new_state();
  luaL_openlibs(fresh.get());
  std::swap(state_, fresh);
  install_ok();
  ASSERT_TRUE(run("ext.ext_page_send('other', {x = 1})").has_value());
  ASSERT_TRUE(run("ext.ext_page_send('nobody', 1)").has_value());
  ASSERT_TRUE(run("ext.ext_page_send(42)").has_value());
  EXPECT_FALSE(error_of("ext.ext_page_send('other', 0/0)").empty());
  EXPECT_TRUE(error_of("ext.ext_page_send({}, 1)").starts_with("bad argument #1: "));
  // `stop_all` runs before the runs are read, which is why the event list ends with Stop after the
  // one page message.
  real->stop_all();
  const auto runs = kit.runs();
  ASSERT_EQ(runs.size(), 1u);
  ASSERT_EQ(runs[0].events.size(), 2u);  // the message, then Stop
  const auto* page = std::get_if<plugin::extension::ExtensionEvent::PageMessage>(&runs[0].events[0].item);
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(page->payload.dump(), R"({"x":1})");
}

}  // namespace
}  // namespace lua_extension::test
