/*
 * Checks the catalogue queries of NativeExtensionHost: effects with their translated texts, effect
 * parameters looked up by either key, displays under Xvfb with the capture error when there is no
 * display, and audio devices. A final test has the scripted C extension make the same calls and
 * compares its lines with the host's direct replies. The fixture builds a host for "ext.native" on
 * shared Services and calls call_json on it directly.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "extension/native/harness.h"
#include "extension/native/host.h"
#include "kit/effect_plugins.h"
#include "kit/scoped_env.h"
#include "kit/xvfb.h"
#include "kit/xvfb_screen.h"
#include "resource/screen/capture.h"
#include "resource/screen/platform.h"

namespace plugin::extension::native {
namespace {

using nlohmann::json;
using test_support::make_host;
using test_support::Services;

using ::test_support::write_translated_catalogue;

class NativeCatalog : public ::testing::Test {
 protected:
  ~NativeCatalog() override { services.profile.release_devices(); }

  std::expected<json, std::string> call(const std::string& method, const json& args) {
    // Gives the reply JSON, or the error text that the method produced.
    return host->call_json(method, args);
  }
  // The reply of a call that must succeed.
  json reply(const std::string& method, const json& args) {
    auto result = call(method, args);
    EXPECT_TRUE(result.has_value()) << method << ": " << result.error();
    // On failure the expectation above reports the error, and a null JSON is returned so that the
    // caller's comparison also fails.
    return result.value_or(json());
  }

  ::test_support::EffectPlugins effects;
  Services services;
  // The host is built in its member initialiser from services, which is declared above it, so it
  // is constructed after services and destroyed before them.
  std::unique_ptr<NativeExtensionHost> host = make_host("ext.native", services);
};

TEST_F(NativeCatalog, EffectsCarryTheirTextsInEveryLocaleOfTheirPlugin) {
  write_translated_catalogue(effects);
  EXPECT_EQ(reply("get_effects", nullptr), ::test_support::translated_catalogue_listing());
  // Listing effects sends no broadcaster event.
  EXPECT_TRUE(services.broadcaster->events().empty());
}

TEST_F(NativeCatalog, EffectParamsByEitherKeyAndTheirErrors) {
  write_translated_catalogue(effects);
  // The expected reply for "aurora": its one slider, whose label keeps the raw key and the German
  // text from the translated catalogue.
  const json schema = json::parse(R"([{"key": "speed", "type": "slider", "min": 0.0, "max": 10.0, "step": 1.0,
      "default": 5.0, "label": {"raw": "fx.speed", "byLocale": {"de": "Tempo"}}}])");
  struct Case {
    const char* args;
    std::optional<json> reply;  // none: fails with `error`
    std::string error;
  };
  // A string "effect_id" wins over "id". A non-string or null "effect_id" falls back to "id".
  // Unknown ids, "off", "plain" and a space-padded name all give an empty array rather than an
  // error. Only when neither key holds a string does the call fail, and the error names 'id'.
  const Case cases[] = {
      {R"({"effect_id": "aurora"})", schema, ""},
      {R"({"id": "aurora"})", schema, ""},
      {R"({"effect_id": "plain", "id": "aurora"})", json::array(), ""},
      {R"({"effect_id": 5, "id": "aurora"})", schema, ""},
      {R"({"effect_id": "off"})", json::array(), ""},
      {R"({"effect_id": "nope"})", json::array(), ""},
      {R"({"effect_id": " aurora"})", json::array(), ""},
      {R"({})", std::nullopt, "missing string field 'id'"},
      {R"(null)", std::nullopt, "missing string field 'id'"},
      {R"({"effect_id": "aurora", "id": 5})", schema, ""},
      {R"({"effect_id": null, "id": null})", std::nullopt, "missing string field 'id'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    test_support::expect_result(call("get_effect_params", json::parse(c.args)), c.reply, c.error);
  }
}

TEST_F(NativeCatalog, DisplaysUnderXvfbAndTheCaptureErrorWithoutADisplay) {
  kit::Xvfb xvfb;
  // The test is skipped, not failed, when Xvfb cannot start on the machine.
  if (xvfb.display().empty()) GTEST_SKIP() << xvfb.error();
  kit::ScopedEnv env;
  kit::show_display(env, xvfb.display());
  EXPECT_EQ(reply("get_displays", nullptr),
            json::parse(R"([{"index": 0, "name": "screen", "width": 1920, "height": 1080, "is_hdr": false}])"));

  // With DISPLAY unset and the platform reset, list_displays must fail. get_displays is then
  // expected to fail with that same error's text.
  env.set("DISPLAY", std::nullopt);
  screen::install_platform(nullptr);
  const auto listed = screen::list_displays();
  ASSERT_FALSE(listed.has_value());
  EXPECT_EQ(call("get_displays", nullptr), std::unexpected(listed.error().to_string()));
  // The platform is reset again so that no screen backend chosen in this test is carried into
  // later tests.
  screen::install_platform(nullptr);
}

TEST_F(NativeCatalog, AudioDevicesOfThisMachineAsAnArrayOfRecords) {
  // Only the shape is checked, since the devices depend on the machine. An empty array passes.
  const auto devices = call("get_audio_devices", nullptr);
  ASSERT_TRUE(devices.has_value()) << devices.error();
  ASSERT_TRUE(devices->is_array()) << *devices;
  for (const auto& device : *devices) {
    SCOPED_TRACE(device.dump());
    EXPECT_TRUE(device.at("index").is_number_unsigned());
    EXPECT_TRUE(device.at("name").is_string());
    EXPECT_TRUE(device.at("kind").is_string());
    // "description" may be absent, but when present it must be a string.
    EXPECT_TRUE(!device.contains("description") || device["description"].is_string());
  }
}

// The same queries from the scripted C extension, through the host callback.
TEST_F(NativeCatalog, TheCExtensionGetsTheSameReplies) {
  write_translated_catalogue(effects);
  ::test_support::ExtensionFixtureRoot root;
  const std::string id = "ext.catalog";
  test_support::ExtensionThread thread(root.add(id, {"start call get_effects 4096 -",
                                                     "start call get_effect_params 4096 {\"id\":\"plain\"}",
                                                     "start call get_effect_params 4096 {\"effect\":\"plain\"}"}),
                                       services);
  ASSERT_TRUE(test_support::wrote(root, id, "start"));
  thread.stop();
  // The host's own reply is taken after the thread stops and is dumped to text, so it can be
  // compared with the line the fixture wrote.
  const auto effects_reply = call("get_effects", nullptr)->dump();
  const auto out = root.out(id);
  const auto start = std::find(out.begin(), out.end(), "start");
  ASSERT_NE(start, out.end());
  // "plain" has no parameters, so its reply is "[]". "effect" is neither accepted key, so the
  // third call fails with the error for 'id'.
  EXPECT_EQ(std::vector<std::string>(start + 1, start + 4),
            (std::vector<std::string>{test_support::call_line("get_effects", 0, effects_reply),
                                      test_support::call_line("get_effect_params", 0, "[]"),
                                      test_support::error_line("get_effect_params", "missing string field 'id'")}));
}

}  // namespace
}  // namespace plugin::extension::native
