/*
 * Tests the scope helpers that the resolvers build on. canonicalize_scope collapses a level that
 * has one child. scope_ref_for turns a scope into a ScopeRef. The const getters return a pointer
 * or optional into the addressed slot, or null for a missing scope. The _mut getters return an
 * expected-like result whose error names the missing id. force_children_inherit clears selections
 * below a scope. Each test starts from a fresh copy of the same two-output device, so edits never
 * leak between tests.
 */
#include <gtest/gtest.h>

#include "manager/scope/config.h"
#include "manager/config_support.h"
#include "kit/fake_effect_catalog.h"

namespace config {
namespace {

using interface::SegmentType;
using manager::dto::ScopeRef;
using namespace test_support;

class ConfigScopeTest : public ::testing::Test {
 protected:
  // Catalogue entries without params, so selections only need to succeed.
  ConfigScopeTest() { catalog.add("rainbow").add("solid"); }

  // "a": 60 LEDs divided into "s1" and "s2"; "b": 10 LEDs divided into its only segment "only".
  DeviceConfig device() {
    // Returns a new config on each call, so tests can compare before/after copies freely.
    auto device = DeviceConfig::from_output_defs(catalog, {output_def("a", 60), output_def("b", 10)});
    EXPECT_TRUE(
        replace_segments_for_output(catalog, device.outputs[0], {segment_def("s1", 30), segment_def("s2", 30)}));
    EXPECT_TRUE(replace_segments_for_output(catalog, device.outputs[1], {segment_def("only", 10)}));
    return device;
  }

