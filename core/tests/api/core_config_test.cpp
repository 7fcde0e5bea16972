/*
 * Tests how the core configuration records read from and write to JSON through the record helpers.
 * to_text writes fields in declared order with a two-space indent, while the JSON value and
 * compact forms sort keys. from_text and from_value read both a keyed object form and a positional
 * array form. Reading fills absent optional fields with defaults, ignores unknown keys and keeps
 * texts such as accelerators exactly as written, but refuses the whole record on a bad value, with
 * a message naming line and column. Further tests cover how a screen region maps onto a captured
 * frame and how shortcut bindings are normalized and completed with the platform defaults.
 */
#include <gtest/gtest.h>

#include <limits>

#include "api/dto/core_config.h"

namespace api::dto {
namespace {

// Largest 32-bit value, used to push region coordinates, reference sizes and frame sizes to their
// limit.
constexpr std::uint32_t u32_max = std::numeric_limits<std::uint32_t>::max();

// Compact single-line form built through the JSON value, so its keys come out sorted rather than
// in the declared order that to_text keeps.
std::string compact(const auto& value) { return *record::dump_compact(record::to_value(value)); }

// A binding with no accelerator unless one is given; the expected lists below are built from it.
ShortcutBindingDto bind(ShortcutAction action, std::optional<std::string> accelerator = std::nullopt) {
  return {action, std::move(accelerator)};
}

// The platform default as text: fields in declared order and all five shortcut actions bound to
// their default accelerators.
TEST(CoreConfig, DefaultTextForm) {
  EXPECT_EQ(*record::to_text(CoreConfigDto::default_for_platform()), R"({
  "schemaVersion": 3,
  "screenCapture": {
    "maxPixels": 2304,
    "fps": 30,
    "method": "native"
  },
  "linkedControl": false,
  "linkedControlState": {
    "selected": null,
    "params": {},
    "brightness": 100
  },
  "shortcuts": {
    "bindings": [
      {
        "action": "turn_all_lights_on",
        "accelerator": "Control+Alt+Shift+F9"
      },
      {
        "action": "turn_all_lights_off",
        "accelerator": "Control+Alt+Shift+F10"
      },
      {
        "action": "toggle_all_lights",
        "accelerator": "Control+Alt+Shift+F8"
      },
      {
        "action": "increase_all_brightness",
        "accelerator": "Control+Alt+Shift+ArrowUp"
      },
      {
        "action": "decrease_all_brightness",
        "accelerator": "Control+Alt+Shift+ArrowDown"
      }
    ]
  }
})");
  // An untouched linked setup writes selected as null, but its other unset optional fields such as
  // screenIndex are left out entirely.
  EXPECT_EQ(compact(LinkedControlConfigDto{}), R"({"brightness":100,"params":{},"selected":null})");
}

// Only schemaVersion and screenCapture are required; a record holding just those two equals the
// platform default, so the missing linked setup and shortcuts read as their defaults.
TEST(CoreConfig, MissingFieldsTakeTheirReadingDefaults) {
  auto config = record::from_text<CoreConfigDto>(
      R"({"schemaVersion": 3, "screenCapture": {"maxPixels": 2304, "fps": 30, "method": "native"}})");
  ASSERT_TRUE(config.has_value()) << config.error();
  EXPECT_EQ(*config, CoreConfigDto::default_for_platform());

  auto linked = record::from_text<LinkedControlConfigDto>("{}");
  ASSERT_TRUE(linked.has_value()) << linked.error();
  EXPECT_EQ(*linked, LinkedControlConfigDto{});

  // A lower layout version reads by the same rules; "fps" keeps the number as read.
  auto old = record::from_text<CoreConfigDto>(
      R"({"schemaVersion": 1, "screenCapture": {"maxPixels": 0, "fps": 0, "method": "gdi"}, "extra": [1]})");
  ASSERT_TRUE(old.has_value()) << old.error();
  EXPECT_EQ(old->schema_version, 1u);
  EXPECT_EQ(old->screen_capture, (ScreenCaptureConfigDto{0, 0, "gdi"}));
}

// Fields may come in any order, an action may be an object holding its name with null, a null
// accelerator reads as none, and unknown keys such as power are ignored.
TEST(CoreConfig, ReadsWhatTheWriterLeavesOutAndKeepsTextsAsWritten) {
  auto config = record::from_text<CoreConfigDto>(R"({
    "shortcuts": {"bindings": [{"action": {"toggle_all_lights": null}, "accelerator": "  Alt+T "},
                               {"action": "turn_all_lights_on", "accelerator": null}]},
    "linkedControlState": {"selected": "rainbow", "screenRegion": {"kind": "full"}, "screenIndex": null,
                           "params": {"rainbow": {"speed": 2, "b": [1]}, "fire": {}, "rainbow": {"speed": 3}},
                           "audioSettings": {"decay": 80.000001}, "power": false},
    "linkedControl": true,
    "screenCapture": {"method": "native", "fps": 60, "maxPixels": 14400},
    "schemaVersion": 3
  })");
  ASSERT_TRUE(config.has_value()) << config.error();
  EXPECT_TRUE(config->linked_control);
  // The accelerator keeps its surrounding spaces here; trimming happens only in normalized() and
  // effective().
  EXPECT_EQ(config->shortcuts.bindings,
            (std::vector{bind(ShortcutAction::ToggleAllLights, "  Alt+T "), bind(ShortcutAction::TurnAllLightsOn)}));
  const auto& linked = config->linked_control_state;
  EXPECT_EQ(linked.selected, "rainbow");
  // An effect id given twice keeps the later value.
  EXPECT_EQ(linked.params, (EffectParams{{"fire", nlohmann::json::object()}, {"rainbow", {{"speed", 3}}}}));
  // The full-screen region and the audio settings read at 80.000001 are not written back, so the
  // compact form shows only the three basic keys.
  EXPECT_EQ(compact(linked), R"({"brightness":100,"params":{"fire":{},"rainbow":{"speed":3}},"selected":"rainbow"})");
}

