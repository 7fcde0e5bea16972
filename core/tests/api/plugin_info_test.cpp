/*
 * Checks how the plug-in list DTOs become JSON. to_value gives a value whose dump lists keys
 * alphabetically, while to_ordered keeps the order the fields are written in, and the tests pin
 * both. Each kind of plug-in flattens the shared manifest fields into its own top level instead of
 * nesting them. Optional manifest fields appear only when set, and install sources and import
 * progress use fixed key spellings.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/dto/plugin_info.h"

namespace api::dto {
namespace {

// Shared manifest with, in order, a version, a publisher, a language, an absent abi, a repository
// and an absent license. The absent fields show up below as missing keys.
PluginManifestMetadataInfo manifest() { return {"1.2.0", "Corvane", "lua", std::nullopt, "https://example.org/repo", std::nullopt}; }

// Collects keys in iteration order. On an ordered_json that is insertion order, which is what the
// order checks rely on.
std::vector<std::string> keys_in_order(const nlohmann::ordered_json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

TEST(PluginInfo, ExtensionCarriesTheManifestKeysAtItsTopLevel) {
  ExtensionPluginInfo extension;
  extension.id = "weather";
  extension.name = LocalizedText::plain("Weather");
  extension.enabled = false;
  extension.permissions = {"network:http"};
  extension.manifest = manifest();
  extension.page = ExtensionPageSource{ExtensionPageKind::Url, "https://example.org/page"};
  extension.plugin_dir = "/plugins/0011223344556677";
  extension.install_source = PluginInstallSourceInfo::ImportDev;

  // The dump sorts keys, so this golden text fixes names and values but not order. abi and license
  // are unset and therefore absent, while bundled and reimportsOnRefresh appear with their false
  // defaults.
  EXPECT_EQ(record::to_value(extension).dump(2), R"({
  "bundled": false,
  "enabled": false,
  "id": "weather",
  "installSource": "import-dev",
  "language": "lua",
  "name": {
    "raw": "Weather"
  },
  "page": {
    "type": "url",
    "value": "https://example.org/page"
  },
  "permissions": [
    "network:http"
  ],
  "pluginDir": "/plugins/0011223344556677",
  "publisher": "Corvane",
  "reimportsOnRefresh": false,
  "repository": "https://example.org/repo",
  "version": "1.2.0"
})");
  // to_ordered keeps field order: identity first, then the flattened manifest fields, the page,
  // and finally the install details.
  EXPECT_EQ(keys_in_order(record::to_ordered(extension)),
            (std::vector<std::string>{"id", "name", "enabled", "permissions", "version", "publisher", "language",
                                      "repository", "page", "pluginDir", "bundled", "installSource",
                                      "reimportsOnRefresh"}));
}

TEST(PluginInfo, EachKindHasItsOwnKeys) {
  EffectPluginInfo effect;
  effect.id = "wave";
  effect.name = LocalizedText::plain("Wave");
  effect.description = LocalizedText::plain("Waves");
  effect.manifest = manifest();
  effect.plugin_dir = "/p/wave";
  effect.data_dir = "/d/wave";
  effect.bundled = true;
  effect.install_source = PluginInstallSourceInfo::Bundled;
  EXPECT_EQ(keys_in_order(record::to_ordered(effect)),
            (std::vector<std::string>{"id", "name", "enabled", "description", "icon", "version", "publisher",
                                      "language", "repository", "params", "pluginDir", "dataDir", "bundled",
                                      "installSource", "reimportsOnRefresh"}));
  // Unlike the unset manifest fields, the effect's icon is written even when empty, as null.
  EXPECT_TRUE(record::to_value(effect).at("icon").is_null());

  ControllerPluginInfo controller;
  controller.id = "serial";
  controller.name = LocalizedText::plain("Serial");
  controller.manifest = manifest();
  // Once abi and license are set they are written, each in its own slot among the other manifest
  // keys.
  controller.manifest.abi = "corvane-controller-c-v3";
  controller.manifest.license = "MIT";
  controller.plugin_dir = "/p/serial";
  EXPECT_EQ(keys_in_order(record::to_ordered(controller)),
            (std::vector<std::string>{"id", "name", "enabled", "version", "publisher", "language", "abi",
                                      "repository", "license", "pluginDir", "bundled", "installSource",
                                      "reimportsOnRefresh"}));
}

TEST(PluginInfo, ResponseAndProgress) {
  // An empty response still lists all three arrays.
  EXPECT_EQ(record::to_value(PluginsResponse{}).dump(), R"({"controllers":[],"effects":[],"extensions":[]})");

  // Positional fields are total 3, completed 1, succeeded 1, failed 0, supportsRetry true, then no
  // current plugin and no last error. Both absent optionals are left out of the dump.
  PluginImportProgressInfo progress{3, 1, 1, 0, true, std::nullopt, std::nullopt};
  EXPECT_EQ(record::to_value(progress).dump(),
            R"({"completed":1,"failed":0,"succeeded":1,"supportsRetry":true,"total":3})");
  progress.current_plugin_id = "wave";
  progress.last_error = "Invalid manifest JSON: expected value";
  // Setting the two optionals adds currentPluginId and lastError at their sorted places. The
  // expected text is split into two adjacent raw literals that C++ joins into one.
  EXPECT_EQ(record::to_value(progress).dump(),
            R"({"completed":1,"currentPluginId":"wave","failed":0,"lastError":"Invalid manifest JSON: expected value",)"
            R"("succeeded":1,"supportsRetry":true,"total":3})");
}

TEST(PluginInfo, InstallSourceNames) {
  // Each install source serializes to a fixed lowercase name, with ImportDev hyphenated.
  // SCOPED_TRACE tags any failure with the name being checked.
  const std::pair<PluginInstallSourceInfo, const char*> cases[] = {
      {PluginInstallSourceInfo::Bundled, "bundled"},     {PluginInstallSourceInfo::Import, "import"},
      {PluginInstallSourceInfo::ImportDev, "import-dev"}, {PluginInstallSourceInfo::Package, "package"},
      {PluginInstallSourceInfo::Manual, "manual"},
  };
  for (const auto& [source, name] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(record::to_value(source), name);
  }
}

}  // namespace
}  // namespace api::dto
