/*
 * Checks the Effect base-class defaults through a minimal subclass, the built-in turn-off effect,
 * and ElapsedTime's conversion from std::chrono durations. PlainEffect overrides only id, name and
 * tick, so resize, update_params and is_ready all run the base defaults.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>

#include "interface/effect.h"

namespace interface {
namespace {

// Keeps every default; its tick paints every byte with the tick count so far.
class PlainEffect : public Effect {
 public:
  std::string id() const override { return "plain"; }
  std::string name() const override { return "Plain"; }
  void tick(ElapsedTime, std::span<std::uint8_t> rgb) override {
    ++ticks;
    std::fill(rgb.begin(), rgb.end(), ticks);
  }
  // A uint8_t counter, so after 255 ticks it wraps to 0; these tests tick only once.
  std::uint8_t ticks = 0;
};

// Neither resizing, even to 0 x 0, nor new params changes readiness or the next tick, which fills
// the buffer with 1.
TEST(EffectDefaults, ResizeAndParamsAreIgnoredAndTheEffectIsReady) {
  PlainEffect effect;
  EXPECT_TRUE(effect.is_ready());
  effect.resize(16, 9);
  effect.update_params(nlohmann::json{{"speed", 3}});
  effect.resize(0, 0);
  EXPECT_TRUE(effect.is_ready());
  std::vector<std::uint8_t> rgb(6, 0);
  effect.tick({}, rgb);
  EXPECT_EQ(rgb, std::vector<std::uint8_t>(6, 1));
}

TEST(TurnOffEffect, ZeroesWhateverTheBufferHeld) {
  auto effect = make_turn_off_effect();
  EXPECT_EQ(effect->id(), "turn_off");
  EXPECT_EQ(effect->name(), "Turn Off");
  EXPECT_TRUE(effect->is_ready());

  std::vector<std::uint8_t> ramp(3 * 300);
  for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<std::uint8_t>(i * 7 + 1);
  const std::vector<std::vector<std::uint8_t>> buffers = {
      {255, 255, 255}, ramp, std::vector<std::uint8_t>(3 * 64, 0x80), {0, 0, 0}, {}};
  // Each buffer is copied per iteration and refilled with 0x5A between two ticks. This shows every
  // frame zeroes whatever it is handed, including an empty span.
  for (auto buffer : buffers) {
    SCOPED_TRACE(buffer.size());
    for (int frame = 0; frame < 2; ++frame) {
      effect->tick(ElapsedTime{static_cast<std::uint64_t>(frame), 0}, buffer);
      EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](std::uint8_t b) { return b == 0; }));
      std::fill(buffer.begin(), buffer.end(), 0x5A);
    }
  }
}

TEST(ElapsedTime, SplitsDurationsIntoSecondsAndNanos) {
  using namespace std::chrono_literals;
  // Whole seconds and leftover nanoseconds are split apart: 1500 ms gives {1, 500000000}. Negative
  // durations clamp to zero, and as_seconds rejoins the parts as 1.5.
  EXPECT_EQ(ElapsedTime::from_duration(1500ms), (ElapsedTime{1, 500'000'000}));
  EXPECT_EQ(ElapsedTime::from_duration(999'999'999ns), (ElapsedTime{0, 999'999'999}));
  EXPECT_EQ(ElapsedTime::from_duration(0ns), ElapsedTime{});
  EXPECT_EQ(ElapsedTime::from_duration(-5s), ElapsedTime{});
  EXPECT_DOUBLE_EQ((ElapsedTime{1, 500'000'000}).as_seconds(), 1.5);
}

}  // namespace
}  // namespace interface
