/*
 * Tests how the resolvers walk up from a requested scope (device, output or segment) to the
 * nearest scope whose selection counts, and which scope supplies each inherited value: effect,
 * brightness, screen index, screen region, audio device and audio settings. The fixture builds one
 * device. Output "a" is split into segments s1 and s2, output "b" is left unsplit, and device
 * brightness is 80. Each test edits that shared config before calling the resolvers. render()
 * wraps resolve_effect_for_rendering, which adds reserved "__" parameters and a revision; later
 * tests pin down when that revision must change so a renderer notices a new instruction.
 */
#include <gtest/gtest.h>

#include <functional>

#include "manager/scope/config.h"
#include "manager/config_support.h"
#include "kit/fake_effect_catalog.h"
#include "record/record.h"

namespace config {
namespace {

using api::dto::ScreenRegion;
using manager::dto::ScopeRef;
using nlohmann::json;
using namespace test_support;

// Port passed to every resolver; each expected ScopeRef is built with this same port, so
// mismatches show up as unequal refs.
constexpr std::string_view PORT = "tty0";

class ConfigResolveTest : public ::testing::Test {
 protected:
  ConfigResolveTest() {
    // Catalogue entries carry default params that resolved effects start from; "gone" exists only
    // so a test can select it and then remove it from the catalogue.
    catalog.add("rainbow", {{"speed", 5}}).add("solid", {{"color", "#ffffff"}}).add("gone");
    device = DeviceConfig::from_output_defs(catalog, {output_def("a", 60), output_def("b", 10)});
    // Only output "a" gets explicit segments; "b" keeps whatever from_output_defs gives it, so
    // tests address "b" as an output scope.
    EXPECT_TRUE(
        replace_segments_for_output(catalog, device.outputs[0], {segment_def("s1", 30), segment_def("s2", 30)}));
    device.brightness = 80;
  }

  OutputConfig& a() { return device.outputs[0]; }
  OutputConfig& b() { return device.outputs[1]; }
  // Reference into the segments vector; it stays valid only while no test reshapes a's segments.
  SegmentConfig& s1() { return device.outputs[0].segments[0]; }

  std::optional<ResolvedEffect> render(const CanonicalScope& scope) const {
    return resolve_effect_for_rendering(catalog, device, PORT, scope);
  }
  // Fails the test when nothing renders but still returns 0, so a loop of revision checks can
  // carry on and report every case.
  std::uint64_t render_revision(const CanonicalScope& scope) const {
    const auto rendered = render(scope);
    EXPECT_TRUE(rendered);
    return rendered ? rendered->revision : 0;
  }

