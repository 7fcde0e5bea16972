/*
 * Tests `ext`'s catalogue queries: effects and their parameter schemas from translated effect
 * plugins written into the fixture's profile, the displays listed through screen capture under a
 * virtual X display, and this machine's audio devices. `result_of` parses `json_of`'s text, so
 * comparisons ignore key order and spacing.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "extension/lua/ext_support.h"
#include "kit/effect_plugins.h"
#include "kit/scoped_env.h"
#include "kit/xvfb.h"
#include "kit/xvfb_screen.h"
#include "resource/screen/capture.h"
#include "resource/screen/platform.h"

namespace lua_extension::test {
namespace {

using nlohmann::json;

using ::test_support::write_translated_catalogue;

class ExtCatalog : public ExtTest {
 protected:
  json result_of(const std::string& expression) { return json::parse(json_of(expression)); }

  ::test_support::EffectPlugins effects;
};

// The listing must equal the expected translated catalogue, with every locale's texts for each
// effect.
TEST_F(ExtCatalog, EffectsCarryTheirTextsInEveryLocaleOfTheirPlugin) {
  write_translated_catalogue(effects);
  install_ok();
  EXPECT_EQ(result_of("ext.get_effects()"), ::test_support::translated_catalogue_listing());
  // Arguments the query does not take are ignored.
  EXPECT_EQ(result_of("ext.get_effects('x', 1)"), result_of("ext.get_effects()"));
}

// Only an enabled effect with parameters yields a schema. A plain effect, a disabled one, an
// unknown name, a name with a leading space and a number all yield an empty list. A missing, table
// or boolean name fails conversion.
TEST_F(ExtCatalog, EffectParamsOfKnownUnknownAndDisabledEffects) {
  write_translated_catalogue(effects);
  install_ok();
  const json speed = json::parse(R"({"key": "speed", "type": "slider", "min": 0.0, "max": 10.0, "step": 1.0,
      "default": 5.0, "label": {"raw": "fx.speed", "byLocale": {"de": "Tempo"}}})");
  struct Case {
    std::string call;
    json schema;
  };
  const Case cases[] = {
      {"ext.get_effect_params('aurora')", json::array({speed})},
      {"ext.get_effect_params('plain')", json::array()},
      {"ext.get_effect_params('off')", json::array()},
      {"ext.get_effect_params('nope')", json::array()},
      {"ext.get_effect_params(' aurora')", json::array()},  // not trimmed
      {"ext.get_effect_params(12)", json::array()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    // An empty Lua table encodes as an object.
    EXPECT_EQ(result_of(c.call), c.schema.empty() ? json::object() : c.schema);
    // The length operator counts the same entries whether the result encoded as an array or an
    // object.
    EXPECT_EQ(eval("#" + c.call), std::to_string(c.schema.size()));
  }
  for (const std::string call : {"ext.get_effect_params()", "ext.get_effect_params({})", "ext.get_effect_params(true)"}) {
    EXPECT_TRUE(error_of(call).starts_with("bad argument #1: error converting Lua ")) << call;
  }
}

// The test is skipped when no virtual display can be started. With DISPLAY set, the single
// 1920x1080 screen is listed. Without DISPLAY, the Lua error equals the capture code's own error
// text.
TEST_F(ExtCatalog, DisplaysUnderXvfbAndTheCaptureErrorWithoutADisplay) {
  kit::Xvfb xvfb;
  if (xvfb.display().empty()) GTEST_SKIP() << xvfb.error();
  install_ok();
  kit::ScopedEnv env;
  kit::show_display(env, xvfb.display());
  EXPECT_EQ(result_of("ext.get_displays()"),
            json::parse(R"([{"index": 0, "name": "screen", "width": 1920, "height": 1080, "is_hdr": false}])"))
      << json_of("ext.get_displays()");

  env.set("DISPLAY", std::nullopt);
  // The installed platform is cleared before this listing and again after it. Neither the listing
  // nor later tests then use a platform set up while DISPLAY was present.
  screen::install_platform(nullptr);
  const auto listed = screen::list_displays();
  ASSERT_FALSE(listed.has_value());
  EXPECT_EQ(error_of("ext.get_displays()"), listed.error().to_string());
  screen::install_platform(nullptr);
}

// The count depends on the machine and may be zero. Each record must have an integer index and
// string name and kind, while its description may be absent.
TEST_F(ExtCatalog, AudioDevicesOfThisMachineAsASequenceOfRecords) {
  install_ok();
  ASSERT_TRUE(run("devices = ext.get_audio_devices()").has_value());
  EXPECT_EQ(eval("type(devices)"), "table");
  const int count = std::stoi(eval("#devices"));
  for (int i = 1; i <= count; ++i) {
    SCOPED_TRACE(i);
    const std::string device = "devices[" + std::to_string(i) + "]";
    EXPECT_EQ(eval("math.type(" + device + ".index)"), "integer");
    EXPECT_EQ(eval("type(" + device + ".name)"), "string");
    EXPECT_EQ(eval("type(" + device + ".kind)"), "string");
    const auto description = eval("type(" + device + ".description)");
    EXPECT_TRUE(description == "string" || description == "nil") << description;
  }
}

}  // namespace
}  // namespace lua_extension::test