TEST(CoreConfig, ParameterKeyGivenTwiceKeepsTheLaterValue) {
  // Within an effect's parameters a repeated key also keeps the later value, here speed 3.
  auto linked = record::from_text<LinkedControlConfigDto>(R"({"params": {"rainbow": {"speed": 1, "speed": 3}}})");
  ASSERT_TRUE(linked.has_value()) << linked.error();
  EXPECT_EQ(linked->params.at("rainbow"), (nlohmann::json{{"speed", 3}}));
}

// Each text must fail with exactly this message. The column counts from 1 and marks the last
// character read when the error showed: the closing brace of "{}", the closing quote of a repeated
// key, the final 0 of 3.0.
TEST(CoreConfig, RefusesTheWholeRecord) {
  struct Case {
    std::string text;
    std::string_view error;
    bool duplicate_key = false;  // a parsed value cannot hold it
  };
  const std::string capture = R"("screenCapture": {"maxPixels": 2304, "fps": 30, "method": "native"})";
  // Builds a valid core record with the given text appended inside its braces, so rest must start
  // with a comma; the doubled braces are literal braces for fmt.
  const auto core = [&](std::string_view rest) { return fmt::format(R"({{"schemaVersion": 3, {}{}}})", capture, rest); };
  // Null is refused for required fields and for screenRegion, though screenIndex accepts null;
  // variant names are case-sensitive; integers beyond their type (256 for u8, 4294967296 for u32,
  // -1 for unsigned) are refused; one unknown action, open_ui, refuses the whole record even
  // though the binding before it is valid.
  const Case cases[] = {
      {"{}",
       "missing field `schemaVersion` at line 1 column 2"},
      {R"({"schemaVersion": 3, "screenCapture": {"maxPixels": 2304, "fps": 30}})",
       "missing field `method` at line 1 column 68"},
      {R"({"schemaVersion": 3, "screenCapture": {"maxPixels": 2304, "fps": 256, "method": "native"}})",
       "invalid value: integer `256`, expected u8 at line 1 column 68"},
      {R"({"schemaVersion": 3, "screenCapture": {"maxPixels": -1, "fps": 30, "method": "native"}})",
       "invalid value: integer `-1`, expected u32 at line 1 column 54"},
      {R"({"schemaVersion": 3.0, "screenCapture": {"maxPixels": 1, "fps": 30, "method": "native"}})",
       "invalid type: floating point `3.0`, expected u32 at line 1 column 21"},
      {R"({"schemaVersion": 3, "schemaVersion": 3, "screenCapture": {"maxPixels": 1, "fps": 30, "method": "x"}})",
       "duplicate field `schemaVersion` at line 1 column 36", true},
      {core(R"(, "linkedControl": null)"),
       "invalid type: null, expected a boolean at line 1 column 111"},
      {core(R"(, "linkedControlState": {"brightness": 256})"),
       "invalid value: integer `256`, expected u8 at line 1 column 130"},
      {core(R"(, "linkedControlState": {"brightness": null})"),
       "invalid type: null, expected u8 at line 1 column 131"},
      {core(R"(, "linkedControlState": {"params": null})"),
       "invalid type: null, expected a map at line 1 column 127"},
      {core(R"(, "linkedControlState": {"params": {"rainbow": [1]}})"),
       "invalid type: sequence, expected a map at line 1 column 138"},
      {core(R"(, "linkedControlState": {"params": {"rainbow": {"a": {"k": 1, "k": 2}}}})"),
       "duplicate key `k` at line 1 column 153", true},
      {core(R"(, "linkedControlState": {"screenIndex": -1})"),
       "invalid value: integer `-1`, expected u64 at line 1 column 130"},
      {core(R"(, "linkedControlState": {"screenRegion": null})"),
       "invalid type: null, expected internally tagged enum ScreenRegion at line 1 column 133"},
      {core(R"(, "linkedControlState": {"screenRegion": {"kind": "Full"}})"),
       "unknown variant `Full`, expected one of `full`, `top`, `bottom`, `left`, `right`, `custom` at line 1 column 144"},
      {core(R"(, "linkedControlState": {"screenRegion": {"x": 1}})"),
       "missing field `kind` at line 1 column 137"},
      {core(R"(, "linkedControlState": {"screenRegion": {"kind": "top", "kind": "top"}})"),
       "duplicate field `kind` at line 1 column 151", true},
      {core(R"(, "linkedControlState": {"screenRegion": {"kind": "custom", "x": 1, "y": 1, "width": 1}})"),
       "missing field `height` at line 1 column 175"},
      {core(R"(, "linkedControlState": {"screenRegion": {"kind": "custom", "x": 1, "y": 1, "width": 1, "height": 1, "x": 2}})"),
       "duplicate field `x` at line 1 column 192", true},
      {core(R"(, "linkedControlState": {"screenRegion": {"kind": "custom", "x": 1, "y": 1, "width": 1, "height": 4294967296}})"),
       "invalid value: integer `4294967296`, expected u32 at line 1 column 196"},
      {core(R"(, "linkedControlState": {"audioSettings": {"windowMode": "Hann"}})"),
       "unknown variant `Hann`, expected one of `none`, `hann`, `hamming`, `blackman` at line 1 column 151"},
      {core(R"(, "shortcuts": {"bindings": [{"action": "toggle_all_lights"}, {"action": "open_ui"}]})"),
       "unknown variant `open_ui`, expected one of `turn_all_lights_on`, `turn_all_lights_off`, `toggle_all_lights`, " "`increase_all_brightness`, `decrease_all_brightness` at line 1 column 170"},
      {core(R"(, "shortcuts": {"bindings": [{"action": {"toggle_all_lights": "x"}}]})"),
       "invalid type: string \"x\", expected unit variant at line 1 column 153"},
      {core(R"(, "shortcuts": {"bindings": [{"accelerator": "F1"}]})"),
       "missing field `action` at line 1 column 138"},
      {core(R"(, "shortcuts": {"bindings": null})"),
       "invalid type: null, expected a sequence at line 1 column 120"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto config = record::from_text<CoreConfigDto>(c.text);
    ASSERT_FALSE(config.has_value());
    EXPECT_EQ(config.error(), c.error);
    // A parsed JSON value keeps only one of the repeated keys, so those texts may read as valid on
    // the value path; every other case must be refused there too.
    if (!c.duplicate_key) {
      EXPECT_FALSE(record::from_value<CoreConfigDto>(nlohmann::json::parse(c.text)).has_value());
    }
  }
}

// nlohmann::json objects keep their keys sorted, so the params come out as a before z at every
// depth; a custom region writes all four numbers, audioDeviceIndex 0 is written because it is set,
// and the float decay 80.1 prints as 80.1.
TEST(CoreConfig, WritesTheLinkedSetupOnlyWithTheKeysItsRulesAllow) {
  LinkedControlConfigDto linked;
  linked.selected = "screen";
  linked.params = {{"screen", {{"z", 1}, {"a", {{"y", 2}, {"b", 3}}}}}};
  linked.brightness = 40;
  linked.screen_index = 1;
  linked.screen_region = ScreenRegion::custom_rect(10, 20, 30, 40);
  linked.audio_device_index = 0;
  linked.audio_settings.decay = 80.1f;
  EXPECT_EQ(*record::to_text(linked), R"({
  "selected": "screen",
  "params": {
    "screen": {
      "a": {
        "b": 3,
        "y": 2
      },
      "z": 1
    }
  },
  "brightness": 40,
  "screenIndex": 1,
  "screenRegion": {
    "kind": "custom",
    "x": 10,
    "y": 20,
    "width": 30,
    "height": 40
  },
  "audioDeviceIndex": 0,
  "audioSettings": {
    "amplitude": 100.0,
    "averageMode": "binning",
    "averageSize": 8,
    "windowMode": "none",
    "decay": 80.1,
    "filterConstant": 1.0,
    "normalizationOffset": 0.04,
    "normalizationScale": 0.5
  }
})");
  // A region of any other kind writes only its kind.
  linked.screen_region = {ScreenRegion::Kind::Bottom};
  // With decay this close to 80 the audio settings drop out of the output, as they did after
  // reading 80.000001.
  linked.audio_settings.decay = 80.000005f;
  EXPECT_EQ(compact(linked),
            R"({"audioDeviceIndex":0,"brightness":40,"params":{"screen":{"a":{"b":3,"y":2},"z":1}},)"
            R"("screenIndex":1,"screenRegion":{"kind":"bottom"},"selected":"screen"})");
}