  FakeEffectCatalog catalog;
  DeviceConfig device;
  // Taken once so that tests can compare selected_at values exactly.
  state::Instant t0 = state::Clock::now();
};

// One scope per level, plus a second output, so a loop covers device, output and segment lookups.
const CanonicalScope ALL_SCOPES[] = {device_scope(), output_scope("a"), segment_scope("a", "s1"), output_scope("b")};

// s1 is switched off before any effect is selected anywhere.
TEST_F(ConfigResolveTest, WithoutAnySelectionNothingRendersButWhatIsOff) {
  s1().power.set_off(true);
  for (const auto& scope : ALL_SCOPES) {
    SCOPED_TRACE(scope.output_id() + "/" + scope.segment_id());
    // With no selection on the walk, no scope resolves an effect.
    EXPECT_FALSE(resolve_effect_for_scope(catalog, device, PORT, scope));
    const auto rendered = render(scope);
    // s1 is the only scope whose own power is off, so it alone renders turn_off even though no
    // effect is selected.
    if (scope == segment_scope("a", "s1")) {
      ASSERT_TRUE(rendered);
      EXPECT_EQ(rendered->effect_id, "turn_off");
    } else {
      EXPECT_FALSE(rendered);
    }
    // Brightness still resolves to the device's 80 at every scope, even though nothing is
    // selected.
    const auto brightness = resolve_brightness_for_scope(catalog, device, PORT, scope);
    ASSERT_TRUE(brightness);
    EXPECT_EQ(brightness->brightness, 80);
    EXPECT_EQ(brightness->effective_from, ScopeRef::device(std::string(PORT)));
  }
}

TEST_F(ConfigResolveTest, TheNearestSelectionDecides) {
  ASSERT_TRUE(device.mode.set_effect(catalog, "solid", t0));
  // Output a selects one second later than the device, so selected_at shows which level won.
  ASSERT_TRUE(a().mode.set_effect(catalog, "rainbow", t0 + std::chrono::seconds(1)));
  ASSERT_TRUE(a().mode.merge_params(catalog, "rainbow", {{"speed", 9}}));
  a().mode.paused = true;

  // s1 has no selection of its own, so the walk stops at output a rather than reaching the device.
  const auto from_output = resolve_effect_for_scope(catalog, device, PORT, segment_scope("a", "s1"));
  ASSERT_TRUE(from_output);
  EXPECT_EQ(from_output->effect_id, "rainbow");
  EXPECT_EQ(from_output->effective_from, ScopeRef::output(std::string(PORT), "a"));
  EXPECT_EQ(from_output->selected_at, t0 + std::chrono::seconds(1));
  EXPECT_EQ(from_output->params, (json{{"speed", 9}}));
  // The test expects revision 2 after the set_effect and merge_params calls on a's fresh mode.
  EXPECT_EQ(from_output->revision, 2u);
  EXPECT_TRUE(from_output->paused);

  // Output b has no selection, so the device's solid effect applies, with the catalogue's default
  // params.
  const auto from_device = resolve_effect_for_scope(catalog, device, PORT, output_scope("b"));
  ASSERT_TRUE(from_device);
  EXPECT_EQ(from_device->effect_id, "solid");
  EXPECT_EQ(from_device->effective_from, ScopeRef::device(std::string(PORT)));
  EXPECT_EQ(from_device->params, (json{{"color", "#ffffff"}}));
}

TEST_F(ConfigResolveTest, ASelectionThatLeftTheCatalogueStopsTheWalkButNotTheValues) {
  ASSERT_TRUE(device.mode.set_effect(catalog, "solid", t0));
  device.screen_index = 2;
  // b stores its own selection, brightness and screen index; removing "gone" afterwards makes that
  // selection invalid.
  ASSERT_TRUE(b().mode.set_effect(catalog, "gone", t0));
  b().brightness = 40;
  b().screen_index = 5;
  catalog.remove("gone");

  // The invalid selection on b ends the effect walk; it does not fall through to the device's
  // solid.
  EXPECT_FALSE(resolve_effect_for_scope(catalog, device, PORT, output_scope("b")));
  EXPECT_FALSE(render(output_scope("b")));
  const auto brightness = resolve_brightness_for_scope(catalog, device, PORT, output_scope("b"));
  ASSERT_TRUE(brightness);
  // b's own 40 and screen index 5 are ignored: since b's selection no longer counts, the values
  // come from the device (80 and 2).
  EXPECT_EQ(brightness->brightness, 80);
  EXPECT_EQ(brightness->effective_from, ScopeRef::device(std::string(PORT)));
  const auto index = resolve_screen_index_for_scope(catalog, device, PORT, output_scope("b"));
  EXPECT_EQ(index.value, 2u);
  EXPECT_EQ(index.effective_from, ScopeRef::device(std::string(PORT)));
}

TEST_F(ConfigResolveTest, BrightnessFollowsTheParentOnceTheChildInherits) {
  ASSERT_TRUE(device.mode.set_effect(catalog, "solid", t0));
  // b has a valid selection, so its brightness 40 counts.
  ASSERT_TRUE(b().mode.set_effect(catalog, "rainbow", t0));
  b().brightness = 40;
  auto brightness = resolve_brightness_for_scope(catalog, device, PORT, output_scope("b"));
  EXPECT_EQ(brightness->brightness, 40);
  EXPECT_EQ(brightness->effective_from, ScopeRef::output(std::string(PORT), "b"));

  // After the device forces its children to inherit, b has no selection. Brightness then comes
  // from the device, but b's stored 40 stays untouched.
  force_children_inherit(device, device_scope());
  brightness = resolve_brightness_for_scope(catalog, device, PORT, output_scope("b"));
  EXPECT_EQ(brightness->brightness, 80);
  EXPECT_EQ(brightness->effective_from, ScopeRef::device(std::string(PORT)));
  EXPECT_EQ(b().brightness, 40);
}

TEST_F(ConfigResolveTest, ValuesComeFromTheNearestScopeThatCounts) {
  ASSERT_TRUE(a().mode.set_effect(catalog, "rainbow", t0));
  const ScopeRef from_device = ScopeRef::device(std::string(PORT));
  const ScopeRef from_a = ScopeRef::output(std::string(PORT), "a");
  const ScopeRef from_s1 = ScopeRef::segment(std::string(PORT), "a", "s1");
  device.screen_index = 2;
  device.screen_region = {ScreenRegion::Kind::Top, {}};
  // The device supplies screen index 2, a top region and audio device 3 as the fallbacks that
  // every case below can inherit.
  device.audio_device_index = 3;
  // The segment stores values of its own but has no effect of its own: it follows the output.
  s1().brightness = 10;
  s1().screen_index = 9;
  s1().screen_region = ScreenRegion::custom_rect(1, 2, 3, 4);
  s1().audio_device_index = 9;
  s1().audio_settings.decay = 1;

  struct Case {
    const char* name;
    std::function<void()> change;
    std::uint8_t brightness;
    ScopeRef brightness_from;
    std::uint64_t screen;
    std::optional<ScopeRef> screen_from;
    ScreenRegion region;
    std::optional<ScopeRef> region_from;
    std::uint64_t audio;
    std::optional<ScopeRef> audio_from;
  };
  const ScreenRegion top{ScreenRegion::Kind::Top, {}};
  const ScreenRegion left{ScreenRegion::Kind::Left, {}};
  // Cases run in order and each change() stacks on the earlier ones without being undone, so every
  // row's expectations assume all the rows above it.
  const Case cases[] = {
      {"output counts but sets only brightness", [] {}, 100, from_a, 2, from_device, top, from_device, 3, from_device},
      {"output sets its own sources",
       [&] {
         a().screen_index = 0;
         a().screen_region = left;
         a().audio_device_index = 1;
       },
       100, from_a, 0, from_a, left, from_a, 1, from_a},
      {"segment selects an effect", [&] { ASSERT_TRUE(s1().mode.set_effect(catalog, "solid", t0)); }, 10, from_s1, 9,
       from_s1, ScreenRegion::custom_rect(1, 2, 3, 4), from_s1, 9, from_s1},
      {"segment region full stands for the output's", [&] { s1().screen_region = {}; }, 10, from_s1, 9, from_s1, left,
       from_a, 9, from_s1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Applied before resolving, so each row sees the state left by all earlier rows.
    c.change();
    const auto scope = segment_scope("a", "s1");
    const auto brightness = resolve_brightness_for_scope(catalog, device, PORT, scope);
    EXPECT_EQ(brightness->brightness, c.brightness);
    EXPECT_EQ(brightness->effective_from, c.brightness_from);
    const auto screen = resolve_screen_index_for_scope(catalog, device, PORT, scope);
    EXPECT_EQ(screen.value, c.screen);
    EXPECT_EQ(screen.effective_from, c.screen_from);
    const auto region = resolve_screen_region_for_scope(catalog, device, PORT, scope);
    EXPECT_EQ(region.value, c.region);
    EXPECT_EQ(region.effective_from, c.region_from);
    const auto audio = resolve_audio_device_index_for_scope(catalog, device, PORT, scope);
    EXPECT_EQ(audio.value, c.audio);
    EXPECT_EQ(audio.effective_from, c.audio_from);
  }
}

TEST_F(ConfigResolveTest, UnsetSourcesResolveToZeroWithoutASource) {
  // Nobody sets a screen index or an audio device index here.
  ASSERT_TRUE(b().mode.set_effect(catalog, "rainbow", t0));
  const auto index = resolve_screen_index_for_scope(catalog, device, PORT, output_scope("b"));
  EXPECT_EQ(index.value, 0u);
  // With no scope storing an index, the value is 0 and no source is reported.
  EXPECT_FALSE(index.effective_from);
  const auto audio = resolve_audio_device_index_for_scope(catalog, device, PORT, output_scope("b"));
  EXPECT_EQ(audio.value, 0u);
  EXPECT_FALSE(audio.effective_from);
  const auto region = resolve_screen_region_for_scope(catalog, device, PORT, output_scope("b"));
  EXPECT_EQ(region.value, ScreenRegion{});
  // Unlike the indices, the region reports the device as its source even when it holds the default
  // value.
  EXPECT_EQ(region.effective_from, ScopeRef::device(std::string(PORT)));
  // The reserved screen index parameter is still present, as 0, when no scope sets it.
  EXPECT_EQ(render(output_scope("b"))->params.at("__screen_index"), 0);
}

TEST_F(ConfigResolveTest, AudioSettingsAreNormalisedAndInherited) {
  // Out-of-range amplitude 5000 is expected to resolve as 1000.
  device.audio_settings.amplitude = 5000;
  ASSERT_TRUE(b().mode.set_effect(catalog, "rainbow", t0));
  // Neither a nor the device selects an effect here, yet the audio settings still resolve from the
  // device.
  const auto from_device = resolve_audio_settings_for_scope(catalog, device, PORT, output_scope("a"));
  EXPECT_EQ(from_device.value.amplitude, 1000);
  EXPECT_EQ(from_device.effective_from, ScopeRef::device(std::string(PORT)));
  b().audio_settings.decay = 10;
  const auto from_b = resolve_audio_settings_for_scope(catalog, device, PORT, output_scope("b"));
  EXPECT_EQ(from_b.value.decay, 10);
  // b's own settings replace the device's as a whole: amplitude is b's 100, not the device's
  // clamped value.
  EXPECT_EQ(from_b.value.amplitude, 100);
  EXPECT_EQ(from_b.effective_from, ScopeRef::output(std::string(PORT), "b"));
}

TEST_F(ConfigResolveTest, LockedAudioSettingsAreTheDefaultsEverywhere) {
  ASSERT_TRUE(device.mode.set_effect(catalog, "solid", t0));
  device.audio_settings.amplitude = 5;
  b().audio_settings.amplitude = 7;
  // While this LockedAudio exists, every scope, even a missing one, resolves to default settings
  // with no source.
  const LockedAudio locked;
  const auto defaults = record::to_value(processing::AudioProcessingSettings{});
  for (const auto& scope : {device_scope(), output_scope("b"), output_scope("nope")}) {
    const auto resolved = resolve_audio_settings_for_scope(catalog, device, PORT, scope);
    EXPECT_EQ(resolved.value, processing::AudioProcessingSettings{});
    EXPECT_FALSE(resolved.effective_from);
  }
  // The rendered effect carries the default settings too, serialised through record::to_value.
  EXPECT_EQ(render(output_scope("b"))->params.at("__audio_settings"), defaults);
}

TEST_F(ConfigResolveTest, RenderingAddsTheReservedParameters) {
  ASSERT_TRUE(device.mode.set_effect(catalog, "solid", t0));
  // A stored param with a reserved name is overwritten by the resolved value (1), not passed
  // through as 99.
  ASSERT_TRUE(device.mode.merge_params(catalog, "solid", {{"__screen_index", 99}}));
  device.screen_index = 1;
  device.screen_region = {ScreenRegion::Kind::Top, {}};
  device.audio_device_index = 2;
  device.audio_settings.decay = 50;
  const auto rendered = render(output_scope("b"));
  ASSERT_TRUE(rendered);
  EXPECT_EQ(rendered->effect_id, "solid");
  // Rendered params are the effect's params plus the four reserved keys; the top region serialises
  // as an object holding only its kind.
  EXPECT_EQ(rendered->params, (json{{"color", "#ffffff"},
                                    {"__screen_index", 1},
                                    {"__screen_region", {{"kind", "top"}}},
                                    {"__audio_device_index", 2},
                                    {"__audio_settings", record::to_value(device.audio_settings)}}));
  EXPECT_EQ(rendered->params.at("__audio_settings").at("decay"), 50.0);
  EXPECT_EQ(rendered->effective_from, ScopeRef::device(std::string(PORT)));
  EXPECT_EQ(rendered->selected_at, t0);
}

TEST_F(ConfigResolveTest, AKnownRevisionLeavesTheParamsToTheCaller) {
  ASSERT_TRUE(device.mode.set_effect(catalog, "solid", t0));
  // The loop covers both an ordinary effect and a turn_off target.
  s1().power.set_off(true);  // a turn_off target has params too
  for (const auto& scope : {output_scope("b"), segment_scope("a", "s1")}) {
    SCOPED_TRACE(scope.output_id() + "/" + scope.segment_id());
    const auto full = render(scope);
    ASSERT_TRUE(full);
    ASSERT_TRUE(full->params.is_object());

    // Passing the current revision returns the same identity and source but leaves params null, so
    // the caller keeps the params it already holds.
    const auto known = resolve_effect_for_rendering(catalog, device, PORT, scope, full->revision);
    ASSERT_TRUE(known);
    EXPECT_EQ(known->revision, full->revision);
    EXPECT_EQ(known->effect_id, full->effect_id);
    EXPECT_EQ(known->effective_from, full->effective_from);
    EXPECT_TRUE(known->params.is_null());

    // Any other revision counts as stale, and the full params come back.
    const auto stale = resolve_effect_for_rendering(catalog, device, PORT, scope, full->revision + 1);
    ASSERT_TRUE(stale);
    EXPECT_EQ(stale->params, full->params);
  }

  // A change of params is a new revision, so a caller holding the old one gets the new params.
  const auto before = render(output_scope("b"));
  ASSERT_TRUE(device.mode.merge_params(catalog, "solid", {{"color", "#000000"}}));
  // The caller's old revision no longer matches, so the new params are returned.
  const auto after = resolve_effect_for_rendering(catalog, device, PORT, output_scope("b"), before->revision);
  ASSERT_TRUE(after);
  EXPECT_NE(after->revision, before->revision);
  EXPECT_EQ(after->params.at("color"), "#000000");
}

TEST_F(ConfigResolveTest, AnOffTargetRendersTurnOff) {
  ASSERT_TRUE(device.mode.set_effect(catalog, "solid", t0));
  // Power is switched off on the segment alone through the recursive setter.
  ASSERT_TRUE(device.set_power_recursive(segment_scope("a", "s1"), true));
  const auto rendered = render(segment_scope("a", "s1"));
  ASSERT_TRUE(rendered);
  EXPECT_EQ(rendered->effect_id, "turn_off");
  EXPECT_EQ(rendered->effective_from, ScopeRef::segment(std::string(PORT), "a", "s1"));
  // For turn_off, selected_at is the moment the power went off, not the device's selection time.
  EXPECT_EQ(rendered->selected_at, *s1().power.off_since);
  EXPECT_FALSE(rendered->paused);
  std::vector<std::string> keys;
  // Only the four reserved keys remain; they come out in sorted order because nlohmann::json
  // objects keep their keys sorted.
  for (const auto& [key, value] : rendered->params.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"__audio_device_index", "__audio_settings", "__screen_index",
                                            "__screen_region"}));

