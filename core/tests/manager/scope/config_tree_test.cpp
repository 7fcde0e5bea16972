/*
 * Tests the device configuration tree. A DeviceConfig built from output definitions holds outputs,
 * and each output may be divided into segments. The device, its outputs and its segments can each
 * be read as ScopeValues, which hold the mode, power, brightness and source settings. The tests
 * cover building the tree, re-syncing it with new definitions, recursive power and flip changes,
 * nickname normalisation, and replacing segment layouts. Many tests compare whole structs before
 * and after a call to show that a refused call changes nothing.
 */
#include <gtest/gtest.h>

#include <limits>

#include "logging/logging.h"
#include "manager/scope/config.h"
#include "manager/config_support.h"
#include "kit/fake_effect_catalog.h"

namespace config {
namespace {

using interface::LayoutTransform;
using interface::MatrixMap;
using interface::SegmentType;
using nlohmann::json;
using namespace test_support;

class ConfigTreeTest : public ::testing::Test {
 protected:
  // Registers the two fake effects every test relies on. The default params stored on selection
  // are {speed: 5} for "rainbow" and {color: "#ffffff"} for "solid".
  ConfigTreeTest() { catalog.add("rainbow", {{"speed", 5}}).add("solid", {{"color", "#ffffff"}}); }

  // Outputs "a" (60 LEDs, divided 30 + 30, rainbow on "s1") and "b" (10 LEDs, not editable).
  DeviceConfig two_outputs() {
    auto device =
        DeviceConfig::from_output_defs(catalog, {output_def("a", 60), output_def("b", 10, SegmentType::Linear, false)});
    // EXPECT rather than ASSERT is used here because gtest's ASSERT macros can only be used in
    // functions returning void, and this helper returns the device.
    EXPECT_TRUE(
        replace_segments_for_output(catalog, device.outputs[0], {segment_def("s1", 30), segment_def("s2", 30)}));
    // Gives s1 its own selection, so tests can check whether a segment's mode survives later
    // layout changes.
    EXPECT_TRUE(device.outputs[0].segments[0].mode.set_effect(catalog, "rainbow", state::Clock::now()));
    return device;
  }