  FakeEffectCatalog catalog;
};

TEST_F(ConfigScopeTest, Canonicalisation) {
  const auto two = device();
  const auto one = DeviceConfig::from_output_defs(catalog, {output_def("solo", 10)});
  const auto none = DeviceConfig::from_output_defs(catalog, {});
  struct Case {
    const char* name;
    const DeviceConfig& device;
    CanonicalScope requested;
    CanonicalScope expected;
  };
  // A lone output or lone segment is replaced by its parent's meaning. An id that does not match
  // passes through unchanged; it is not checked against the config.
  const Case cases[] = {
      {"one output stands for the device", one, device_scope(), output_scope("solo")},
      {"two outputs", two, device_scope(), device_scope()},
      {"no outputs", none, device_scope(), device_scope()},
      {"output passes unchecked", two, output_scope("nope"), output_scope("nope")},
      {"only segment stands for its output", two, segment_scope("b", "only"), output_scope("b")},
      {"only segment under another id", two, segment_scope("b", "other"), segment_scope("b", "other")},
      {"one of two segments", two, segment_scope("a", "s1"), segment_scope("a", "s1")},
      {"unknown output", two, segment_scope("nope", "only"), segment_scope("nope", "only")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(canonicalize_scope(c.device, c.requested), c.expected);
  }
}

TEST_F(ConfigScopeTest, ScopeRefs) {
  EXPECT_EQ(scope_ref_for("tty0", device_scope()), ScopeRef::device("tty0"));
  EXPECT_EQ(scope_ref_for("tty0", output_scope("a")), ScopeRef::output("tty0", "a"));
  EXPECT_EQ(scope_ref_for("tty0", segment_scope("a", "s1")), ScopeRef::segment("tty0", "a", "s1"));
}

// Values are set at three levels so each getter's result shows which slot it reached.
TEST_F(ConfigScopeTest, GettersReachTheAddressedSlot) {
  auto d = device();
  d.brightness = 10;
  d.outputs[0].brightness = 20;
  d.outputs[0].segments[1].brightness = 30;
  d.outputs[0].segments[1].screen_index = 4;
  EXPECT_EQ(brightness_for_scope(d, device_scope()), 10);
  EXPECT_EQ(brightness_for_scope(d, output_scope("a")), 20);
  EXPECT_EQ(brightness_for_scope(d, segment_scope("a", "s2")), 30);
  EXPECT_EQ(mode_for_scope(d, segment_scope("a", "s2")), &d.outputs[0].segments[1].mode);
  EXPECT_EQ(power_for_scope(d, output_scope("b")), &d.outputs[1].power);
  EXPECT_EQ(screen_region_for_scope(d, device_scope()), &d.screen_region);
  EXPECT_EQ(audio_settings_for_scope(d, output_scope("a")), &d.outputs[0].audio_settings);

  // A found scope without an index differs from a missing scope.
  ASSERT_NE(screen_index_for_scope(d, output_scope("a")), nullptr);
  EXPECT_FALSE(*screen_index_for_scope(d, output_scope("a")));
  EXPECT_EQ(*screen_index_for_scope(d, segment_scope("a", "s2")), 4u);
  ASSERT_NE(audio_device_index_for_scope(d, device_scope()), nullptr);
  EXPECT_FALSE(*audio_device_index_for_scope(d, device_scope()));

  for (const auto& missing : {output_scope("nope"), segment_scope("nope", "s1"), segment_scope("a", "nope")}) {
    SCOPED_TRACE(missing.output_id() + "/" + missing.segment_id());
    EXPECT_EQ(mode_for_scope(d, missing), nullptr);
    EXPECT_EQ(power_for_scope(d, missing), nullptr);
    EXPECT_EQ(brightness_for_scope(d, missing), std::nullopt);
    EXPECT_EQ(screen_index_for_scope(d, missing), nullptr);
    EXPECT_EQ(screen_region_for_scope(d, missing), nullptr);
    EXPECT_EQ(audio_settings_for_scope(d, missing), nullptr);
    EXPECT_EQ(audio_device_index_for_scope(d, missing), nullptr);
  }
}

TEST_F(ConfigScopeTest, MutableGettersNameWhatIsMissing) {
  auto d = device();
  const DeviceConfig before = d;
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
    const std::string errors[] = {
        mode_for_scope_mut(d, c.scope).error(),           brightness_for_scope_mut(d, c.scope).error(),
        screen_index_for_scope_mut(d, c.scope).error(),   screen_region_for_scope_mut(d, c.scope).error(),
        audio_settings_for_scope_mut(d, c.scope).error(), audio_device_index_for_scope_mut(d, c.scope).error(),
    };
    for (const auto& error : errors) EXPECT_EQ(error, c.error);
  }
  // Failed lookups must leave the config unchanged.
  EXPECT_EQ(d, before);

  **brightness_for_scope_mut(d, segment_scope("a", "s1")) = 55;
  EXPECT_EQ(d.outputs[0].segments[0].brightness, 55);
  **screen_index_for_scope_mut(d, device_scope()) = 3;
  EXPECT_EQ(d.screen_index, 3u);
}

TEST_F(ConfigScopeTest, ARepeatedSegmentIdReachesTheFirstSegment) {
  auto d = device();
  // Two segments of output a now share id "s1".
  d.outputs[0].segments[1].id = "s1";
  **brightness_for_scope_mut(d, segment_scope("a", "s1")) = 12;
  EXPECT_EQ(d.outputs[0].segments[0].brightness, 12);
  // The second duplicate keeps its default brightness of 100.
  EXPECT_EQ(d.outputs[0].segments[1].brightness, 100);
}

TEST_F(ConfigScopeTest, ForcingChildrenToInherit) {
  const auto t = state::Clock::now();
  auto select_everywhere = [&](DeviceConfig& d) {
    EXPECT_TRUE(d.mode.set_effect(catalog, "solid", t));
    for (auto& output : d.outputs) {
      EXPECT_TRUE(output.mode.set_effect(catalog, "rainbow", t));
      for (auto& segment : output.segments) {
        EXPECT_TRUE(segment.mode.set_effect(catalog, "rainbow", t));
        segment.mode.paused = true;
      }
    }
  };

  auto d = device();
  select_everywhere(d);
  // Forcing output a affects only a's segments; output b's segment keeps its selection.
  force_children_inherit(d, output_scope("a"));
  EXPECT_TRUE(d.outputs[0].mode.selected_effect);
  for (const auto& segment : d.outputs[0].segments) {
    EXPECT_FALSE(segment.mode.selected_effect);
    EXPECT_FALSE(segment.mode.paused);
    // The cleared segment ends at revision 2 after one set_effect and the force, and it keeps its
    // params for a later selection.
    EXPECT_EQ(segment.mode.revision, 2u);
    EXPECT_TRUE(segment.mode.params.contains("rainbow"));  // kept for a later selection
  }
  EXPECT_TRUE(d.outputs[1].segments[0].mode.selected_effect);

  force_children_inherit(d, device_scope());
  EXPECT_TRUE(d.mode.selected_effect);
  for (const auto& output : d.outputs) {
    EXPECT_FALSE(output.mode.selected_effect);
    for (const auto& segment : output.segments) EXPECT_FALSE(segment.mode.selected_effect);
  }
  // A child without a selection keeps its revision but is unpaused.
  d.outputs[0].segments[0].mode.paused = true;
  // A second force on children that already have no selection still unpauses them, without
  // changing their revision.
  force_children_inherit(d, device_scope());
  EXPECT_EQ(d.outputs[0].segments[0].mode.revision, 2u);
  EXPECT_FALSE(d.outputs[0].segments[0].mode.paused);

  const DeviceConfig before = d;
  // A missing scope and a segment, which has no children, both leave the config equal to the
  // earlier copy.
  force_children_inherit(d, output_scope("nope"));
  force_children_inherit(d, segment_scope("a", "s1"));
  EXPECT_EQ(d, before);
}

}  // namespace
}  // namespace config