// Edge values survive both paths unchanged: an older schema version, fps 0, a custom region at 0
// and u32_max, a non-default window mode, an accelerator with spaces and a binding without one.
TEST(CoreConfig, RoundTripsThroughTextAndValue) {
  CoreConfigDto config;
  config.schema_version = 2;
  config.screen_capture = {57600, 0, "gdi"};
  config.linked_control = true;
  config.linked_control_state.selected = "wave";
  config.linked_control_state.params = {{"wave", {{"colors", {"#ff0000"}}}}, {"idle", nlohmann::json::object()}};
  config.linked_control_state.screen_region = ScreenRegion::custom_rect(0, u32_max, u32_max, 0);
  config.linked_control_state.audio_settings.window_mode = processing::AudioFftWindow::Hann;
  config.shortcuts.bindings = {bind(ShortcutAction::DecreaseAllBrightness, " x "), bind(ShortcutAction::TurnAllLightsOn)};

  auto from_text = record::from_text<CoreConfigDto>(*record::to_text(config));
  ASSERT_TRUE(from_text.has_value()) << from_text.error();
  EXPECT_EQ(*from_text, config);
  auto from_value = record::from_value<CoreConfigDto>(record::to_value(config));
  ASSERT_TRUE(from_value.has_value()) << from_value.error();
  EXPECT_EQ(*from_value, config);
}

