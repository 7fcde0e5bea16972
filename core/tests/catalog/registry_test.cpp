/*
 * Checks the plug-in registry that plugin::init and plugin::reload fill from scan sources. This
 * covers which copy of an id wins across user, dev and preinstalled directories, how a failed
 * package is logged, tracked and skipped, which types and runtimes are left out, and when a second
 * init rescans. It also checks classify_plugin_load_error, the per-kind enabled maps and the
 * extension broadcast table. Each test runs on reset global state with a temporary profile, its
 * own Lua runtimes, and capture of logs and telemetry events.
 */
#include "catalog/registry.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "catalog/broadcast.h"
#include "catalog/enabled.h"
#include "catalog/scan.h"
#include "kit/files.h"
#include "kit/plugin_tree.h"
#include "logging/logging.h"
#include "plugin/plugin.h"
#include "plugin/runtime/lists.h"
#include "plugin/runtime/load.h"
#include "telemetry/telemetry.h"

namespace {

namespace fs = std::filesystem;
using plugin::catalog::PluginRuntime;
using plugin::catalog::PluginScanSource;
using plugin::catalog::PluginSourceKind;
using test_support::plugin_manifest;
using test_support::write_plugin;

// The smallest match section that lets a controller manifest load.
const nlohmann::json SERIAL_MATCH = {{"match", {{"protocol", "serial"}}}};

// A profile with user, dev and preinstalled plug-in directories, and lua runtimes of every kind.
class RegistryTest : public ::testing::Test {
 protected:
  // The effect handler only returns an error and the controller handler always declines, yet the
  // tests below still expect Lua effects and controllers to be listed. The extension handler is
  // null.
  RegistryTest() {
    runtimes_.effect(PluginRuntime::Lua, [](auto) { return std::unexpected(std::string("unused")); })
        .controller(PluginRuntime::Lua, [](const auto&, const auto&) { return plugin::runtime::ControllerDeclined{}; })
        .extension(PluginRuntime::Lua, nullptr);
  }

  fs::path user(const std::string& name) const { return profile_.path() / "plugins" / name; }
  fs::path dev(const std::string& name) const { return profile_.path() / "plugins" / "dev" / name; }
  fs::path preinstalled(const std::string& name) const { return profile_.path() / "preinstalled" / name; }

  // All three directories above lie under the profile, so a plug-in written into any of them is
  // part of the scan.
  std::vector<PluginScanSource> sources() const {
    return plugin::resolve_scan_sources(profile_.path(), false, profile_.path() / "preinstalled");
  }

  static std::vector<std::string> effect_dirs() {
    std::vector<std::string> out;
    for (const auto& e : *plugin::registry::list_effect_plugins()) out.push_back(e.common.dir.filename().string());
    return out;
  }

  // Drops every record below warning level so that other log output does not change the counts.
  static std::vector<logging::CapturedRecord> warnings(const logging::CaptureSink& sink) {
    auto records = sink.records();
    std::erase_if(records, [](const auto& r) { return r.level != logging::Level::Warn; });
    return records;
  }

  // Declared first, so global plug-in state is reset before the profile and runtimes are set up
  // and torn down after them.
  test_support::CleanPluginState clean_;
  test_support::TempDir profile_;
  plugin::runtime::ScopedRuntimes runtimes_;
};

// Both user "a" and preinstalled "b" declare "stars". The user copy is kept, and the preinstalled
// one is the single warning, whose dir field names the skipped directory.
TEST_F(RegistryTest, UserCopyShadowsPreinstalledAndIsTheDuplicateThatIsLogged) {
  write_plugin(user("a"), plugin_manifest("stars", "effect"));
  write_plugin(preinstalled("b"), plugin_manifest("stars", "effect"));
  write_plugin(preinstalled("c"), plugin_manifest("rain", "effect"));
  logging::CaptureSink sink;

  ASSERT_TRUE(plugin::init(sources()));

  EXPECT_EQ(effect_dirs(), (std::vector<std::string>{"a", "c"}));
  const auto found = plugin::registry::find_effect_plugin("stars");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->common.source, PluginSourceKind::User);
  EXPECT_FALSE(found->common.bundled);
  const auto warns = warnings(sink);
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0].message, "duplicate effect plugin id; skipping");
  EXPECT_EQ(warns[0].field_text("id"), "stars");
  EXPECT_EQ(warns[0].field_text("dir"), preinstalled("b").string());
}

