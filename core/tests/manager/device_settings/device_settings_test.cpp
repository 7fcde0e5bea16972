/*
 * Tests the pure device-settings functions. It covers per-kind defaults, sanitising of submitted
 * values, colour and select matching rules, key-by-key patch checks, reading stored values with
 * fallback, building the UI state, and deciding when a device counts as powered off. Params come
 * from small helpers with fixed labels. Most tests walk a case table under SCOPED_TRACE, so a
 * failure names its case. Numbers are checked for JSON type as well as value, because
 * nlohmann::json compares 5 and 5.0 as equal.
 */
#include <gtest/gtest.h>

#include "kit/fake_effect_catalog.h"
#include "manager/config_support.h"
#include "manager/device_settings/device_settings.h"

namespace device_settings {
namespace {

using interface::ColorParamKind;
using interface::ControllerConfigSelectOption;
using interface::ControllerDeviceConfigParam;
using interface::SelectParamKind;
using interface::SliderParamKind;
using interface::SoftwareActionSet;
using interface::ToggleParamKind;
using nlohmann::json;

// Every slider gets step 1.0 and label "Speed"; the state test expects that label back through
// marked().
ControllerDeviceConfigParam slider(std::string key, double min, double max, double def) {
  return ControllerDeviceConfigParam::declare(std::move(key), "Speed", std::nullopt, SliderParamKind{min, max, 1.0, def});
}
ControllerDeviceConfigParam toggle(std::string key, bool def) {
  return ControllerDeviceConfigParam::declare(std::move(key), "Sync", std::nullopt, ToggleParamKind{def});
}
ControllerDeviceConfigParam color(std::string key, std::string def) {
  return ControllerDeviceConfigParam::declare(std::move(key), "Tint", std::nullopt, ColorParamKind{std::move(def)});
}
// Only select params carry a group, "Group", which the state test expects to come back localised.
ControllerDeviceConfigParam select(std::string key, std::vector<ControllerConfigSelectOption> options, json def) {
  return ControllerDeviceConfigParam::declare(std::move(key), "Mode", "Group",
                                              SelectParamKind{std::move(options), std::move(def)});
}
// The option list comes from the action set "device_power", not from the param. The tests show it
// offers exactly "device.power.toggle", so a null default resolves to that value.
ControllerDeviceConfigParam button(std::string key, json def = nullptr) {
  return ControllerDeviceConfigParam::declare(std::move(key), "Button", std::nullopt,
                                              SelectParamKind{SoftwareActionSet{"device_power"}, std::move(def)});
}

// The "~" prefix shows which labels went through the localising callback; the action-set label is
// expected without it.
api::dto::LocalizedText marked(std::string_view text) { return api::dto::LocalizedText::plain("~" + std::string(text)); }

// Cases traced: bounds 100..0 are swapped to 0..100, so -3 clamps to 0.0. A select default of 3
// that no option offers falls back to the first option, 1. A bool default never matches an option,
// so "a" is chosen. A select with no options has a null default.
TEST(DeviceSettingsTest, DefaultsPerKind) {
  const struct {
    const char* name;
    ControllerDeviceConfigParam param;
    json expected;
  } cases[] = {
      {"number clamped", slider("speed", 0, 100, 150), 100.0},
      {"number as a float", slider("speed", 0, 100, 5), 5.0},
      {"inverted bounds are put in order", slider("speed", 100, 0, -3), 0.0},
      {"bool", toggle("sync", true), true},
      {"colour normalised", color("tint", " #ABC "), "#aabbcc"},
      {"colour that is no colour", color("tint", "red"), "#ffffff"},
      {"select declared default", select("mode", {{"One", 1}, {"Two", 2}}, 2), 2},
      {"select default not offered", select("mode", {{"One", 1}, {"Two", 2}}, 3), 1},
      {"select text default", select("mode", {{"A", "a"}, {"B", "b"}}, "b"), "b"},
      {"select bool default", select("mode", {{"A", "a"}}, true), "a"},
      {"select without options", select("mode", {}, 1), nullptr},
      {"action set without default", button("button"), "device.power.toggle"},
      {"unknown action set", ControllerDeviceConfigParam::declare("b", "B", std::nullopt,
                                                                  SelectParamKind{SoftwareActionSet{"other"}, nullptr}),
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const json value = default_value(c.param);
    EXPECT_EQ(value, c.expected);
    // This type check proves that sliders yield floats and selects keep the option's own JSON
    // type.
    EXPECT_EQ(value.type(), c.expected.type());
  }
}

// Each error names the offending key. A select accepts a number that matches an option and returns
// it with its submitted type: 2.0 stays a float and 1 stays an integer. A bool is rejected as an
// invalid select value before any option is compared, while a text against numeric options fails
// the allowed-options check.
TEST(DeviceSettingsTest, SanitisingPerKind) {
  const struct {
    const char* name;
    ControllerDeviceConfigParam param;
    json value;
    std::expected<json, std::string> expected;
  } cases[] = {
      {"number clamped to the maximum", slider("speed", 0, 100, 0), 150, 100.0},
      {"integer stored as a float", slider("speed", 0, 100, 0), 5, 5.0},
      {"number in a text", slider("speed", 0, 100, 0), "50", std::unexpected("Device setting 'speed' must be numeric")},
      {"inverted bounds", slider("speed", 10, 0, 0), -4, 0.0},
      {"bool", toggle("sync", false), true, true},
      {"bool as a number", toggle("sync", false), 1, std::unexpected("Device setting 'sync' must be boolean")},
      {"colour", color("tint", "#000000"), "  #ABC ", "#aabbcc"},
      {"colour of six digits", color("tint", "#000000"), "12AbEf", "#12abef"},
      {"colour name", color("tint", "#000000"), "red", std::unexpected("Device setting 'tint' must be a hex color")},
      {"colour as a number", color("tint", "#000000"), 255, std::unexpected("Device setting 'tint' must be a hex color")},
      {"select number within epsilon", select("mode", {{"One", 1}, {"Two", 2}}, 3), 2.0, 2.0},
      {"select integer", select("mode", {{"One", 1}, {"Two", 2}}, 3), 1, 1},
      {"select bool", select("mode", {{"One", 1}}, 1), true,
       std::unexpected("Device setting 'mode' has invalid select value")},
      {"select text against numbers", select("mode", {{"One", 1}}, 1), "1",
       std::unexpected("Device setting 'mode' value is not one of the allowed options")},
      {"select without options", select("mode", {}, 1), 1,
       std::unexpected("Device setting 'mode' value is not one of the allowed options")},
      {"action", button("button"), "device.power.toggle", "device.power.toggle"},
      {"other action", button("button"), "device.reboot",
       std::unexpected("Device setting 'button' value is not one of the allowed options")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto sanitized = sanitize_value(c.param, c.value);
    EXPECT_EQ(sanitized, c.expected);
    // Types are compared only when both sides hold a value; an error has no JSON type.
    if (sanitized && c.expected) {
      EXPECT_EQ(sanitized->type(), c.expected->type());
    }
  }
}

// Surrounding whitespace, including tab and newline, is trimmed. One optional '#' is allowed, then
// exactly three or six hex digits. Three digits are doubled and everything is lowercased. A second
// '#', five digits, non-hex letters, an empty text and an inner space all give nullopt.
TEST(DeviceSettingsTest, ColourNormalisation) {
  const struct {
    std::string text;
    std::optional<std::string> expected;
  } cases[] = {
      {" \t#ABC \n", "#aabbcc"}, {"abc", "#aabbcc"},  {"#A1B2C3", "#a1b2c3"}, {"##abc", std::nullopt},
      {"#abcde", std::nullopt},  {"xyz", std::nullopt}, {"", std::nullopt},      {"#12 456", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(normalize_color_value(c.text), c.expected);
  }
}

TEST(DeviceSettingsTest, SelectMatchingTakesNumbersWithinEpsilonAndIdenticalTexts) {
  EXPECT_TRUE(select_value_matches(2, 2.0));
  // As a double, 1.0 + 1e-17 rounds to exactly 1.0, while 1.0 + 1e-15 stays distinct and is
  // rejected, so any tolerance is tighter than 1e-15.
  EXPECT_TRUE(select_value_matches(1.0 + 1e-17, 1));
  EXPECT_FALSE(select_value_matches(1.0 + 1e-15, 1));
  EXPECT_TRUE(select_value_matches("a", "a"));
  // Texts match only when identical, case included; bools and nulls never match, not even
  // themselves, and text never matches a number.
  EXPECT_FALSE(select_value_matches("a", "A"));
  EXPECT_FALSE(select_value_matches(true, true));
  EXPECT_FALSE(select_value_matches(nullptr, nullptr));
  EXPECT_FALSE(select_value_matches("1", 1));
}

// An empty patch passes as an empty object. The result holds only the patched keys, each
// sanitised. nlohmann::json keeps object keys sorted, so the first failing key in sorted order
// decides the error.
TEST(DeviceSettingsTest, PatchesAreCheckedInKeyOrder) {
  const std::vector params = {slider("speed", 0, 100, 0), color("tint", "#fff"), toggle("sync", false)};
  EXPECT_EQ(sanitize_settings_patch(params, json::object()), json::object());
  EXPECT_EQ(sanitize_settings_patch(params, json{{"tint", "ABC"}, {"speed", 150}}),
            (json{{"speed", 100.0}, {"tint", "#aabbcc"}}));
  // Both keys are unknown: the one that sorts first is named.
  EXPECT_EQ(sanitize_settings_patch(params, json{{"zeta", 1}, {"alpha", 2}}),
            std::unexpected(std::string("Unknown device setting 'alpha'")));
  // "speed" fails before "sync" is looked at.
  EXPECT_EQ(sanitize_settings_patch(params, json{{"sync", 3}, {"speed", "x"}}),
            std::unexpected(std::string("Device setting 'speed' must be numeric")));
}

// A stored value is sanitised first, and only one that fails falls back to the declared default.
// "crimson" is not hex, so the default "#ABC" gives "#aabbcc". 25 is merely clamped to 10.0 rather
// than replaced by the default 4. An undeclared key is an error.
TEST(DeviceSettingsTest, SelectedValuesFallBackToTheDefaultWithoutAnError) {
  const std::vector params = {color("tint", "#ABC"), button("button"), slider("speed", 0, 10, 4)};
  config::DeviceConfig config;
  config.controller_settings["tint"] = "crimson";
  config.controller_settings["speed"] = 25;
  EXPECT_EQ(selected_setting_value(config, params, "tint"), json("#aabbcc"));
  EXPECT_EQ(selected_setting_value(config, params, "speed"), json(10.0));
  EXPECT_EQ(selected_setting_value(config, params, "button"), json("device.power.toggle"));
  EXPECT_EQ(selected_setting_value(config, params, "missing"),
            std::unexpected(std::string("Unknown device setting 'missing'")));
}

// The slider default 40 clamps to 10. The "mode" option with value true is dropped, so its default
// true no longer matches and the first remaining option, 1, is used. "empty" offers only a bool
// option, so it leaves the param list. The stored 7 and "crimson" fail sanitising and give way to
// defaults, and "extra" is undeclared.
TEST(DeviceSettingsTest, StateListsKeptSettingsAndEveryValue) {
  const std::vector params = {
      slider("speed", 0, 10, 40),
      select("mode", {{"Flag", true}, {"One", 1}, {"Two", 2}}, true),
      select("empty", {{"Flag", false}}, nullptr),
      button("button"),
      color("tint", "nope"),
  };
  const StoredSettings stored = {{"speed", 3}, {"mode", 2}, {"empty", 7}, {"tint", "crimson"}, {"extra", 1}};
  const auto state = build_device_settings_state(params, stored, marked);

  // Five params are declared, but "empty" is dropped, leaving four.
  ASSERT_EQ(state.params.size(), 4u);
  EXPECT_EQ(state.params[0].key, "speed");
  EXPECT_EQ(state.params[0].label, marked("Speed"));
  EXPECT_EQ(state.params[0].kind, (api::dto::DeviceConfigParamKindInfo{api::dto::DeviceSliderInfo{0, 10, 1, 10}}));
  // Options that are neither numbers nor texts are dropped, and the default is chosen among the rest.
  EXPECT_EQ(state.params[1].group, marked("Group"));
  EXPECT_EQ(state.params[1].kind,
            (api::dto::DeviceConfigParamKindInfo{api::dto::DeviceSelectInfo{1, {{marked("One"), 1}, {marked("Two"), 2}}}}));
  // The action set's label stays raw.
  EXPECT_EQ(state.params[2].kind,
            (api::dto::DeviceConfigParamKindInfo{api::dto::DeviceSelectInfo{
                "device.power.toggle",
                {{api::dto::LocalizedText::plain("softwareAction.device.power.toggle"), "device.power.toggle"}}}}));
  // Index 3 is "tint" because "empty" was dropped ahead of "button".
  EXPECT_EQ(state.params[3].kind, (api::dto::DeviceConfigParamKindInfo{api::dto::DeviceColorInfo{"#ffffff"}}));
  // Every declared setting has a value, the dropped select too (its first declared option);
  // undeclared stored keys have none.
  EXPECT_EQ(state.values, (json{{"speed", 3.0},
                                {"mode", 2},
                                {"empty", false},
                                {"button", "device.power.toggle"},
                                {"tint", "#ffffff"}}));
}

// A select with no options at all is dropped and, unlike one with only unusable options, gets no
// value either.
TEST(DeviceSettingsTest, AControllerWithOnlyAnEmptySelectHasAnEmptyState) {
  const std::vector params = {select("mode", {}, 1)};
  const auto state = build_device_settings_state(params, {{"mode", 1}}, marked);
  EXPECT_TRUE(state.params.empty());
  EXPECT_EQ(state.values, json::object());
}

// When an output's segments add up to its LED count, the segments decide whether that output
// counts as off and its own flag is ignored. Otherwise the output's own flag decides. The device
// is off only when every output counts as off.
TEST(DeviceSettingsTest, PowerOffOverSegmentedAndPlainOutputs) {
  test_support::FakeEffectCatalog catalog;
  using test_support::output_def;
  using test_support::segment_def;
  const auto build = [&](bool segments_fit) {
    auto config = config::DeviceConfig::from_output_defs(catalog, {output_def("a", 10), output_def("b", 4)});
    EXPECT_TRUE(config::replace_segments_for_output(catalog, config.outputs[0],
                                                    {segment_def("s1", 6), segment_def("s2", 4)}));
    // The segments total 6 + 4 = 10 LEDs, which no longer equals 12, so they stop counting.
    if (!segments_fit) config.outputs[0].leds_count = 12;
    return config;
  };
  const struct {
    const char* name;
    bool segments_fit;
    bool output_a_off;
    bool s1_off;
    bool s2_off;
    bool output_b_off;
    bool expected;
  } cases[] = {
      {"all on", true, false, false, false, false, false},
      {"segments off, own flag on", true, false, true, true, true, true},
      {"one segment on, own flag off", true, true, true, false, true, false},
      {"segments that do not fit follow the own flag", false, true, false, false, true, true},
      {"segments that do not fit, own flag on", false, false, true, true, true, false},
      {"other output on", true, false, true, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = build(c.segments_fit);
    config.outputs[0].power.off = c.output_a_off;
    config.outputs[0].segments[0].power.off = c.s1_off;
    config.outputs[0].segments[1].power.off = c.s2_off;
    config.outputs[1].power.off = c.output_b_off;
    EXPECT_EQ(device_power_is_off(config), c.expected);
  }

  // With no outputs, only the device-level power flag decides.
  config::DeviceConfig bare;
  EXPECT_FALSE(device_power_is_off(bare));
  bare.power.off = true;
  EXPECT_TRUE(device_power_is_off(bare));
}

}  // namespace
}  // namespace device_settings