  FakeEffectCatalog catalog;
};

TEST_F(ConfigTreeTest, AnEmptyOutputListGivesAnEmptyDevice) {
  // With no definitions, every part of the tree, including the scope values cast from the device,
  // stays at its default.
  const auto device = DeviceConfig::from_output_defs(catalog, {});
  EXPECT_TRUE(device.outputs.empty());
  EXPECT_TRUE(device.output_index.empty());
  EXPECT_EQ(static_cast<const ScopeValues&>(device), ScopeValues{});
  EXPECT_FALSE(device.nickname);
  EXPECT_TRUE(device.controller_settings.empty());
}

// A known default effect is selected when the output is built. An unknown one is left unselected
// but kept as default_effect, and it produces exactly one warning.
TEST_F(ConfigTreeTest, OutputsSelectTheirKnownDefaultEffectAndWarnAboutUnknownOnes) {
  logging::CaptureSink sink(logging::Level::Warn);
  auto known = output_def("a", 10);
  known.default_effect = "rainbow";
  auto unknown = output_def("b", 1, SegmentType::Single);
  unknown.default_effect = "missing";
  // Flips set on a Single definition are dropped when the output is built.
  unknown.transform = {true, true};
  const auto device = DeviceConfig::from_output_defs(catalog, {known, unknown});

  ASSERT_EQ(device.outputs.size(), 2u);
  const auto& a = device.outputs[0];
  ASSERT_TRUE(a.mode.selected_effect);
  EXPECT_EQ(a.mode.selected_effect->effect_id, "rainbow");
  // Revision 1 is the single bump from selecting the default effect on a fresh mode at revision 0.
  EXPECT_EQ(a.mode.revision, 1u);
  EXPECT_EQ(a.mode.params.at("rainbow"), (json{{"speed", 5}}));
  const auto& b = device.outputs[1];
  EXPECT_FALSE(b.mode.selected_effect);
  EXPECT_EQ(b.default_effect, "missing");
  EXPECT_EQ(b.transform, LayoutTransform{});  // a Single output carries no flips
  EXPECT_EQ(device.output_index.at("a"), 0u);
  EXPECT_EQ(device.output_index.at("b"), 1u);

  // Only one record is expected, so selecting the known default logs nothing at Warn level.
  const auto records = sink.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, "Default effect specified by plugin not available");
  EXPECT_EQ(records[0].field_text("effect_id"), "missing");
  EXPECT_EQ(records[0].field_text("err"), "Effect 'missing' not found");
}

// Syncing takes name, default_effect and order from the new definitions and rebuilds output_index.
// It keeps the nickname, scope values and segments the user set on an output whose id is still
// listed.
TEST_F(ConfigTreeTest, KeepingInStepKeepsWhatTheUserSet) {
  auto device = two_outputs();
  device.outputs[0].nickname = "Desk";
  device.outputs[0].brightness = 40;
  const auto a_before = device.outputs[0];

  auto renamed = output_def("a", 60);
  renamed.name = "Renamed";
  renamed.default_effect = "solid";
  // The definitions are passed in reverse order, so "b" moves to index 0 and the index map must
  // follow.
  device.sync_with_output_defs(catalog, {output_def("b", 10, SegmentType::Linear, false), renamed});

  ASSERT_EQ(device.outputs.size(), 2u);
  EXPECT_EQ(device.outputs[0].id, "b");
  EXPECT_EQ(device.output_index.at("a"), 1u);
  EXPECT_EQ(device.output_index.at("b"), 0u);
  const auto& a = device.outputs[1];
  EXPECT_EQ(a.name, "Renamed");
  EXPECT_EQ(a.default_effect, "solid");
  EXPECT_EQ(a.nickname, "Desk");
  // A changed default_effect ("solid") on an already known output does not trigger a new
  // selection, so the mode and other scope values match the snapshot.
  EXPECT_EQ(static_cast<const ScopeValues&>(a), static_cast<const ScopeValues&>(a_before));  // no new selection
  EXPECT_EQ(a.segments, a_before.segments);
}

// Segments of a kept output survive a sync only if its LED total is unchanged and it is still
// editable. Otherwise they are cleared, while leds_count always follows the new definition.
TEST_F(ConfigTreeTest, SegmentsSurviveOnlyWhileTheyFit) {
  struct Case {
    const char* name;
    std::uint64_t leds;
    bool editable;
    bool kept;
  };
  const Case cases[] = {
      {"same total", 60, true, true},
      {"more LEDs", 90, true, false},
      {"no longer editable", 60, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto device = two_outputs();
    // Listing only "a" also drops "b", hence a size of 1.
    device.sync_with_output_defs(catalog, {output_def("a", c.leds, SegmentType::Linear, c.editable)});
    ASSERT_EQ(device.outputs.size(), 1u);
    EXPECT_EQ(device.outputs[0].segments.size(), c.kept ? 2u : 0u);
    EXPECT_EQ(device.outputs[0].leds_count, c.leds);
  }
}

// The user's own flips on a kept output are filtered by the new output type. Matrix and Preset
// keep both flips, Linear keeps only the horizontal one ({true, false}) and Single keeps none.
TEST_F(ConfigTreeTest, KeepingInStepPassesTheUsersFlipsThroughTheNewType) {
  struct Case {
    SegmentType new_type;
    LayoutTransform expected;
  };
  const Case cases[] = {
      {SegmentType::Matrix, {true, true}},
      {SegmentType::Preset, {true, true}},
      {SegmentType::Linear, {true, false}},
      {SegmentType::Single, {false, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.new_type));
    // Starting as Matrix allows both flips to be set before the type changes.
    auto device = DeviceConfig::from_output_defs(catalog, {output_def("m", 4, SegmentType::Matrix)});
    device.outputs[0].transform = {true, true};
    auto def = output_def("m", 4, c.new_type);
    def.transform = {false, false};  // the definition's flips do not count for a kept output
    device.sync_with_output_defs(catalog, {def});
    EXPECT_EQ(device.outputs[0].transform, c.expected);
    EXPECT_EQ(device.outputs[0].output_type, c.new_type);
  }
}

// An output that disappears from the definitions loses everything the user set. When it returns it
// is built fresh: no nickname, no segments and default scope values.
TEST_F(ConfigTreeTest, ADroppedOutputComesBackWithDefaults) {
  auto device = two_outputs();
  device.outputs[0].nickname = "Desk";
  device.sync_with_output_defs(catalog, {output_def("b", 10, SegmentType::Linear, false)});
  // output_mut returns nullptr for an id that is not in output_index.
  EXPECT_EQ(device.output_mut("a"), nullptr);
  device.sync_with_output_defs(catalog, {output_def("a", 60), output_def("b", 10, SegmentType::Linear, false)});
  const OutputConfig* a = device.output_mut("a");
  ASSERT_NE(a, nullptr);
  EXPECT_FALSE(a->nickname);
  EXPECT_TRUE(a->segments.empty());
  EXPECT_EQ(static_cast<const ScopeValues&>(*a), ScopeValues{});
}

// With two outputs sharing an id, output_index ends up pointing at the later one, so lookups reach
// the 2-LED output. An unknown id gives nullptr.
TEST_F(ConfigTreeTest, ARepeatedOutputIdReachesTheLaterOutput) {
  auto device = DeviceConfig::from_output_defs(catalog, {output_def("a", 1), output_def("a", 2)});
  ASSERT_NE(device.output_mut("a"), nullptr);
  EXPECT_EQ(device.output_mut("a")->leds_count, 2u);
  EXPECT_EQ(device.output_mut("missing"), nullptr);
}

// set_power_recursive(scope, true) switches off and false switches on. At device scope the
// device's own off flag is cleared and the state lands on the leaves: the segments of divided "a"
// and undivided "b" itself.
TEST_F(ConfigTreeTest, PowerLivesOnTheLeaves) {
  auto device = two_outputs();
  // Starting with the device switched off shows that the call clears the device level instead of
  // leaving it set.
  device.power.set_off(true);  // as left by an older layout
  ASSERT_TRUE(device.set_power_recursive(device_scope(), true));
  EXPECT_FALSE(device.power.off);
  // Revision 2 is one bump from set_off(true) above and one from clearing it again.
  EXPECT_EQ(device.power.revision, 2u);
  const auto& a = device.outputs[0];
  EXPECT_FALSE(a.power.off);
  // Revision 0 shows that the power of divided "a" was never touched; only its segments changed.
  EXPECT_EQ(a.power.revision, 0u);
  EXPECT_TRUE(a.segments[0].power.off);
  EXPECT_TRUE(a.segments[1].power.off);
  EXPECT_TRUE(device.outputs[1].power.off);

  // Switching a segment of an undivided output on still changes that segment.
  device.outputs[1].segments = {SegmentConfig{}};
  device.outputs[1].segments[0].id = "x";
  device.outputs[1].segments[0].power.set_off(true);
  // Switching on only the segment scope leaves output "b" off.
  ASSERT_TRUE(device.set_power_recursive(segment_scope("b", "x"), false));
  EXPECT_FALSE(device.outputs[1].segments[0].power.off);
  EXPECT_TRUE(device.outputs[1].power.off);

  // An output that is off while divided is forced on when its segments take the state.
  device.outputs[0].power.set_off(true);
  ASSERT_TRUE(device.set_power_recursive(output_scope("a"), false));
  EXPECT_FALSE(device.outputs[0].power.off);
  EXPECT_FALSE(device.outputs[0].segments[0].power.off);
}

// Lookup failures are reported by both recursive setters with the same messages. The output is
// looked up before the segment, so segment_scope("nope", "s1") reports the missing output.
TEST_F(ConfigTreeTest, UnknownIdsAreRefusedAndChangeNothing) {
  auto device = two_outputs();
  const DeviceConfig before = device;
  struct Case {
    CanonicalScope scope;
    const char* error;
  };
  const Case cases[] = {
      {output_scope("nope"), "Output 'nope' not found"},
      {segment_scope("nope", "s1"), "Output 'nope' not found"},
      {segment_scope("a", "nope"), "Segment 'nope' not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    const auto powered = device.set_power_recursive(c.scope, true);
    ASSERT_FALSE(powered);
    EXPECT_EQ(powered.error(), c.error);
    const auto flipped = device.toggle_layout_transform_recursive(c.scope, false);
    ASSERT_FALSE(flipped);
    EXPECT_EQ(flipped.error(), c.error);
  }
  // Comparing with the copy taken before the loop shows that none of the six failed calls changed
  // anything.
  EXPECT_EQ(device, before);
}

// toggle_layout_transform_recursive(scope, vertical) toggles one axis as far as the type allows.
// Single ignores both axes. Linear toggles only horizontal and clears a stale vertical flip, so a
// vertical toggle is a no-op. Matrix and Preset toggle the chosen axis. For example, Linear
// {false, true} with a horizontal toggle becomes {true, false}.
TEST_F(ConfigTreeTest, FlipsFollowTheItemsType) {
  struct Case {
    SegmentType type;
    bool vertical;
    LayoutTransform before;
    LayoutTransform after;
  };
  const Case cases[] = {
      {SegmentType::Single, false, {}, {}},
      {SegmentType::Single, true, {}, {}},
      {SegmentType::Linear, false, {false, true}, {true, false}},  // a stale vertical flip is cleared
      {SegmentType::Linear, false, {true, false}, {false, false}},
      {SegmentType::Linear, true, {true, false}, {true, false}},
      {SegmentType::Matrix, false, {false, true}, {true, true}},
      {SegmentType::Matrix, true, {false, true}, {false, false}},
      {SegmentType::Preset, true, {true, false}, {true, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << static_cast<int>(c.type) << (c.vertical ? " vertical" : " horizontal"));
    // The target output is non-editable so it stays undivided. The second output "p" checks that
    // toggling one output's scope leaves its sibling alone.
    auto device = DeviceConfig::from_output_defs(catalog, {output_def("o", 4, c.type, false), output_def("p", 4)});
    device.outputs[0].transform = c.before;
    ASSERT_TRUE(device.toggle_layout_transform_recursive(output_scope("o"), c.vertical));
    EXPECT_EQ(device.outputs[0].transform, c.after);
    EXPECT_EQ(device.outputs[1].transform, LayoutTransform{});
  }
}

// A device-wide horizontal toggle reaches the leaves. On divided "a" it lands on both segments and
// leaves a's own transform at the default, while undivided "b" is flipped itself. Toggling s2
// again flips only that segment back.
TEST_F(ConfigTreeTest, FlipsOfADividedOutputLiveOnItsSegments) {
  auto device = two_outputs();
  ASSERT_TRUE(device.toggle_layout_transform_recursive(device_scope(), false));
  EXPECT_EQ(device.outputs[0].transform, LayoutTransform{});
  EXPECT_EQ(device.outputs[0].segments[0].transform, (LayoutTransform{true, false}));
  EXPECT_EQ(device.outputs[0].segments[1].transform, (LayoutTransform{true, false}));
  EXPECT_EQ(device.outputs[1].transform, (LayoutTransform{true, false}));
  ASSERT_TRUE(device.toggle_layout_transform_recursive(segment_scope("a", "s2"), false));
  EXPECT_EQ(device.outputs[0].segments[1].transform, LayoutTransform{});
}

// normalize_nickname trims leading and trailing whitespace, including a tab and multi-byte Unicode
// spaces, but keeps inner spaces. It maps absent or blank input to nullopt and counts the
// 64-character limit in characters, so letters64, at 128 bytes, still passes.
TEST(Nickname, IsTrimmedAndLimitedTo64Characters) {
  const std::string letters64 = [] {
    std::string text;
    for (int i = 0; i < 64; ++i) text += "\xC3\xA9";  // é: 64 characters, 128 bytes
    return text;
  }();
  struct Case {
    const char* name;
    std::optional<std::string> input;
    std::expected<std::optional<std::string>, std::string> expected;
  };
  const Case cases[] = {
      {"absent", std::nullopt, std::nullopt},
      {"blank", "   ", std::nullopt},
      {"padded", " Desk ", "Desk"},
      {"unicode spaces",
       "\xE3\x80\x80"
       "Desk\t\xC2\xA0",
       "Desk"},
      {"inner spaces stay", " my desk ", "my desk"},
      {"64 characters", letters64, letters64},
      {"65 characters", letters64 + "x", std::unexpected(std::string("Nickname must be at most 64 characters"))},
      {"65 after trimming is still 65", " " + letters64 + "x ",
       std::unexpected(std::string("Nickname must be at most 64 characters"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(normalize_nickname(c.input), c.expected);
  }
}

// Each invalid layout is refused with its own message, and the output, including a pre-existing
// segment, is left exactly as it was. The map below has four -1 cells, which are not counted, so
// it holds 12 LEDs, as the mismatch messages show.
TEST_F(ConfigTreeTest, SegmentLayoutsAreValidatedInOrder) {
  const MatrixMap twelve_of_sixteen{4, 4, {0, 1, 2, 3, -1, 4, 5, 6, 7, -1, 8, 9, 10, 11, -1, -1}};
  const auto with_matrix = [&](interface::SegmentDefinition def) {
    def.matrix = twelve_of_sixteen;
    return def;
  };
  // OutputCapabilities fields, judging by the messages and the passing cases, are an editable
  // flag, the minimum and maximum total, and an optional allowed list.
  const interface::OutputCapabilities open { true, 0, 1000, std::nullopt };
  const interface::OutputCapabilities narrow { true, 70, 100, std::nullopt };
  const interface::OutputCapabilities listed {
    true, 0, 100, std::vector<std::uint64_t> { 30, 90 }
  };
  struct Case {
    const char* name;
    std::uint64_t output_leds;
    interface::OutputCapabilities caps;
    std::vector<interface::SegmentDefinition> defs;
    const char* error;
  };
  // With max + 61 the sum would wrap if it were computed in 64 bits. The expected message shows
  // the exact total 18446744073709551676, so the sum does not wrap and the layout is refused.
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  const Case cases[] = {
      {"matrix without map",
       16,
       open,
       {segment_def("m", 16, SegmentType::Matrix)},
       "Matrix segment requires matrix map"},
      {"preset without map",
       16,
       open,
       {segment_def("m", 16, SegmentType::Preset)},
       "Preset segment requires matrix map"},
      {"matrix count",
       16,
       open,
       {with_matrix(segment_def("m", 16, SegmentType::Matrix))},
       "Matrix leds_count mismatch: leds_count=16, map_has_leds=12"},
      {"preset count says Matrix",
       16,
       open,
       {with_matrix(segment_def("m", 16, SegmentType::Preset))},
       "Matrix leds_count mismatch: leds_count=16, map_has_leds=12"},
      {"single count", 2, open, {segment_def("s", 2, SegmentType::Single)}, "Single segment must have leds_count = 1"},
      {"single with map",
       1,
       open,
       {with_matrix(segment_def("s", 1, SegmentType::Single))},
       "Single segment cannot include matrix map"},
      {"linear with map", 12, open, {with_matrix(segment_def("l", 12))}, "Linear segment cannot include matrix map"},
      {"first bad definition wins",
       3,
       open,
       {with_matrix(segment_def("l", 1)), segment_def("s", 2, SegmentType::Single)},
       "Linear segment cannot include matrix map"},
      {"empty layout", 60, open, {}, "Segment total LED count 0 must equal output leds_count 60"},
      {"total",
       60,
       open,
       {segment_def("a", 30), segment_def("b", 20)},
       "Segment total LED count 50 must equal output leds_count 60"},
      {"total does not wrap",
       60,
       open,
       {segment_def("a", max), segment_def("b", 61)},
       "Segment total LED count 18446744073709551676 must equal output leds_count 60"},
      {"range", 60, narrow, {segment_def("a", 60)}, "Total LED count 60 is outside allowed range 70..=100"},
      {"allowed list", 60, listed, {segment_def("a", 60)}, "Total LED count 60 is not allowed (allowed: [30, 90])"},
      {"duplicate id", 60, open, {segment_def("a", 30), segment_def("a", 30)}, "Duplicate segment id 'a'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto device = DeviceConfig::from_output_defs(catalog, {output_def("o", c.output_leds)});
    OutputConfig& output = device.outputs[0];
    output.capabilities = c.caps;
    // A non-default segment (brightness 7) makes a partial replacement visible in the before/after
    // comparison.
    output.segments = {SegmentConfig{}};
    output.segments[0].brightness = 7;
    const OutputConfig before = output;
    const auto replaced = replace_segments_for_output(catalog, output, c.defs);
    ASSERT_FALSE(replaced);
    EXPECT_EQ(replaced.error(), c.error);
    EXPECT_EQ(output, before);
  }
}

// Layouts that pass validation. The Matrix case totals 12, counting only LED cells. An empty
// allowed list falls back to the min..max range (60..60, with 59 + 1). Outputs whose editable flag
// is false are accepted here, since replace_segments_for_output does not check it.
TEST_F(ConfigTreeTest, SegmentLayoutsThatPass) {
  const MatrixMap twelve_of_sixteen{4, 4, {0, 1, 2, 3, -1, 4, 5, 6, 7, -1, 8, 9, 10, 11, -1, -1}};
  auto matrix = segment_def("m", 12, SegmentType::Matrix);
  matrix.matrix = twelve_of_sixteen;
  struct Case {
    const char* name;
    std::uint64_t output_leds;
    interface::OutputCapabilities caps;
    std::vector<interface::SegmentDefinition> defs;
  };
  const Case cases[] = {
      {"matrix counts LED cells only", 12, {true, 0, 100, std::nullopt}, {matrix}},
      {"empty allowed list allows the range",
       60,
       {true, 60, 60, std::vector<std::uint64_t>{}},
       {segment_def("a", 59), segment_def("b", 1, SegmentType::Single)}},
      {"allowed total", 60, {true, 0, 100, std::vector<std::uint64_t>{30, 60}}, {segment_def("a", 60)}},
      {"editable is the caller's business", 5, {false, 0, 100, std::nullopt}, {segment_def("a", 5)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto device = DeviceConfig::from_output_defs(catalog, {output_def("o", c.output_leds)});
    device.outputs[0].capabilities = c.caps;
    EXPECT_TRUE(replace_segments_for_output(catalog, device.outputs[0], c.defs));
    EXPECT_EQ(device.outputs[0].segments.size(), c.defs.size());
  }
}

// Segments are matched by id. Kept s1 takes every layout field from its new definition (name,
// type, count, matrix, image, transform) but keeps its mode and brightness. New s3 starts with
// default values, s2 is removed, and the totals 19 + 40 + 1 match the 60 LEDs.
TEST_F(ConfigTreeTest, ANewLayoutKeepsTheValuesOfSegmentsThatKeepTheirId) {
  auto device = two_outputs();
  OutputConfig& a = device.outputs[0];
  a.segments[0].brightness = 40;
  const state::ModeConfig s1_mode = a.segments[0].mode;

  auto s1 = segment_def("s1", 40, SegmentType::Matrix);
  s1.name = "Renamed";
  // A 40x1 map filled with 0..39 makes all 40 cells LEDs, matching leds_count 40.
  s1.matrix = MatrixMap{40, 1, {}};
  for (std::int64_t i = 0; i < 40; ++i) s1.matrix->map.push_back(i);
  s1.transform = {true, true};
  s1.image_url = "img.png";
  auto s3 = segment_def("s3", 19);
  s3.transform = {true, true};
  ASSERT_TRUE(replace_segments_for_output(catalog, a, {s3, s1, segment_def("s4", 1, SegmentType::Single)}));

  ASSERT_EQ(a.segments.size(), 3u);
  EXPECT_EQ(a.segments[0].id, "s3");
  EXPECT_EQ(static_cast<const ScopeValues&>(a.segments[0]), ScopeValues{});
  // s3 is Linear, so its requested vertical flip is dropped.
  EXPECT_EQ(a.segments[0].transform, (LayoutTransform{true, false}));
  const SegmentConfig& kept = a.segments[1];
  EXPECT_EQ(kept.id, "s1");
  EXPECT_EQ(kept.name, "Renamed");
  EXPECT_EQ(kept.segment_type, SegmentType::Matrix);
  EXPECT_EQ(kept.leds_count, 40u);
  EXPECT_EQ(kept.matrix, s1.matrix);
  EXPECT_EQ(kept.image_url, "img.png");
  EXPECT_EQ(kept.transform, (LayoutTransform{true, true}));
  EXPECT_EQ(kept.mode, s1_mode);
  EXPECT_EQ(kept.brightness, 40);
  EXPECT_EQ(a.segment("s2"), nullptr);
}

// When the new layout keeps a single segment covering the whole output, that segment's values move
// up to the output: mode, power, brightness, screen and audio settings. The segment is left with
// default scope values.
TEST_F(ConfigTreeTest, TheOnlySegmentHandsItsOwnEffectToTheOutput) {
  auto device = two_outputs();
  OutputConfig& a = device.outputs[0];
  SegmentConfig& s1 = a.segments[0];
  s1.brightness = 40;
  s1.power.set_off(true);
  s1.screen_index = 2;
  s1.screen_region = {api::dto::ScreenRegion::Kind::Top, {}};
  s1.audio_device_index = 1;
  s1.audio_settings.amplitude = 50;
  const SegmentConfig s1_before = s1;

  ASSERT_TRUE(replace_segments_for_output(catalog, a, {segment_def("s1", 60)}));
  EXPECT_EQ(a.mode, s1_before.mode);
  EXPECT_EQ(a.power, s1_before.power);
  EXPECT_EQ(a.brightness, 40);
  EXPECT_EQ(a.screen_index, 2u);
  EXPECT_EQ(a.screen_region, s1_before.screen_region);
  EXPECT_EQ(a.audio_device_index, 1u);
  EXPECT_EQ(a.audio_settings, s1_before.audio_settings);
  // The segment is left with nothing of its own.
  EXPECT_EQ(static_cast<const ScopeValues&>(a.segments[0]), ScopeValues{});
}

// If the only segment's effect is no longer in the catalogue, the output keeps its own values. The
// segment's selection is cleared (unpaused, revision +1, params kept), and brightness, power and
// audio settings return to defaults (brightness 100), while screen_index and audio_device_index
// stay.
TEST_F(ConfigTreeTest, TheOnlySegmentWithoutAKnownEffectIsResetButKeepsItsSources) {
  auto device = two_outputs();
  OutputConfig& a = device.outputs[0];
  // Snapshot of the output's own values, taken before the layout change, to show they are not
  // replaced.
  const ScopeValues output_before = a;
  SegmentConfig& s1 = a.segments[0];
  catalog.remove("rainbow");
  s1.mode.paused = true;
  s1.brightness = 40;
  s1.power.set_off(true);
  s1.screen_index = 2;
  s1.audio_device_index = 1;
  s1.audio_settings.amplitude = 50;
  const std::uint64_t mode_revision = s1.mode.revision;

  ASSERT_TRUE(replace_segments_for_output(catalog, a, {segment_def("s1", 60)}));
  EXPECT_EQ(static_cast<const ScopeValues&>(a), output_before);
  const SegmentConfig& only = a.segments[0];
  EXPECT_FALSE(only.mode.selected_effect);
  EXPECT_FALSE(only.mode.paused);
  EXPECT_EQ(only.mode.revision, mode_revision + 1);
  EXPECT_TRUE(only.mode.params.contains("rainbow"));
  EXPECT_EQ(only.brightness, 100);
  EXPECT_EQ(only.power, state::PowerConfig{});
  EXPECT_EQ(only.audio_settings, processing::AudioProcessingSettings{});
  EXPECT_EQ(only.screen_index, 2u);
  EXPECT_EQ(only.audio_device_index, 1u);
}

}  // namespace
}  // namespace config