// The user package fails, so its id stays free and the dev package with the same id loads. The
// failure gives one warning carrying the error text and one telemetry event whose error_kind is
// manifest.
TEST_F(RegistryTest, FailedFirstPackageLeavesItsIdFreeForALaterOne) {
  write_plugin(user("a"), plugin_manifest("serial", "controller"));  // no "match"
  write_plugin(dev("b"), plugin_manifest("serial", "controller", "lua", SERIAL_MATCH));
  logging::CaptureSink sink;
  telemetry::TrackCapture tracked;

  ASSERT_TRUE(plugin::init(sources()));

  const auto controllers = plugin::registry::list_controller_plugins();
  ASSERT_EQ(controllers->size(), 1u);
  EXPECT_EQ(controllers->front().common.dir, dev("b"));
  EXPECT_EQ(controllers->front().common.source, PluginSourceKind::Dev);
  const auto warns = warnings(sink);
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0].message, "failed to load controller plugin");
  EXPECT_EQ(warns[0].field_text("err"), "Controller plugin manifest missing 'match' section");
  ASSERT_EQ(tracked.events().size(), 1u);
  EXPECT_EQ(tracked.events()[0].first, "diagnostic_plugin_load_failed");
  EXPECT_EQ(tracked.events()[0].second,
            (nlohmann::json{{"plugin_type", "controller"}, {"plugin_id", "serial"}, {"error_kind", "manifest"}}));
}

// Only the extension loads, so its runtime name " LUA " is trimmed and read without case. The wasm
// and native effects and the theme are dropped with no warning or event.
TEST_F(RegistryTest, OtherTypesAndRuntimesAreLeftOutSilently) {
  write_plugin(user("wasm"), plugin_manifest("w", "effect", "wasm"));
  write_plugin(user("native"), plugin_manifest("n", "effect", "native-c"));  // no native runtime here
  write_plugin(user("theme"), plugin_manifest("t", "theme"));
  write_plugin(user("ext"), plugin_manifest("x", "extension", " LUA "));
  logging::CaptureSink sink;
  telemetry::TrackCapture tracked;

  ASSERT_TRUE(plugin::init(sources()));

  EXPECT_TRUE(plugin::registry::list_effect_plugins()->empty());
  EXPECT_TRUE(plugin::registry::list_controller_plugins()->empty());
  ASSERT_EQ(plugin::registry::list_extension_plugins()->size(), 1u);
  EXPECT_TRUE(warnings(sink).empty());
  EXPECT_TRUE(tracked.events().empty());
}