  // Only the target's own power counts: the output above is on, and a sibling still renders.
  EXPECT_EQ(render(segment_scope("a", "s2"))->effect_id, "solid");
  // The device's own power does not turn off output b, which still shows solid.
  device.power.set_off(true);
  EXPECT_EQ(render(output_scope("b"))->effect_id, "solid");

  const std::uint64_t first = rendered->revision;
  // Toggling off, then on, then off must yield a fresh revision, so a renderer cannot mistake the
  // new off state for the old one.
  ASSERT_TRUE(device.set_power_recursive(segment_scope("a", "s1"), false));
  ASSERT_TRUE(device.set_power_recursive(segment_scope("a", "s1"), true));
  EXPECT_NE(render_revision(segment_scope("a", "s1")), first);
}

TEST_F(ConfigResolveTest, TheChangeNumberFollowsTheSourcesThatChangeTheInstruction) {
  ASSERT_TRUE(device.mode.set_effect(catalog, "solid", t0));
  const auto before_a = render_revision(output_scope("b"));
  // Resolving twice without changes gives the same revision.
  EXPECT_EQ(render_revision(output_scope("b")), before_a);  // stable while nothing changes

  // Setting index 0 explicitly equals leaving it unset, so the revision does not move.
  device.screen_index = 0;  // absent and 0 are the same instruction
  EXPECT_EQ(render_revision(output_scope("b")), before_a);

  device.screen_region = {ScreenRegion::Kind::Top, {}};
  const auto after_region = render_revision(output_scope("b"));
  EXPECT_NE(after_region, before_a);

  // Like the earlier table, each change stacks on the previous ones; each row must move the
  // revision away from the one before.
  struct Case {
    const char* name;
    std::function<void()> change;
  };
  const Case cases[] = {
      {"custom region", [&] { device.screen_region = ScreenRegion::custom_rect(0, 0, 10, 10); }},
      {"other custom region", [&] { device.screen_region = ScreenRegion::custom_rect(0, 0, 10, 11); }},
      {"screen index", [&] { device.screen_index = 1; }},
      {"audio device", [&] { device.audio_device_index = 1; }},
      {"audio settings", [&] { device.audio_settings.decay = 20; }},
      {"params",
       [&] {
         ASSERT_TRUE(device.mode.merge_params(catalog, "solid", {{"color", "#000000"}}));
       }},
      {"pause",
       [&] {
         device.mode.paused = true;
         // The test bumps the mode revision alongside paused itself.
         device.mode.bump_revision();
       }},
  };
  std::uint64_t previous = after_region;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    const auto now = render_revision(output_scope("b"));
    EXPECT_NE(now, previous);
    previous = now;
  }
}

