/*
 * Tests for TargetRuntime, which renders one output target through a fake effect catalogue.
 * start_target_runtime makes the first effect, and each frame then calls ensure_updated with the
 * current request, followed by tick. ensure_updated prepares, promotes or drops replacements and
 * returns any creation error; tick renders into runtime.frame, cross-fading from fade_from.
 * Readiness and failures go out as SwitchReady and SwitchFailed events on an unbounded channel,
 * which the fixture drains. The tests cover the fade arithmetic, the five-second readiness
 * timeout, pausing and one-time failure reporting with worked numbers.
 */
#include "manager/runner/effect_runtime.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kit/fake_effect_catalog.h"

namespace manager::runner {
namespace {

using namespace std::chrono_literals;
using interface::Color;
using test_support::FakeEffectCatalog;

// Fills `pixels` RGB triples, three bytes each in r, g, b order, with the same colour; solid(c, 2)
// is six bytes.
PixelBuffer solid(Color c, std::size_t pixels = 1) {
  PixelBuffer buffer(pixels * 3);
  for (std::size_t i = 0; i < pixels; ++i) {
    buffer[3 * i] = c.r;
    buffer[3 * i + 1] = c.g;
    buffer[3 * i + 2] = c.b;
  }
  return buffer;
}

class TargetRuntimeTest : public ::testing::Test {
 protected:
  TargetRuntimeTest() {
    // Each fake effect paints a fixed colour, and the expected frames below are these colours or
    // blends of them.
    catalog.add("a").add("b").add("c");
    catalog.behaviour("a").paint = {200, 100, 50};
    catalog.behaviour("b").paint = {0, 0, 255};
    catalog.behaviour("c").paint = {40, 40, 40};
  }

  // t0 is 1000 s after a default Instant; every timestamp in the tests is an offset from it.
  Instant at(std::chrono::nanoseconds offset) const { return t0 + offset; }

  // The params carry the revision as "speed", so a new revision also gives new params; this is
  // what makes the catalogue forward an update and what makes a failed request count as new.
  TargetRenderRequest request(std::string effect, Instant selected, std::uint64_t revision = 1, bool paused = false,
                              std::uint64_t width = 1, std::uint64_t height = 1) const {
    return {std::move(effect), selected, nlohmann::json{{"speed", revision}}, width, height, revision, paused};
  }

  // `skip` is the skip mark: with it the first effect shows its own colour at once instead of
  // fading in from black.
  TargetRuntime start(const TargetRenderRequest& req, Instant now, bool skip = false) {
    auto runtime = start_target_runtime(catalog, req, now, target, events, skip);
    EXPECT_TRUE(runtime);
    return std::move(*runtime);
  }

  // One frame as the runner drives it; the creation error the update gave back.
  std::optional<std::string> frame(TargetRuntime& runtime, const TargetRenderRequest& req, Instant now,
                                   bool skip = false) {
    // Update comes before tick, so a replacement that becomes ready during this frame's tick is
    // promoted only by the next frame's update.
    auto failed = runtime.ensure_updated(catalog, req, now, target, events, skip);
    runtime.tick(now, target, events);
    return failed;
  }

  // Reads without blocking until the channel is empty, so each check sees only the events sent
  // since the previous drain.
  std::vector<SwitchEvent> drain() {
    std::vector<SwitchEvent> out;
    while (auto event = received.try_recv()) out.push_back(std::move(*event));
    return out;
  }