// Each row starts from reset state and a fresh tree holding one package "bad". An empty err skips
// the text check, and an empty kind blanks error_kind before the comparison. The event always
// carries exactly three properties.
TEST_F(RegistryTest, EveryKindReportsItsLoadFailureWithThreeProperties) {
  struct Case {
    std::string type;
    nlohmann::json extra;
    std::string err;
    std::string kind;
  };
  // An effect with a key but no label fails in the reader and counts as manifest; failures from
  // the section's own checks count as other.
  const Case cases[] = {
      {"controller", {{"match", {{"protocol", "bluetooth"}}}}, "Unsupported controller match protocol 'bluetooth'",
       "other"},
      {"effect", {{"params", {{{"key", "k"}, {"label", "K"}, {"kind", "Slider"}}}}}, "Unsupported param kind 'Slider'",
       "other"},
      {"effect", {{"params", {{{"key", "k"}}}}}, "", "manifest"},
      {"extension", {{"page_url", "HTTPS://example.org"}}, "Extension page_url must use http:// or https:// scheme, got: HTTPS://example.org", "other"},
      {"extension", {{"page", "../outside.html"}}, "Extension page path '../outside.html' cannot escape the plugin directory", "other"},
      {"extension", {{"page", "missing.html"}}, "", ""},  // the text holds a random temp path
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra.dump());
    test_support::CleanPluginState::reset();
    test_support::TempDir tree;
    write_plugin(tree / "p", plugin_manifest("bad", c.type, "lua", c.extra));
    logging::CaptureSink sink;
    telemetry::TrackCapture tracked;

    ASSERT_TRUE(plugin::init({{tree.path(), 1, PluginSourceKind::User}}));

    const auto warns = warnings(sink);
    ASSERT_EQ(warns.size(), 1u);
    EXPECT_EQ(warns[0].message, "failed to load " + c.type + " plugin");
    if (!c.err.empty()) {
      EXPECT_EQ(warns[0].field_text("err"), c.err);
    }
    ASSERT_EQ(tracked.events().size(), 1u);
    auto props = tracked.events()[0].second;
    EXPECT_EQ(props.size(), 3u);
    if (c.kind.empty()) props["error_kind"] = "";
    EXPECT_EQ(props, (nlohmann::json{{"plugin_type", c.type}, {"plugin_id", "bad"}, {"error_kind", c.kind}}));
  }
}

// Classification runs substring checks without case in a fixed order, returns the first that hits,
// and falls back to other.
TEST(ClassifyPluginLoadError, FirstMatchingTestGivesTheReason) {
  const std::pair<std::string, std::string> cases[] = {
      {"Invalid manifest JSON: missing field `key` at line 1 column 9", "manifest"},
      {"Controller plugin manifest missing 'match' section", "manifest"},
      {"entry script failed", "entry_missing"},
      {"cannot open MAIN.LUA", "entry_missing"},
      {"library Not Found", "entry_missing"},
      {"Permission denied", "permission"},
      {"Native effect plugin 'x' must declare abi", "native"},
      {"LoadLibrary of x.dll", "native"},
      {"Extension page path 'x' cannot be resolved", "native"},  // "so" in "resolved"
      {"lua error", "script"},
      {"script died", "script"},
      {"Unsupported param kind 'x'", "other"},
      {"", "other"},
  };
  for (const auto& [text, reason] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(plugin::registry::classify_plugin_load_error(text), reason);
  }
}

// A second init on a loaded registry keeps the same snapshot although the tree changed, while
// reload rebuilds from disk. The snapshot taken before still lists "first", so holders of an old
// snapshot are unaffected.
TEST_F(RegistryTest, InitKeepsLoadedEntriesReloadRebuildsAndOldSnapshotsStayValid) {
  write_plugin(user("a"), plugin_manifest("first", "effect"));
  ASSERT_TRUE(plugin::init(sources()));
  const auto before = plugin::registry::list_effect_plugins();

  fs::remove_all(user("a"));
  write_plugin(user("b"), plugin_manifest("second", "effect"));
  ASSERT_TRUE(plugin::init(sources()));
  EXPECT_EQ(plugin::registry::list_effect_plugins(), before);

  ASSERT_TRUE(plugin::reload(sources()));
  const auto after = plugin::registry::list_effect_plugins();
  ASSERT_EQ(after->size(), 1u);
  EXPECT_EQ(after->front().common.id, "second");
  ASSERT_EQ(before->size(), 1u);
  EXPECT_EQ(before->front().common.id, "first");
}