TEST_F(ConfigResolveTest, ASelectionOnTheTargetWithAnEqualRevisionStillSwitches) {
  // The device shows "solid"; then "rainbow" is selected on the output at the same revision and
  // instant. The renderer must see a new instruction.
  ASSERT_TRUE(device.mode.set_effect(catalog, "solid", t0));
  const auto showing_device = render(output_scope("b"));
  ASSERT_TRUE(b().mode.set_effect(catalog, "rainbow", t0));
  b().mode.params["rainbow"] = {{"color", "#ffffff"}};
  const auto showing_output = render(output_scope("b"));
  // Same instant on both levels, so only the scope and the effect differ.
  ASSERT_EQ(showing_device->selected_at, showing_output->selected_at);
  // The rendered revision differs even though the selection times match, so it cannot be just the
  // mode's revision.
  EXPECT_NE(showing_device->revision, showing_output->revision);

  // Same effect, same revision, but from another scope.
  ASSERT_TRUE(b().mode.set_effect(catalog, "solid", t0));
  // The output's revision, effect and params are made equal to the device's; only the scope that
  // supplies them differs.
  b().mode.revision = device.mode.revision;
  b().mode.params["solid"] = device.mode.params["solid"];
  EXPECT_NE(render(output_scope("b"))->revision, showing_device->revision);
}

