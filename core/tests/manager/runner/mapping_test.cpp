/*
 * Checks map_segment_into_physical, which writes an RGB picture into a row of physical LEDs
 * following a TargetTask (kind, LED count, offset, flips, optional matrix map, brightness), and
 * render_size, which picks the picture's width and height for a target. The picture helper stores
 * each pixel's index in its red byte and every LED starts as a fixed sentinel colour, so sources
 * turns the result into "which pixel reached which LED" with -1 for LEDs left alone. Each test is
 * a case table run under SCOPED_TRACE.
 */
#include "manager/runner/mapping.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace manager::runner {
namespace {

using interface::Color;
using interface::MatrixMap;
using interface::SegmentType;

// Pixel i of the picture is (i, 100 + i, 200 - i): each LED shows which pixel reached it.
std::vector<std::uint8_t> picture(std::size_t pixels) {
  // Three bytes per pixel; the red byte equals the index, so any picture of up to 256 pixels stays
  // unambiguous, and the cases here use at most 10.
  std::vector<std::uint8_t> rgb;
  for (std::size_t i = 0; i < pixels; ++i) {
    rgb.push_back(static_cast<std::uint8_t>(i));
    rgb.push_back(static_cast<std::uint8_t>(100 + i));
    rgb.push_back(static_cast<std::uint8_t>(200 - i));
  }
  return rgb;
}

constexpr Color untouched{7, 7, 7};

// Which picture pixel each LED shows; -1 for an untouched LED.
std::vector<int> sources(const std::vector<Color>& leds) {
  std::vector<int> out;
  // The whole colour is compared with the sentinel, so a pixel whose red byte happens to be 7
  // still reads as pixel 7.
  for (const Color& c : leds) out.push_back(c == untouched ? -1 : c.r);
  return out;
}

// With only the kind and count given, the task starts at LED 0, is not flipped, has no matrix map
// and runs at brightness 100.
TargetTask task(SegmentType type, std::uint64_t leds, std::uint64_t offset = 0, bool flip_h = false,
                bool flip_v = false, std::optional<MatrixMap> matrix = std::nullopt, std::uint8_t brightness = 100) {
  TargetTask t;
  t.segment_type = type;
  t.leds_count = leds;
  t.offset = offset;
  t.flip_horizontal = flip_h;
  t.flip_vertical = flip_v;
  t.matrix = std::move(matrix);
  t.brightness = brightness;
  return t;
}

TEST(PixelMapping, PlacesEveryKindOfTargetInItsOutput) {
  // Three columns by two rows: the second row runs backwards, so cell 3 lands on LED 5 and cell 5
  // on LED 3.
  const MatrixMap serpentine{3, 2, {0, 1, 2, 5, 4, 3}};
  struct Case {
    std::string name;
    TargetTask task;
    std::size_t pixels;
    std::size_t physical;
    std::vector<int> expected;
  };
  // Worked cases: a cell mapped to -1 or to an LED past the target's count is skipped, so in the
  // 2x2 map {0, -1, 7, 2} on three LEDs only cells 0 and 3 land; a picture smaller than the grid
  // stops the mapping at its last pixel; a grid of 2^33 by 2^33 whose area overflows 64 bits still
  // applies its map; an offset two below the largest 64-bit value plus two LEDs writes nothing
  // instead of wrapping to LED 0.
  const std::vector<Case> cases{
      {"single", task(SegmentType::Single, 1, 2), 1, 4, {-1, -1, 0, -1}},
      {"single beyond the output", task(SegmentType::Single, 1, 4), 1, 4, {-1, -1, -1, -1}},
      {"single without a picture", task(SegmentType::Single, 1, 0), 0, 2, {-1, -1}},
      {"linear clipped by the output", task(SegmentType::Linear, 10, 20), 10, 25,
       [] {
         // Offset 20 skips LEDs 0 to 19, and of the ten segment pixels only 0 to 4 fit in the
         // 25-LED output.
         std::vector<int> v(20, -1);
         for (int i = 0; i < 5; ++i) v.push_back(i);
         return v;
       }()},
      {"linear flipped, clipped", task(SegmentType::Linear, 10, 20, true), 10, 25,
       [] {
         // The flip reverses the segment before the output clips it, so LEDs 20 to 24 take pixels
         // 9 down to 5.
         std::vector<int> v(20, -1);
         for (int i = 9; i >= 5; --i) v.push_back(i);
         return v;
       }()},
      {"linear with a short picture", task(SegmentType::Linear, 5, 1), 3, 7, {-1, 0, 1, 2, -1, -1, -1}},
      {"linear ignores the vertical flip", task(SegmentType::Linear, 3, 0, false, true), 3, 3, {0, 1, 2}},
      {"linear at the offset's end", task(SegmentType::Linear, 3, 3), 3, 3, {-1, -1, -1}},
      {"matrix without a map is linear", task(SegmentType::Matrix, 3, 1, true), 3, 4, {-1, 2, 1, 0}},
      {"serpentine", task(SegmentType::Matrix, 6, 0, false, false, serpentine), 6, 6, {0, 1, 2, 5, 4, 3}},
      {"serpentine flipped horizontally", task(SegmentType::Preset, 6, 0, true, false, serpentine), 6, 6,
       {2, 1, 0, 3, 4, 5}},
      {"serpentine flipped both ways at an offset", task(SegmentType::Matrix, 6, 1, true, true, serpentine), 6, 7,
       {-1, 5, 4, 3, 0, 1, 2}},
      {"cells without an LED or beyond the target",
       task(SegmentType::Matrix, 3, 0, false, false, MatrixMap{2, 2, {0, -1, 7, 2}}), 4, 8,
       {0, -1, 3, -1, -1, -1, -1, -1}},
      {"cells beyond the grid show its last cell",
       task(SegmentType::Matrix, 6, 0, true, false, MatrixMap{2, 2, {0, 1, 2, 3, 4, 5}}), 4, 6, {1, 0, 3, 2, 2, 2}},
      {"a picture too small stops the mapping",
       task(SegmentType::Matrix, 4, 0, false, false, MatrixMap{2, 2, {0, 1, 2, 3}}), 3, 4, {0, 1, 2, -1}},
      {"a grid without area maps pixel 0", task(SegmentType::Matrix, 2, 0, false, false, MatrixMap{0, 2, {1, 0}}), 1,
       2, {0, 0}},
      {"a grid too large to count", task(SegmentType::Matrix, 2, 0, false, false, MatrixMap{1ULL << 33, 1ULL << 33, {1, 0}}),
       2, 2, {1, 0}},
      {"an offset near the end never wraps",
       task(SegmentType::Matrix, 2, ~0ULL - 1, false, false, MatrixMap{2, 1, {0, 1}}), 2, 3, {-1, -1, -1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every LED starts as the sentinel, so any LED the mapping leaves alone reads back as -1.
    std::vector<Color> leds(c.physical, untouched);
    map_segment_into_physical(picture(c.pixels), c.task, leds);
    EXPECT_EQ(sources(leds), c.expected);
  }
}

TEST(PixelMapping, ScalesByBrightnessInThirtyTwoBitFloats) {
  struct Case {
    std::uint8_t brightness;
    std::uint8_t in;
    std::uint8_t out;
  };
  // Worked values: 50% of 255 is 127.5 and gives 128, 1% of 255 is 2.55 and gives 3, 1% of 128 is
  // 1.28 and gives 1, 99% of 255 is 252.45 and gives 252, 50% of 1 gives 1, and 200% leaves 77
  // unchanged.
  const Case cases[] = {{100, 255, 255}, {100, 1, 1},  {0, 255, 0},  {50, 255, 128}, {50, 1, 1},
                        {1, 255, 3},     {1, 128, 1},  {99, 255, 252}, {200, 77, 77}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.brightness) << "% of " << int(c.in));
    const std::vector<std::uint8_t> rgb{c.in, c.in, c.in};
    std::vector<Color> leds(1);
    map_segment_into_physical(rgb, task(SegmentType::Single, 1, 0, false, false, std::nullopt, c.brightness), leds);
    EXPECT_EQ(leds[0], (Color{c.out, c.out, c.out}));
  }
}

TEST(RenderSize, FollowsTheTargetKind) {
  struct Case {
    std::string name;
    TargetTask task;
    std::optional<RenderSize> expected;
  };
  // A single target renders one pixel whatever its count; a linear one renders count by 1 and
  // nothing at count 0; a matrix map gives columns by rows and nothing at zero columns; a matrix
  // or preset without a map falls back to count by 1.
  const std::vector<Case> cases{
      {"single", task(SegmentType::Single, 0), RenderSize{1, 1}},
      {"linear", task(SegmentType::Linear, 30), RenderSize{30, 1}},
      {"empty linear", task(SegmentType::Linear, 0), std::nullopt},
      {"matrix", task(SegmentType::Matrix, 6, 0, false, false, MatrixMap{3, 2, {}}), RenderSize{3, 2}},
      {"matrix without columns", task(SegmentType::Preset, 6, 0, false, false, MatrixMap{0, 2, {}}), std::nullopt},
      {"matrix without a map", task(SegmentType::Matrix, 8), RenderSize{8, 1}},
      {"empty preset without a map", task(SegmentType::Preset, 0), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(render_size(c.task), c.expected);
  }
}

}  // namespace
}  // namespace manager::runner
