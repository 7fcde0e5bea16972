// The manifests of the delivered effect files, read by the service's own catalogue readers.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "catalog/effect_manifest.h"
#include "catalog/manifest.h"
#include "kit/files.h"
#include "kit/plugin_file.h"

namespace {

// Reads each bundled effect's manifest.json with the catalogue readers: the type, the ABI string
// and the exact permission list, then a sample of the defaults built from the effect section's
// params.
TEST(EffectManifests, ReadByTheCatalogueWithTheirDefaults) {
  struct Case {
    std::string name;
    std::vector<std::string> permissions;
    nlohmann::json some_defaults;
  };
  const std::vector<Case> cases = {
      {"soundwave",
       {"audio:capture"},
       {{"bg_mode", 20.0}, {"fg_mode", 14.0}, {"avg_size", 8.0}, {"bg_timeout", 120.0}, {"silent_bg", false}}},
      {"screenglow",
       {"screen:capture"},
       {{"smoothness", 80.0}, {"colorTemperature", 6500.0}, {"bbUnknownFrameCnt", 600.0}, {"autoCrop", false}}},
      {"stardust", {}, {{"density", 50.0}, {"colors", {"#FFFFFF", "#88CCFF", "#FFCC44"}}, {"random", false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The manifest lies in the same directory as the bundled plug-in file.
    const std::string text =
        test_support::read_file(test_support::bundled_plugin_file(c.name).parent_path() / "manifest.json");
    const auto manifest = plugin::catalog::read_plugin_manifest(text);
    ASSERT_TRUE(manifest) << manifest.error();
    EXPECT_EQ(manifest->type, "effect");
    EXPECT_EQ(manifest->abi, "corvane-effect-c-v3");
    // Compared as an ordered vector, so order and count matter; stardust must declare none at all.
    EXPECT_EQ(manifest->permissions, c.permissions);
    const auto section = plugin::catalog::read_effect_section(text);
    ASSERT_TRUE(section) << section.error();
    const nlohmann::json defaults = plugin::catalog::default_params_json(section->params);
    // Only the listed keys are compared; other defaults may exist and go unchecked.
    for (const auto& [key, value] : c.some_defaults.items()) EXPECT_EQ(defaults[key], value) << key;
  }
}

}  // namespace
