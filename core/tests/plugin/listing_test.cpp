/*
 * Checks the plug-in listing response against a golden JSON file. It builds user, dev and
 * preinstalled plug-ins in a temporary profile, scans them, and pretty-prints the ordered response
 * with the profile path masked so the text does not depend on where the profile lives. Setting
 * CORVANE_UPDATE_GOLDEN rewrites the golden file from the current output before the comparison.
 * The fixture clears plug-in state and registers runtime factories for the whole test.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "catalog/enabled.h"
#include "kit/build_paths.h"
#include "kit/files.h"
#include "kit/plugin_tree.h"
#include "plugin/plugin.h"
#include "plugin/runtime/lists.h"
#include "record/record.h"
#include "util/hashing.h"

namespace {

namespace fs = std::filesystem;
using plugin::catalog::PluginRuntime;
using test_support::plugin_manifest;
using test_support::write_plugin;

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  // The search resumes after the inserted text, so a replacement that itself contains `from` is
  // not matched again and the loop ends.
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

class ListingTest : public ::testing::Test {
 protected:
  ListingTest() {
    // Registers factories for the Lua and native-C runtimes that the manifests below use. Each
    // effect factory fails with "unused" and each controller factory declines, so none of them
    // makes a live plug-in.
    runtimes_.effect(PluginRuntime::Lua, [](auto) { return std::unexpected(std::string("unused")); })
        .effect(PluginRuntime::NativeC, [](auto) { return std::unexpected(std::string("unused")); })
        .controller(PluginRuntime::Lua, [](const auto&, const auto&) { return plugin::runtime::ControllerDeclined{}; })
        .controller(PluginRuntime::NativeC, [](const auto&, const auto&) { return plugin::runtime::ControllerDeclined{}; })
        .extension(PluginRuntime::Lua, nullptr);
  }

  std::string listing_text() const {
    auto text = record::dump_pretty(record::to_ordered(plugin::plugin_response(profile_.path())));
    // A failed dump fails the test, and the comparison then goes on with empty text.
    EXPECT_TRUE(text);
    // Masks the temporary profile path as "<profile>" so the golden file matches on any machine.
    return replace_all(text.value_or(""), profile_.path().string(), "<profile>");
  }

  test_support::CleanPluginState clean_;
  test_support::TempDir profile_;
  plugin::runtime::ScopedRuntimes runtimes_;
};

TEST_F(ListingTest, EmptyRegistriesListThreeEmptyLists) {
  // With nothing scanned, all three kinds are still present, as empty arrays.
  EXPECT_EQ(record::to_value(plugin::plugin_response(profile_.path())),
            (nlohmann::json{{"effects", nlohmann::json::array()},
                            {"controllers", nlohmann::json::array()},
                            {"extensions", nlohmann::json::array()}}));
}

TEST_F(ListingTest, UserDevAndPreinstalledPluginsMatchTheGoldenListing) {
  const fs::path root = profile_.path();
  // The manifest covers localized keys, a select parameter with a dependency, permissions and a
  // de-DE locale. The fr.json file written next to it adds a second locale from a separate file.
  write_plugin(root / "plugins" / "aurora",
               plugin_manifest("aurora", "effect", "lua",
                               {{"name", "effect.name"},
                                {"description", "A soft glow"},
                                {"category", "effect.group"},
                                {"icon", "sparkles"},
                                {"permissions", {"audio:capture"}},
                                {"repository", "https://example.org/aurora"},
                                {"params",
                                 {{{"key", "speed"}, {"label", "effect.speed"}, {"min", 1}, {"max", 10}, {"default", 5}},
                                  {{"key", "mode"},
                                   {"label", "Mode"},
                                   {"kind", "select"},
                                   {"options", {{{"label", "effect.fast"}, {"value", 1}}}},
                                   {"dependency", {{"key", "speed"}, {"equals", 5}, {"behavior", "hide"}}}}}},
                                {"locales", {{"de-DE", {{"effect", {{"name", "Polarlicht"}, {"fast", "Schnell"}}}}}}}}));
  test_support::write_file(root / "plugins" / "aurora" / "locales" / "fr.json",
                           R"({"effect.name": "Aurore", "effect.group": "Ambiance"})");
  write_plugin(root / "plugins" / "dev" / "tinker",
               plugin_manifest("tinker", "controller", "lua",
                               {{"match", {{"protocol", "hid"}}}, {"license", "MIT"}}));
  write_plugin(root / "preinstalled" / "serial",
               plugin_manifest("serial", "controller", "native-c",
                               {{"abi", "corvane-controller-c-v3"}, {"entry", "libserial.so"}, {"match", {{"protocol", "serial"}}}}));
  write_plugin(root / "preinstalled" / "panel",
               plugin_manifest("panel", "extension", "lua", {{"page", "ui/index.html"}}));
  test_support::write_file(root / "preinstalled" / "panel" / "ui" / "index.html", "<html></html>");
  // The dev plug-in sits under plugins/dev and the preinstalled ones under their own root, so all
  // three scan sources are used.
  ASSERT_TRUE(plugin::init(plugin::resolve_scan_sources(root, false, root / "preinstalled")));
  // tinker is switched off, and the golden listing records it as disabled.
  plugin::controller::set_controller_plugin_enabled_map({{"tinker", false}});

  const auto golden_path = test_support::build_path("plugin_tests") / "golden" / "plugins_listing.json";
  const std::string text = listing_text();
  // In update mode the golden file is rewritten before the comparison, so the check passes and
  // only the file's diff shows the change.
  if (std::getenv("CORVANE_UPDATE_GOLDEN") != nullptr) test_support::write_file(golden_path, text + "\n");
  EXPECT_EQ(text + "\n", test_support::read_file(golden_path));

  // "dataDir" appears once the data directory exists: the dev plug-in's own, the others' hashed.
  fs::create_directories(root / "plugins" / "dev" / "tinker" / "data");
  fs::create_directories(root / "data" / hashing::plugin_install_hash("aurora"));
  const auto listed = record::to_value(plugin::plugin_response(root));
  EXPECT_EQ(listed["controllers"][0]["dataDir"], (root / "plugins" / "dev" / "tinker" / "data").string());
  EXPECT_EQ(listed["effects"][0]["dataDir"], (root / "data" / hashing::plugin_install_hash("aurora")).string());
  // No data directory was created for the extension, so its entry has no "dataDir".
  EXPECT_FALSE(listed["extensions"][0].contains("dataDir"));
}

}  // namespace