// An init that found nothing counts as not loaded, so the next init scans again without reload.
TEST_F(RegistryTest, AnEmptyRegistryIsLoadedAgainWithoutForce) {
  ASSERT_TRUE(plugin::init(sources()));
  EXPECT_TRUE(plugin::registry::list_effect_plugins()->empty());
  write_plugin(user("a"), plugin_manifest("late", "effect"));
  ASSERT_TRUE(plugin::init(sources()));
  EXPECT_EQ(plugin::registry::list_effect_plugins()->size(), 1u);
}

// find_effect_plugin returns an entry that shares, by pointer, its params and locales with the
// listed snapshot. Id lookup is case-sensitive.
TEST_F(RegistryTest, FoundEntriesShareTranslationsAndParameters) {
  write_plugin(user("a"), plugin_manifest("stars", "effect", "lua",
                                          {{"params", {{{"key", "speed"}, {"label", "Speed"}}}},
                                           {"locales", {{"de", {{"stars name", "Sterne"}}}}}}));
  ASSERT_TRUE(plugin::init(sources()));
  const auto snapshot = plugin::registry::list_effect_plugins();
  const auto found = plugin::registry::find_effect_plugin("stars");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->params.get(), snapshot->front().params.get());
  EXPECT_EQ(found->common.locales.get(), snapshot->front().common.locales.get());
  ASSERT_EQ(found->params->size(), 1u);
  EXPECT_FALSE(plugin::registry::find_effect_plugin("Stars"));
}

// An id with no entry counts as enabled. Setting the map replaces it whole, so an empty map
// enables everything again, and each set raises change_count by one.
TEST(PluginEnabledState, AbsentIdIsEnabledAndReplacingTheMapReplacesEverything) {
  test_support::CleanPluginState clean;
  auto& state = plugin::effect::enabled();
  EXPECT_TRUE(state.is_enabled("x"));
  const auto changes = state.change_count();
  plugin::effect::set_effect_plugin_enabled_map({{"x", false}, {"y", true}});
  EXPECT_FALSE(state.is_enabled("x"));
  EXPECT_TRUE(state.is_enabled("y"));
  EXPECT_TRUE(plugin::controller::enabled().is_enabled("x"));  // kinds are separate
  EXPECT_EQ(state.snapshot(), (std::map<std::string, bool>{{"x", false}, {"y", true}}));
  plugin::effect::set_effect_plugin_enabled_map({});
  EXPECT_TRUE(state.is_enabled("x"));
  EXPECT_TRUE(state.snapshot().empty());
  EXPECT_EQ(state.change_count(), changes + 2);
}

// The table holds seven events looked up by exact name; each has either a callback or a permission
// with a topic. extension_has_permission passes when nothing is required and otherwise needs an
// exact, case-sensitive entry, so "network" does not grant "network:http".
TEST(ExtensionBroadcast, TableRowsAndPermissions) {
  using namespace plugin::extension;
  ASSERT_EQ(extension_broadcast_events().size(), 7u);
  const auto devices = extension_broadcast_event("devices-changed");
  ASSERT_TRUE(devices);
  EXPECT_EQ(devices->callback, "on_devices_changed");
  EXPECT_FALSE(devices->permission);
  const auto process = extension_broadcast_event("system.process.changed");
  ASSERT_TRUE(process);
  EXPECT_EQ(process->permission, "system:process");
  EXPECT_EQ(process->topic, "process");
  EXPECT_FALSE(process->callback);
  EXPECT_FALSE(is_extension_broadcast_event("device-led-update"));
  EXPECT_FALSE(is_extension_broadcast_event("Devices-changed"));

  const std::vector<std::string> holds = {"system:process", "network"};
  const std::vector<std::string> none;
  EXPECT_TRUE(extension_has_permission(none, std::nullopt));
  EXPECT_TRUE(extension_has_permission(holds, process->permission));
  EXPECT_FALSE(extension_has_permission(holds, "System:process"));
  EXPECT_FALSE(extension_has_permission(holds, "network:http"));
}

}  // namespace