// Object form: kind is the tag, other keys are ignored for the other kinds even when malformed,
// and custom needs x, y, width and height in any order. Array form: the kind alone, or custom
// followed by exactly four unsigned numbers.
TEST(CoreConfig, ScreenRegionForms) {
  struct Case {
    std::string_view text;
    std::optional<ScreenRegion> region;  // none: refused
  };
  const Case cases[] = {
      {R"({"kind": "full"})", ScreenRegion{}},
      {R"({"x": "junk", "kind": "left", "width": null})", ScreenRegion{ScreenRegion::Kind::Left}},
      {R"({"height": 4, "width": 3, "note": 1, "y": 2, "x": 1, "kind": "custom"})", ScreenRegion::custom_rect(1, 2, 3, 4)},
      {R"({"kind": {"full": null}})", std::nullopt},
      {R"({"kind": "custom"})", std::nullopt},
      {R"("full")", std::nullopt},
      {R"(["right"])", ScreenRegion{ScreenRegion::Kind::Right}},
      {R"(["custom", 1, 2, 3, 4])", ScreenRegion::custom_rect(1, 2, 3, 4)},
      {R"([])", std::nullopt},
      {R"(["top", 1])", std::nullopt},
      {R"(["custom", 1, 2, 3])", std::nullopt},
      {R"(["custom", 1, 2, 3, 4, 5])", std::nullopt},
      {R"(["custom", 1, 2, 3, -4])", std::nullopt},
      {R"([{"kind": "top"}])", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto region = record::from_text<ScreenRegion>(c.text);
    ASSERT_EQ(region.has_value(), c.region.has_value()) << (region ? "" : region.error());
    if (region) {
      EXPECT_EQ(*region, *c.region);
      // The rectangle is also compared on its own, so the junk x and width on a left region must
      // leave its rectangle at the default.
      EXPECT_EQ(region->custom, c.region->custom);
    }
  }
  // A short custom array reports its length; column 16 is the closing bracket.
  EXPECT_EQ(record::from_text<ScreenRegion>(R"(["custom", 1, 2])").error(),
            "invalid length 3, expected region `custom` with 5 elements at line 1 column 16");
}

// Records also read from arrays holding their fields in declared order. Trailing optional fields
// may be left off but required ones may not, an entry past the last field refuses the record, and
// each entry may be in either form, as the {} for the linked setup shows.
TEST(CoreConfig, PositionalForms) {
  struct Case {
    std::string_view text;
    bool ok;
  };
  const Case cores[] = {
      {R"([3])", false},
      {R"([3, [2304, 30, "native"]])", true},
      {R"([3, [2304, 30, "native"], true])", true},
      {R"([3, [2304, 30, "native"], true, [null, {}, 100, null, ["full"], null]])", true},
      {R"([3, [2304, 30, "native"], true, {}, [[["toggle_all_lights", "F8"]]]])", true},
      {R"([3, [2304, 30, "native"], true, {}, {}, 1])", false},
      {R"([3, [2304, 30]])", false},
      {R"([3, [2304, 30, "native", 1]])", false},
  };
  for (const auto& c : cores) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(record::from_text<CoreConfigDto>(c.text).has_value(), c.ok);
  }
  // The linked setup needs its first six entries, up to audioDeviceIndex: five are refused, six or
  // seven read, and an eighth is refused.
  const Case linked[] = {
      {R"([null, {}, 100, null, {"kind": "top"}])", false},
      {R"([null, {}, 100, null, {"kind": "top"}, null])", true},
      {R"(["a", {"a": {}}, 5, 2, ["custom", 1, 2, 3, 4], 1, [50]])", true},
      {R"([null, {}, 100, null, ["full"], null, {}, 1])", false},
  };
  for (const auto& c : linked) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(record::from_text<LinkedControlConfigDto>(c.text).has_value(), c.ok);
  }
  // Shortcuts hold one list of bindings, each an array of the action and an optional accelerator;
  // an empty binding or a third entry in one is refused.
  const Case shortcuts[] = {
      {R"([])", true},
      {R"([[]])", true},
      {R"([[], 1])", false},
      {R"([[["turn_all_lights_off"]]])", true},
      {R"([[[]]])", false},
      {R"([[["turn_all_lights_off", null]]])", true},
      {R"([[["turn_all_lights_off", "F1", 1]]])", false},
  };
  for (const auto& c : shortcuts) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(record::from_text<ShortcutConfigDto>(c.text).has_value(), c.ok);
  }

  // The audio settings array sets only amplitude and average mode; everything else keeps its
  // default, as the expected record shows.
  auto config = record::from_text<CoreConfigDto>(
      R"([2, [1, 2, "m"], true, ["e", {}, 9, 4, ["bottom"], 7, [1, "low_pass"]], [[["increase_all_brightness", "U"]]]])");
  ASSERT_TRUE(config.has_value()) << config.error();
  CoreConfigDto expected;
  expected.schema_version = 2;
  expected.screen_capture = {1, 2, "m"};
  expected.linked_control = true;
  expected.linked_control_state.selected = "e";
  expected.linked_control_state.brightness = 9;
  expected.linked_control_state.screen_index = 4;
  expected.linked_control_state.screen_region = {ScreenRegion::Kind::Bottom};
  expected.linked_control_state.audio_device_index = 7;
  expected.linked_control_state.audio_settings.amplitude = 1;
  expected.linked_control_state.audio_settings.average_mode = processing::AudioAverageMode::LowPass;
  expected.shortcuts.bindings = {bind(ShortcutAction::IncreaseAllBrightness, "U")};
  EXPECT_EQ(*config, expected);
}