  FakeEffectCatalog catalog;
  const Instant t0 = Instant{} + 1000s;
  const SwitchTarget target{"main", std::nullopt};
  // events and received are references into this pair, so the pair must stay declared before them.
  std::pair<SwitchSender, SwitchReceiver> channel = util::channel::unbounded<SwitchEvent>();
  SwitchSender& events = channel.first;
  SwitchReceiver& received = channel.second;
};

TEST_F(TargetRuntimeTest, ANewTargetFadesInFromBlackUnlessItsSkipMarkWasTaken) {
  auto runtime = start(request("a", t0), t0);
  EXPECT_EQ(drain(), (std::vector<SwitchEvent>{SwitchReady{target, "a", 1}}));
  runtime.tick(t0, target, events);
  EXPECT_EQ(runtime.frame, solid({0, 0, 0}));
  // 60 ms is half of the fade: {200, 100, 50} times 0.5 gives {100, 50, 25}; at 120 ms the fade is
  // complete and fade_from is cleared.
  runtime.tick(at(60ms), target, events);
  EXPECT_EQ(runtime.frame, solid({100, 50, 25}));
  runtime.tick(at(120ms), target, events);
  EXPECT_EQ(runtime.frame, solid({200, 100, 50}));
  EXPECT_FALSE(runtime.fade_from);

  auto skipped = start(request("a", t0), t0, /*skip=*/true);
  skipped.tick(t0, target, events);
  EXPECT_EQ(skipped.frame, solid({200, 100, 50}));

  // A render size with no area still renders one pixel.
  auto empty = start(request("a", t0, 1, false, 0, 7), t0, true);
  empty.tick(t0, target, events);
  EXPECT_EQ(empty.frame.size(), 3u);
  // An overflowing width times height (~0 times 2) also gives one pixel.
  EXPECT_EQ(pixel_count(~0ULL, 2), 1u);
}

TEST_F(TargetRuntimeTest, TheSameSelectionOnlyForwardsNewParams) {
  auto runtime = start(request("a", t0), t0, true);
  const auto record = catalog.last_instance("a");
  // Revision 1 repeated at 16 ms forwards nothing; only revision 2 reaches the instance, and no
  // second instance is made.
  EXPECT_EQ(record->with([](auto& r) { return r.param_updates; }), 1);  // at creation
  frame(runtime, request("a", t0, 1), at(16ms));
  EXPECT_EQ(record->with([](auto& r) { return r.param_updates; }), 1);
  frame(runtime, request("a", t0, 2), at(32ms));
  EXPECT_EQ(record->with([](auto& r) { return r.param_updates; }), 2);
  EXPECT_EQ(record->with([](auto& r) { return r.last_params; }), (nlohmann::json{{"speed", 2}}));
  EXPECT_EQ(runtime.revision, 2u);
  EXPECT_FALSE(runtime.pending);
  EXPECT_FALSE(runtime.fade_from);
  EXPECT_EQ(runtime.frame, solid({200, 100, 50}));
  EXPECT_EQ(catalog.created().size(), 1u);
}

TEST_F(TargetRuntimeTest, AReadyReplacementShowsFromTheNextFrameFadingFromTheLastPicture) {
  // Ready after one tick, so b is ready in the frame it is prepared.
  catalog.behaviour("b").ready_after_ticks = 1;
  auto runtime = start(request("a", t0), t0, true);
  drain();
  frame(runtime, request("a", t0), at(16ms));

  const auto b = request("b", at(20ms), 5);
  frame(runtime, b, at(33ms));  // frame N: b prepared and ready, a still shown
  EXPECT_EQ(runtime.effect_id, "a");
  EXPECT_EQ(runtime.frame, solid({200, 100, 50}));
  EXPECT_EQ(drain(), (std::vector<SwitchEvent>{SwitchReady{target, "b", 5}}));

  frame(runtime, b, at(50ms));  // frame N + 1: promoted, fading from a's picture
  EXPECT_EQ(runtime.effect_id, "b");
  EXPECT_EQ(runtime.revision, 5u);
  ASSERT_TRUE(runtime.fade_from);
  EXPECT_EQ(runtime.frame, solid({200, 100, 50}));  // t = 0
  // The fade began at 50 ms, so 110 ms is 60 ms in, halfway: blue is 255 times 0.5 plus 50 times
  // 0.5, which is 152.5 and rounds to 153.
  frame(runtime, b, at(110ms));
  EXPECT_EQ(runtime.frame, solid({100, 50, 153}));  // t = 0.5: 127.5 goes up
  frame(runtime, b, at(170ms));
  EXPECT_EQ(runtime.frame, solid({0, 0, 255}));
  EXPECT_FALSE(runtime.fade_from);

  // A switch in the middle of a fade fades from the half-blended picture.
  const auto c = request("c", at(200ms), 6);
  frame(runtime, c, at(200ms));                            // c prepared, ready at once
  frame(runtime, c, at(216ms));                            // c promoted, fade from b
  frame(runtime, request("a", at(230ms), 7), at(276ms));  // fade c half done; a prepared
  const PixelBuffer half = runtime.frame;
  // c {40, 40, 40} over b {0, 0, 255} at t = 0.5, 60 ms after the 216 ms promotion: red 20, blue
  // 147.5 rounded to 148.
  EXPECT_EQ(half, solid({20, 20, 148}));
  frame(runtime, request("a", at(230ms), 7), at(290ms));
  EXPECT_EQ(runtime.effect_id, "a");
  ASSERT_TRUE(runtime.fade_from);
  EXPECT_EQ(*runtime.fade_from, half);
}

TEST_F(TargetRuntimeTest, ASkipMarkEndsARunningFadeAndASkippedPromotionDoesNotFade) {
  auto runtime = start(request("a", t0), t0);
  frame(runtime, request("a", t0), at(10ms), /*skip=*/true);
  EXPECT_FALSE(runtime.fade_from);
  EXPECT_EQ(runtime.frame, solid({200, 100, 50}));

  const auto b = request("b", at(20ms));
  frame(runtime, b, at(20ms));
  // b was prepared and ready at 20 ms; the mark on the promoting frame makes b show at full colour
  // with no fade.
  frame(runtime, b, at(36ms), /*skip=*/true);  // the mark joins the pending switch
  EXPECT_EQ(runtime.effect_id, "b");
  EXPECT_FALSE(runtime.fade_from);
  EXPECT_EQ(runtime.frame, solid({0, 0, 255}));
}

TEST_F(TargetRuntimeTest, AZeroFadeDurationEndsTheFadeOnItsFirstFrame) {
  auto runtime = start(request("a", t0), t0);
  // With no duration the first tick shows the full colour and ends the fade, with no blend step.
  runtime.fade_duration = Duration::zero();
  runtime.tick(t0, target, events);
  EXPECT_EQ(runtime.frame, solid({200, 100, 50}));
  EXPECT_FALSE(runtime.fade_from);
}

TEST(CrossFade, BlendsInThirtyTwoBitFloatsRoundingHalvesAwayFromZero) {
  struct Case {
    std::uint8_t next, from;
    float t;
    std::uint8_t expected;
  };
  // Each result is next times t plus from times (1 - t): 10 over 20 at 0.25 is 17.5, which becomes
  // 18; 3 over 0 at 0.5 is 1.5, which becomes 2.
  const Case cases[] = {
      {255, 0, 0.5f, 128}, {0, 255, 0.5f, 128}, {10, 20, 0.25f, 18}, {200, 100, 0.0f, 100},
      {200, 100, 1.0f, 200}, {1, 0, 0.5f, 1},   {3, 0, 0.5f, 2},     {0, 3, 0.5f, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.next) << " over " << int(c.from) << " at " << c.t);
    std::uint8_t out = 0;
    blend_pixels(std::span(&c.next, 1), std::span(&c.from, 1), c.t, std::span(&out, 1));
    EXPECT_EQ(out, c.expected);
  }
  // Converts a duration to float seconds.
  EXPECT_EQ(seconds_f32(1500ms), 1.5f);
}

TEST_F(TargetRuntimeTest, APausedTargetFreezesAndResumesItsEffectTime) {
  // The fake writes its elapsed whole seconds into the first byte, so before[0] is 3 at 3 s.
  catalog.behaviour("a").paint_elapsed_seconds = true;
  auto runtime = start(request("a", t0), t0, true);
  const auto record = catalog.last_instance("a");
  frame(runtime, request("a", t0), at(3s));
  const PixelBuffer before = runtime.frame;
  EXPECT_EQ(before[0], 3);

  // Paused for 10 s; a replacement asked for meanwhile does not advance either.
  frame(runtime, request("a", t0, 1, true), at(3s));
  // The paused replacement b is created but not ticked, so it never becomes ready.
  frame(runtime, request("b", at(4s), 2, true), at(8s));
  EXPECT_EQ(runtime.frame, before);
  EXPECT_FALSE(runtime.pending->ready);
  // Going back to a drops the pending b.
  frame(runtime, request("a", t0, 1, true), at(13s));
  EXPECT_FALSE(runtime.pending);
  const int ticks_paused = record->with([](auto& r) { return r.ticks; });

  frame(runtime, request("a", t0, 1, false), at(13s));
  EXPECT_EQ(record->with([](auto& r) { return r.ticks; }), ticks_paused + 1);
  // After 10 s paused the effect still sees 3 s elapsed, so the paused span is not counted.
  EXPECT_EQ(record->with([](auto& r) { return r.elapsed.back(); }), (interface::ElapsedTime{3, 0}));
}

TEST_F(TargetRuntimeTest, AReplacementThatNeverGetsReadyIsDroppedAfterFiveSecondsAndNotRetried) {
  catalog.behaviour("b").ready_after_ticks = std::nullopt;
  auto runtime = start(request("a", t0), t0, true);
  drain();
  const auto b = request("b", at(1s), 3);
  frame(runtime, b, at(1s));
  // The wait began at 1 s; the timeout needs more than 5 s, so it fires only at 6 s plus 1 ns.
  frame(runtime, b, at(6s));  // exactly 5 s: still waiting
  EXPECT_TRUE(runtime.pending);
  EXPECT_TRUE(drain().empty());
  frame(runtime, b, at(6s + 1ns));
  EXPECT_FALSE(runtime.pending);
  EXPECT_EQ(drain(), (std::vector<SwitchEvent>{SwitchFailed{target, "b", "Effect switch timeout (5s)", 3}}));
  // The failed request is remembered so that repeating the same request makes no new instance:
  // only a and b were ever created.
  EXPECT_EQ(runtime.failed_request, (FailedRequest{"b", at(1s), 1, 1, 3}));
  EXPECT_EQ(runtime.effect_id, "a");

  frame(runtime, b, at(7s));
  EXPECT_FALSE(runtime.pending);
  EXPECT_EQ(catalog.created().size(), 2u) << "the failed request is not retried";
  // Revision 4 changes the params, so it no longer matches the failed request and b is created
  // again.
  frame(runtime, request("b", at(1s), 4), at(8s));
  EXPECT_TRUE(runtime.pending) << "new params make a new attempt";
  EXPECT_EQ(catalog.created().size(), 3u);
}

TEST_F(TargetRuntimeTest, FailedCreationsAreReportedOnceAndKeepTheCurrentEffect) {
  catalog.fail_creation("c", "plug-in crashed");
  catalog.disable("b");
  // An unknown id fails the start itself and still sends SwitchFailed with the request's revision.
  EXPECT_FALSE(start_target_runtime(catalog, request("zzz", t0, 9), t0, target, events, false));
  EXPECT_EQ(drain(), (std::vector<SwitchEvent>{SwitchFailed{target, "zzz", "Effect 'zzz' not found", 9}}));

  auto runtime = start(request("a", t0), t0, true);
  drain();
  // The maker's error also comes back from the update, once per request, for the runner's log.
  EXPECT_EQ(frame(runtime, request("c", at(1s), 2), at(1s)), "plug-in crashed");
  // The same request again returns nothing and sends no second event; a new revision of b reports
  // again.
  EXPECT_EQ(frame(runtime, request("c", at(1s), 2), at(2s)), std::nullopt);
  EXPECT_EQ(frame(runtime, request("b", at(3s), 3), at(3s)), "Effect plugin 'b' is disabled");
  EXPECT_EQ(frame(runtime, request("b", at(3s), 4), at(4s)), "Effect plugin 'b' is disabled") << "a new revision";
  EXPECT_EQ(drain(), (std::vector<SwitchEvent>{SwitchFailed{target, "c", "plug-in crashed", 2},
                                               SwitchFailed{target, "b", "Effect plugin 'b' is disabled", 3},
                                               SwitchFailed{target, "b", "Effect plugin 'b' is disabled", 4}}));
  EXPECT_EQ(runtime.effect_id, "a");
  EXPECT_EQ(runtime.frame, solid({200, 100, 50}));
  EXPECT_EQ(frame(runtime, request("a", t0), at(5s)), std::nullopt);
}

TEST_F(TargetRuntimeTest, TurnOffIsReadyInTheFrameItIsAskedForAndFadesToBlackFromTheNext) {
  auto runtime = start(request("a", t0), t0, true);
  drain();
  // turn_off needs no creation wait: it is ready in the frame it is asked for and is promoted at 1
  // s plus 16 ms.
  const auto off = request("turn_off", at(1s), 2);
  frame(runtime, off, at(1s));
  EXPECT_EQ(drain(), (std::vector<SwitchEvent>{SwitchReady{target, "turn_off", 2}}));
  EXPECT_EQ(runtime.frame, solid({200, 100, 50}));
  frame(runtime, off, at(1s + 16ms));
  EXPECT_EQ(runtime.effect_id, "turn_off");
  frame(runtime, off, at(1s + 76ms));
  // 60 ms into the fade to black, half of a's colour remains.
  EXPECT_EQ(runtime.frame, solid({100, 50, 25}));
  frame(runtime, off, at(1s + 200ms));
  EXPECT_EQ(runtime.frame, solid({0, 0, 0}));
}

TEST_F(TargetRuntimeTest, AFirstEffectReportsReadyWhenItGetsThereOrTimesOutOnceAndKeepsRendering) {
  catalog.behaviour("a").ready_after_ticks = 10;
  auto runtime = start(request("a", t0), t0, true);
  // The first effect waits for readiness from its start time, and creation does not count as a
  // tick.
  EXPECT_EQ(runtime.ready_wait_since, t0);
  for (int n = 1; n <= 9; ++n) frame(runtime, request("a", t0), at(n * 16ms));
  EXPECT_TRUE(drain().empty());
  // The tenth tick, at 160 ms, is the one that makes a ready.
  frame(runtime, request("a", t0), at(160ms));
  EXPECT_EQ(drain(), (std::vector<SwitchEvent>{SwitchReady{target, "a", 1}}));
  EXPECT_FALSE(runtime.ready_wait_since);

  catalog.behaviour("b").ready_after_ticks = std::nullopt;
  auto never = start(request("b", t0), t0, true);
  frame(never, request("b", t0), at(5s));
  EXPECT_TRUE(drain().empty());
  frame(never, request("b", t0), at(5s + 1ms));
  // Past 5 s the timeout is sent once, even over further frames, and b keeps painting its colour.
  frame(never, request("b", t0), at(6s));
  EXPECT_EQ(drain(), (std::vector<SwitchEvent>{SwitchFailed{target, "b", "Effect switch timeout (5s)", 1}}));
  EXPECT_EQ(never.frame, solid({0, 0, 255}));

  // A request for another instance ends the wait silently.
  catalog.behaviour("c").ready_after_ticks = std::nullopt;
  auto waiting = start(request("c", t0), t0, true);
  // Asking for a different effect clears the readiness wait for c.
  frame(waiting, request("a", at(1s)), at(1s));
  EXPECT_FALSE(waiting.ready_wait_since);
}

}  // namespace
}  // namespace manager::runner
