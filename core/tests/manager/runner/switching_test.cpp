/*
 * Checks the switching helpers that decide which targets an effect change reaches and how the
 * caller waits for the render thread to confirm it. scope_targets_for_switch lists the targets
 * under a device, output or segment scope; all_target_effects snapshots effect and revision for
 * each rendered target; expected_switch_events compares a before and an after snapshot over those
 * targets, and mark_transition_skip_targets records the targets whose request changed.
 * take_switch_receiver hands out a device's report channel once, and wait_for_expected_switches
 * reads SwitchReady and SwitchFailed reports from it until every expected target is confirmed, one
 * fails, the sender goes or time runs out. A fake catalogue holding two effects backs every
 * configuration.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "kit/fake_effect_catalog.h"
#include "manager/config_support.h"
#include "manager/runner/switching.h"

namespace {

namespace switching = manager::runner::switching;
using manager::SwitchFailed;
using manager::SwitchReady;
using manager::SwitchTarget;
using switching::ExpectedSwitch;
using switching::ExpectedSwitchMap;
using switching::TargetEffect;
using switching::TargetEffectMap;
using test_support::device_scope;
using test_support::output_scope;
using test_support::output_def;
using test_support::segment_def;
using test_support::segment_scope;

// Builds a bare segment config; the kind defaults to linear.
config::SegmentConfig segment(std::string id, std::uint64_t leds,
                              interface::SegmentType type = interface::SegmentType::Linear) {
  config::SegmentConfig s;
  s.id = std::move(id);
  s.segment_type = type;
  s.leds_count = leds;
  return s;
}

class SwitchingTest : public ::testing::Test {
 protected:
  // Both effect names are registered so that set_effect can resolve either one in the tests below.
  SwitchingTest() { catalog.add("Rainbow").add("monochrome"); }

  // Output "a" (editable, 10 LEDs) in three segments that fill it, output "b" (not editable).
  config::DeviceConfig divided(std::uint64_t last_segment_leds = 4) {
    auto device = config::DeviceConfig::from_output_defs(
        catalog, {output_def("a", 10), output_def("b", 5, interface::SegmentType::Linear, false)});
    // 3 + 3 + 4 = 10 matches the output's 10 LEDs; passing 3 leaves the sum at 9, and the first
    // test expects "a" then to count as undivided.
    device.output_mut("a")->segments = {segment("s1", 3), segment("s2", 3), segment("s3", last_segment_leds)};
    return device;
  }

  void select(config::ScopeValues& scope, std::string_view effect) {
    // An ASSERT inside a void helper only returns from the helper, so a failed selection is
    // reported but the calling test keeps running.
    ASSERT_TRUE(scope.mode.set_effect(catalog, effect, state::Clock::now()));
  }

  test_support::FakeEffectCatalog catalog;
};

// Targets are sorted by output and then segment, so a comparison does not depend on the order a
// map hands them out.
std::vector<SwitchTarget> sorted(std::vector<SwitchTarget> targets) {
  std::sort(targets.begin(), targets.end(), [](const SwitchTarget& l, const SwitchTarget& r) {
    return std::tie(l.output_id, l.segment_id) < std::tie(r.output_id, r.segment_id);
  });
  return targets;
}

std::vector<SwitchTarget> keys(const TargetEffectMap& map) {
  std::vector<SwitchTarget> out;
  for (const auto& [target, effect] : map) out.push_back(target);
  return sorted(out);
}

TEST_F(SwitchingTest, ScopeTargetsFollowTheDivisionOfEachOutput) {
  const auto full = divided();
  const auto short_by_one = divided(3);
  struct Case {
    const char* name;
    const config::DeviceConfig* device;
    config::CanonicalScope scope;
    std::vector<SwitchTarget> targets;
  };
  // Output "b" is never divided, so it is a single target with no segment id; with the short
  // division "a" also becomes a single target, yet a segment scope still names its segment
  // directly.
  const Case cases[] = {
      {"device, divided", &full, device_scope(), {{"a", "s1"}, {"a", "s2"}, {"a", "s3"}, {"b", std::nullopt}}},
      {"device, segments one LED short", &short_by_one, device_scope(), {{"a", std::nullopt}, {"b", std::nullopt}}},
      {"divided output", &full, output_scope("a"), {{"a", "s1"}, {"a", "s2"}, {"a", "s3"}}},
      {"plain output", &full, output_scope("b"), {{"b", std::nullopt}}},
      {"segment", &full, segment_scope("a", "s2"), {{"a", "s2"}}},
      {"segment of an undivided output", &short_by_one, segment_scope("a", "s2"), {{"a", "s2"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(switching::scope_targets_for_switch(*c.device, c.scope), c.targets);
  }
  // An unknown output is reported even when a segment is named, before any segment lookup.
  EXPECT_EQ(switching::scope_targets_for_switch(full, output_scope("zz")).error(), "Output 'zz' not found");
  EXPECT_EQ(switching::scope_targets_for_switch(full, segment_scope("zz", "s1")).error(), "Output 'zz' not found");
  EXPECT_EQ(switching::scope_targets_for_switch(full, segment_scope("a", "s9")).error(), "Segment 's9' not found");
}

// Only what the render thread renders is in the map: no 0-LED segment, no 0-LED output, no matrix
// without rows; a segment of an undivided output is not a target of its own.
TEST_F(SwitchingTest, TargetEffectsCoverOnlyRenderedTargets) {
  auto device = config::DeviceConfig::from_output_defs(
      catalog, {output_def("a", 10), output_def("empty", 0), output_def("grid", 4, interface::SegmentType::Matrix)});
  device.output_mut("a")->segments = {segment("lit", 10), segment("dark", 0)};
  // Four columns by zero rows leave the grid without area, so "grid" drops out of the map.
  device.output_mut("grid")->matrix = interface::MatrixMap{4, 0, {}};
  select(device, "Rainbow");

  const auto map = switching::all_target_effects(catalog, device, "port");
  EXPECT_EQ(keys(map), (std::vector<SwitchTarget>{{"a", "lit"}}));
  EXPECT_EQ(map.at({"a", "lit"}).effect_id, "Rainbow");

  // A device selection then expects only the segment that is lit.
  const auto before = switching::all_target_effects(catalog, device, "port");
  select(device, "monochrome");
  const auto targets = switching::scope_targets_for_switch(device, device_scope()).value();
  // Only targets listed by the device scope can be expected, and here that is just the lit
  // segment.
  const auto expected = switching::expected_switch_events(before, switching::all_target_effects(catalog, device, "port"), targets);
  ASSERT_EQ(expected.size(), 1u);
  EXPECT_EQ(expected.at({"a", "lit"}).effect_id, "monochrome");
}

TEST_F(SwitchingTest, OnlyNewEffectsAreExpectedAndChangedRequestsAreMarked) {
  const SwitchTarget same{"o", "same"}, new_effect{"o", "new"}, new_revision{"o", "rev"}, gone{"o", "gone"},
      appears{"o", "appears"}, unlisted{"o", "unlisted"};
  const TargetEffectMap before{{same, {"Rainbow", 1}},        {new_effect, {"Rainbow", 1}}, {new_revision, {"Rainbow", 1}},
                               {gone, {"Rainbow", 1}},        {appears, {std::nullopt, 0}}, {unlisted, {"Rainbow", 1}}};
  const TargetEffectMap after{{same, {"Rainbow", 1}},         {new_effect, {"monochrome", 2}}, {new_revision, {"Rainbow", 2}},
                              {gone, {std::nullopt, 2}},      {appears, {"Rainbow", 5}},       {unlisted, {"monochrome", 1}}};
  // Walkthrough: "same" is unchanged; "new" changes effect; "rev" only gets a new revision; "gone"
  // loses its effect; "appears" gains one; "unlisted" changes but is not a target; "missing" is a
  // target absent from both maps.
  const std::vector<SwitchTarget> targets{same, new_effect, new_revision, gone, appears, {"o", "missing"}};

  // Only a target that ends with a different effect is expected, and the entry carries the after
  // effect and revision.
  EXPECT_EQ(switching::expected_switch_events(before, after, targets),
            (ExpectedSwitchMap{{new_effect, {"monochrome", 2}}, {appears, {"Rainbow", 5}}}));

  // The skip set takes every listed target whose request changed and that still has an effect, so
  // a revision-only change is marked but "gone" and "unlisted" are not.
  util::Synchronized<manager::TransitionSkipSet> skips{"skips"};
  switching::mark_transition_skip_targets(skips, targets, before, after);
  EXPECT_EQ(skips.with_lock([](const manager::TransitionSkipSet& s) { return s; }).value(),
            (manager::TransitionSkipSet{new_effect, new_revision, appears}));
}

TEST(SwitchReceiverTest, TakingDropsQueuedReportsAndRefusesASecondTake) {
  manager::ManagedDevice device;
  // The device keeps both ends of the channel, as the render side and the switch side would share
  // them.
  auto [tx, rx] = util::channel::unbounded<manager::SwitchEvent>();
  device.switch_tx = tx;
  device.switch_rx = std::move(rx);
  // This report is queued before the take, so it is stale by the time anyone waits.
  ASSERT_TRUE(tx.send(SwitchReady{{"o", std::nullopt}, "Rainbow", 1}));

  auto receiver = switching::take_switch_receiver(device);
  ASSERT_TRUE(receiver);
  // The first receiver is still held, so a second take is refused.
  EXPECT_EQ(switching::take_switch_receiver(device).error(), "Effect switch already in progress");
  // The stale report cannot confirm a switch to the same effect and revision.
  const ExpectedSwitchMap expected{{{"o", std::nullopt}, {"Rainbow", 1}}};
  // The wait gives up after 30 ms, yet the error text still names 5s.
  EXPECT_EQ(switching::wait_for_expected_switches(*receiver, expected, std::chrono::milliseconds(30)).error(),
            "Effect switch timeout (5s)");
}

TEST(SwitchWaitTest, ReportsDecideByTargetEffectAndRevision) {
  const SwitchTarget one{"o", "1"}, two{"o", "2"}, three{"o", "3"};
  // All three targets expect Rainbow at revision 4; a case succeeds only when each of them gets a
  // matching ready report.
  const ExpectedSwitchMap expected{{one, {"Rainbow", 4}}, {two, {"Rainbow", 4}}, {three, {"Rainbow", 4}}};
  using Events = std::vector<manager::SwitchEvent>;
  struct Case {
    const char* name;
    Events events;
    bool close_sender;
    std::optional<std::string> error;  // none: success
  };
  // Reports for an older revision or another effect are ignored both ways, so the third case times
  // out waiting for "3"; a matching failure ends the wait with its own message.
  const Case cases[] = {
      {"all ready", {SwitchReady{one, "Rainbow", 4}, SwitchReady{two, "Rainbow", 4}, SwitchReady{three, "Rainbow", 4}}, false,
       std::nullopt},
      {"a failure after two ready",
       {SwitchReady{one, "Rainbow", 4}, SwitchReady{two, "Rainbow", 4}, SwitchFailed{three, "Rainbow", "boom", 4}}, false,
       "boom"},
      {"older revision and other effect neither confirm nor fail",
       {SwitchReady{one, "Rainbow", 3}, SwitchFailed{one, "Rainbow", "old", 3}, SwitchFailed{two, "monochrome", "x", 4},
        SwitchReady{one, "Rainbow", 4}, SwitchReady{two, "Rainbow", 4}},
       false, "Effect switch timeout (5s)"},
      {"sender gone", {SwitchReady{one, "Rainbow", 4}}, true, "Effect switch channel disconnected"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [tx, rx] = util::channel::unbounded<manager::SwitchEvent>();
    for (const auto& event : c.events) ASSERT_TRUE(tx.send(event));
    // Moving the only sender into a local that dies at the end of the block closes the channel, so
    // the receiver sees a disconnect once the queued report is read.
    if (c.close_sender) {
      auto dropped = std::move(tx);
    }
    // A 50 ms limit keeps the timeout case short.
    const auto result = switching::wait_for_expected_switches(rx, expected, std::chrono::milliseconds(50));
    if (c.error) {
      EXPECT_EQ(result.error(), *c.error);
    } else {
      EXPECT_TRUE(result);
    }
  }
  auto [tx, rx] = util::channel::unbounded<manager::SwitchEvent>();
  // With nothing expected the wait succeeds at once, even with a zero timeout and a sender still
  // open.
  EXPECT_TRUE(switching::wait_for_expected_switches(rx, {}, std::chrono::seconds(0))) << "nothing expected";
}

TEST(SwitchWaitTest, AReportFromAnotherThreadEndsTheWait) {
  auto [tx, rx] = util::channel::unbounded<manager::SwitchEvent>();
  // The thread sends on its own copy of the sender after 20 ms, so the wait must block and then
  // wake on the report.
  std::thread runner([tx = tx] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    (void)tx.send(SwitchReady{{"o", std::nullopt}, "Rainbow", 1});
  });
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(switching::wait_for_expected_switches(rx, {{{"o", std::nullopt}, {"Rainbow", 1}}}));
  // The wait has to return within 2 s of starting.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  // The thread is joined before the channel ends it uses go out of scope.
  runner.join();
}

}  // namespace