// bounds_in_frame maps a region given in reference coordinates onto frame pixels, and a zero
// reference means frame coordinates. Edges round outwards and the result is clipped to the frame;
// each result here is at least one pixel wide and high, so a 0x0 frame gives a 1x1 rectangle at
// the origin.
TEST(CoreConfig, RegionBoundsInFrame) {
  using K = ScreenRegion::Kind;
  struct Case {
    std::string_view name;
    ScreenRegion region;
    std::uint32_t ref_w, ref_h, frame_w, frame_h;
    PixelRect bounds;
  };
  // For example, 100,100,100,100 in a 300x300 reference on a 20x10 frame: x 6.67 rounds down to 6
  // and the right edge 13.33 up to 14, giving width 8; y 3.33 becomes 3 and the bottom 6.67
  // becomes 7, giving height 4. The four edge kinds give one-pixel strips; u32_max times u32_max
  // needs more than 32 bits, yet those cases still land inside the frame.
  const Case cases[] = {
      {"full", {K::Full}, 0, 0, 640, 480, {0, 0, 640, 480}},
      {"top", {K::Top}, 0, 0, 640, 480, {0, 0, 640, 1}},
      {"bottom", {K::Bottom}, 0, 0, 640, 480, {0, 479, 640, 1}},
      {"left", {K::Left}, 0, 0, 640, 480, {0, 0, 1, 480}},
      {"right", {K::Right}, 0, 0, 640, 480, {639, 0, 1, 480}},
      {"full 0x0", {K::Full}, 0, 0, 0, 0, {0, 0, 1, 1}},
      {"top 0x0", {K::Top}, 0, 0, 0, 0, {0, 0, 1, 1}},
      {"bottom 0x0", {K::Bottom}, 0, 0, 0, 0, {0, 0, 1, 1}},
      {"left 0x0", {K::Left}, 0, 0, 0, 0, {0, 0, 1, 1}},
      {"right 0x0", {K::Right}, 0, 0, 0, 0, {0, 0, 1, 1}},
      {"custom 0x0", ScreenRegion::custom_rect(5, 5, 5, 5), 0, 0, 0, 0, {0, 0, 1, 1}},
      {"custom zeros", ScreenRegion::custom_rect(0, 0, 0, 0), 0, 0, 100, 50, {0, 0, 1, 1}},
      {"custom scaled down", ScreenRegion::custom_rect(15, 15, 10, 10), 200, 100, 20, 10, {1, 1, 2, 2}},
      {"custom rounded outwards", ScreenRegion::custom_rect(100, 100, 100, 100), 300, 300, 20, 10, {6, 3, 8, 4}},
      {"custom beyond the reference", ScreenRegion::custom_rect(500, 0, 10, 10), 200, 100, 20, 10, {19, 0, 1, 1}},
      {"custom largest", ScreenRegion::custom_rect(u32_max, u32_max, u32_max, u32_max), 200, 100, 20, 10, {19, 9, 1, 1}},
      {"custom largest, frame size reference", ScreenRegion::custom_rect(u32_max, 0, u32_max, u32_max), 0, 0, 20, 10,
       {19, 0, 1, 10}},
      {"custom on the largest frame", ScreenRegion::custom_rect(1, 1, u32_max, u32_max), 2, 2, u32_max, u32_max,
       {u32_max / 2, u32_max / 2, u32_max - u32_max / 2, u32_max - u32_max / 2}},
      {"custom largest everywhere", ScreenRegion::custom_rect(u32_max, u32_max, u32_max, u32_max), u32_max, u32_max,
       u32_max, u32_max, {u32_max - 1, u32_max - 1, 1, 1}},
      {"custom scaled up", ScreenRegion::custom_rect(1, 0, 1, 1), 3, 1, 10, 7, {3, 0, 4, 7}},
      {"custom unscaled", ScreenRegion::custom_rect(10, 20, 30, 40), 0, 0, 640, 480, {10, 20, 30, 40}},
      {"custom past the frame end", ScreenRegion::custom_rect(600, 470, 100, 100), 0, 0, 640, 480, {600, 470, 40, 10}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.region.bounds_in_frame(c.ref_w, c.ref_h, c.frame_w, c.frame_h), c.bounds);
  }
}