TEST_F(ConfigResolveTest, TurnOffAgainstAnEffectWithEqualRevisionsStillSwitches) {
  ASSERT_TRUE(b().mode.set_effect(catalog, "solid", t0));
  b().mode.params["solid"] = json::object();
  const auto on = render(output_scope("b"));
  b().power.off = true;
  b().power.off_since = t0;
  // Power and mode share a revision and a timestamp, so only the effect id (turn_off against
  // solid) separates the two results.
  b().power.revision = b().mode.revision;
  const auto off = render(output_scope("b"));
  ASSERT_EQ(off->effect_id, "turn_off");
  ASSERT_EQ(on->selected_at, off->selected_at);
  EXPECT_NE(on->revision, off->revision);
}

TEST_F(ConfigResolveTest, AReplacedSelectionWithAnEqualRevisionStillSwitches) {
  // A one-segment layout hands the segment's whole selection to the output, revision included.
  ASSERT_TRUE(b().mode.set_effect(catalog, "rainbow", t0));
  const auto before = render(output_scope("b"));
  state::ModeConfig handed_up;
  ASSERT_TRUE(handed_up.set_effect(catalog, "rainbow", t0 + std::chrono::seconds(5)));
  ASSERT_TRUE(handed_up.merge_params(catalog, "rainbow", {{"speed", 1}}));
  // The handed-up mode keeps b's revision but differs in time and params; the rendered revision
  // must still change.
  handed_up.revision = b().mode.revision;
  b().mode = handed_up;
  EXPECT_NE(render(output_scope("b"))->revision, before->revision);
}