// normalized() keeps one binding per action in enum order, takes the later binding for a repeated
// action, trims white space at both ends and turns blank or empty text into no accelerator;
// effective() does the same, then fills each missing accelerator from the platform defaults.
TEST(CoreConfig, ShortcutBindings) {
  using A = ShortcutAction;
  struct Case {
    std::string_view name;
    std::vector<ShortcutBindingDto> bindings;
    std::vector<ShortcutBindingDto> normalized;
    std::vector<ShortcutBindingDto> effective;
  };
  // Every action listed with no accelerator, which is what normalized() makes of an empty list.
  const std::vector<ShortcutBindingDto> none = {bind(A::TurnAllLightsOn), bind(A::TurnAllLightsOff),
                                                bind(A::ToggleAllLights), bind(A::IncreaseAllBrightness),
                                                bind(A::DecreaseAllBrightness)};
  const std::vector<ShortcutBindingDto> defaults = {
      bind(A::TurnAllLightsOn, "Control+Alt+Shift+F9"), bind(A::TurnAllLightsOff, "Control+Alt+Shift+F10"),
      bind(A::ToggleAllLights, "Control+Alt+Shift+F8"), bind(A::IncreaseAllBrightness, "Control+Alt+Shift+ArrowUp"),
      bind(A::DecreaseAllBrightness, "Control+Alt+Shift+ArrowDown")};
  // Indexes by the action's enum value, which works because none and defaults list the actions in
  // that order.
  const auto replace = [](std::vector<ShortcutBindingDto> list, A action, std::optional<std::string> accelerator) {
    list[static_cast<std::size_t>(action)].accelerator = std::move(accelerator);
    return list;
  };
  // Only the ends are trimmed, and the multi-byte sequences around F1 count as white space too;
  // ill-formed or overlong bytes are neither trimmed nor replaced, so they stay exactly as given.
  const Case cases[] = {
      {"empty", {}, none, defaults},
      {"later binding wins", {bind(A::ToggleAllLights, "Alt+1"), bind(A::ToggleAllLights, "Alt+2")},
       replace(none, A::ToggleAllLights, "Alt+2"), replace(defaults, A::ToggleAllLights, "Alt+2")},
      {"later blank binding wins", {bind(A::ToggleAllLights, "Alt+1"), bind(A::ToggleAllLights, "   ")}, none, defaults},
      {"any order, trimmed",
       {bind(A::DecreaseAllBrightness, "\t Shift+Down\n"), bind(A::TurnAllLightsOn, "\xe3\x80\x80" "F1" "\xc2\xa0")},
       replace(replace(none, A::DecreaseAllBrightness, "Shift+Down"), A::TurnAllLightsOn, "F1"),
       replace(replace(defaults, A::DecreaseAllBrightness, "Shift+Down"), A::TurnAllLightsOn, "F1")},
      {"inner spaces kept", {bind(A::TurnAllLightsOff, " Control + F2 ")},
       replace(none, A::TurnAllLightsOff, "Control + F2"), replace(defaults, A::TurnAllLightsOff, "Control + F2")},
      {"a broken sequence is not trimmed", {bind(A::TurnAllLightsOff, " \xe3\x80 ")},
       replace(none, A::TurnAllLightsOff, "\xe3\x80"), replace(defaults, A::TurnAllLightsOff, "\xe3\x80")},
      {"an overlong space is not white space", {bind(A::TurnAllLightsOff, "\xc0\xa0" "F2" "\xc0\xa0")},
       replace(none, A::TurnAllLightsOff, "\xc0\xa0" "F2" "\xc0\xa0"),
       replace(defaults, A::TurnAllLightsOff, "\xc0\xa0" "F2" "\xc0\xa0")},
      {"empty text", {bind(A::IncreaseAllBrightness, "")}, none, defaults},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ShortcutConfigDto config{c.bindings};
    EXPECT_EQ(config.normalized().bindings, c.normalized);
    EXPECT_EQ(config.effective().bindings, c.effective);
    EXPECT_EQ(config.bindings, c.bindings);  // the record keeps its texts as written
  }
}

}  // namespace
}  // namespace api::dto