TEST_F(ConfigResolveTest, AMissingScopeResolvesToDefaults) {
  ASSERT_TRUE(device.mode.set_effect(catalog, "solid", t0));
  device.screen_index = 3;
  // A missing output, a missing segment under a known output, and a known segment id under a
  // missing output.
  for (const auto& scope : {output_scope("nope"), segment_scope("a", "nope"), segment_scope("nope", "s1")}) {
    SCOPED_TRACE(scope.output_id() + "/" + scope.segment_id());
    EXPECT_FALSE(resolve_effect_for_scope(catalog, device, PORT, scope));
    EXPECT_FALSE(render(scope));
    // Unlike a found scope, a missing one yields no brightness at all.
    EXPECT_FALSE(resolve_brightness_for_scope(catalog, device, PORT, scope));
    const auto index = resolve_screen_index_for_scope(catalog, device, PORT, scope);
    EXPECT_EQ(index.value, 0u);
    EXPECT_FALSE(index.effective_from);
    const auto region = resolve_screen_region_for_scope(catalog, device, PORT, scope);
    EXPECT_EQ(region.value, ScreenRegion{});
    EXPECT_FALSE(region.effective_from);
    const auto audio = resolve_audio_device_index_for_scope(catalog, device, PORT, scope);
    EXPECT_EQ(audio.value, 0u);
    EXPECT_FALSE(audio.effective_from);
    const auto settings = resolve_audio_settings_for_scope(catalog, device, PORT, scope);
    EXPECT_EQ(settings.value, processing::AudioProcessingSettings{});
    EXPECT_FALSE(settings.effective_from);
  }
}

// catalog.questions counts catalogue lookups; it is reset before each render so only that render's
// lookups are counted.
TEST_F(ConfigResolveTest, RenderingAsksTheCatalogueOncePerLevelWithASelection) {
  ASSERT_TRUE(device.mode.set_effect(catalog, "solid", t0));
  ASSERT_TRUE(a().mode.set_effect(catalog, "rainbow", t0));
  ASSERT_TRUE(s1().mode.set_effect(catalog, "rainbow", t0));
  catalog.questions = 0;
  ASSERT_TRUE(render(segment_scope("a", "s1")));
  // Device, a and s1 all select effects, so at most one lookup per level: 3.
  EXPECT_LE(catalog.questions, 3);
  catalog.questions = 0;
  ASSERT_TRUE(render(segment_scope("a", "s2")));  // no selection of its own: output and device
  EXPECT_LE(catalog.questions, 2);
}

}  // namespace
}  // namespace config
