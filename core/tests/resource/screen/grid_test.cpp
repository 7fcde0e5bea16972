/*
 * Tests sample_bgra_grid, which reads one pixel at the centre of each cell of a columns-by-rows
 * grid laid over a rectangle of a BGRA frame. Each pixel is packed into a cell as red << 16 |
 * green << 8 | blue, and the cells are filled row after row. The outside rule decides whether a
 * cell whose pixel falls past the bytes is left as it was or is set to zero.
 */
#include "resource/screen/grid.h"

#include <cstdint>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

namespace screen {
namespace {

// A BGRA frame whose every pixel names its position: blue = x, green = y, red = 0x80.
std::vector<std::uint8_t> position_frame(std::uint32_t width, std::uint32_t height) {
  std::vector<std::uint8_t> bytes;
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      bytes.insert(bytes.end(), {static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y), 0x80, 0xFF});
    }
  }
  return bytes;
}

// Expected cell value for frame pixel (x, y): red 0x80 in the top byte, then y, then x.
constexpr std::uint64_t at(std::uint64_t x, std::uint64_t y) { return 0x800000 | y << 8 | x; }
// Sentinel that no sampled pixel of these frames can equal, so a cell that still holds it was not
// written.
constexpr std::uint64_t UNTOUCHED = 0xDEAD;
constexpr std::uint64_t ZEROED = 0;

struct GridCase {
  const char* name;
  std::size_t columns;
  std::size_t rows;
  interface::PixelRect rect;
  std::size_t cell_count;
  OutsidePixel outside;
  std::vector<std::uint64_t> expected;
};

// A cell's pixel is floor(left + (column + 0.5) * width / columns), and rows are handled the same
// way. For example, 60 wide in 4 columns gives 7.5, 22.5, 37.5 and 52.5, which floor to 7, 22, 37
// and 52. 33 high in 2 rows gives 8.25 and 24.75, which floor to 8 and 24.
TEST(GridSampler, SamplesCellCentresOfTheRectangle) {
  const auto frame = position_frame(60, 33);
  const std::vector<GridCase> cases = {
      {"4x2 over the full frame", 4, 2, {0, 0, 60, 33}, 8, OutsidePixel::Keep,
       {at(7, 8), at(22, 8), at(37, 8), at(52, 8), at(7, 24), at(22, 24), at(37, 24), at(52, 24)}},
      {"1x1 takes the centre", 1, 1, {0, 0, 60, 33}, 1, OutsidePixel::Keep, {at(30, 16)}},
      {"1x1 of an even rectangle rounds half away from zero", 1, 1, {10, 4, 4, 2}, 1, OutsidePixel::Keep,
       {at(12, 5)}},
      {"offset rectangle", 2, 1, {20, 10, 5, 3}, 2, OutsidePixel::Keep, {at(21, 11), at(23, 11)}},
      {"zero-sized rectangle reads its corner", 2, 2, {5, 6, 0, 0}, 4, OutsidePixel::Keep,
       {at(5, 6), at(5, 6), at(5, 6), at(5, 6)}},
      {"short output: only existing cells", 4, 2, {0, 0, 60, 33}, 3, OutsidePixel::Keep,
       {at(7, 8), at(22, 8), at(37, 8)}},
      {"empty output", 4, 2, {0, 0, 60, 33}, 0, OutsidePixel::Keep, {}},
      {"0 columns writes nothing", 0, 2, {0, 0, 60, 33}, 2, OutsidePixel::Zero, {UNTOUCHED, UNTOUCHED}},
      {"0 rows writes nothing", 2, 0, {0, 0, 60, 33}, 2, OutsidePixel::Zero, {UNTOUCHED, UNTOUCHED}},
      {"beyond the bytes: keep", 1, 2, {0, 32, 1, 2}, 2, OutsidePixel::Keep, {at(0, 32), UNTOUCHED}},
      {"beyond the bytes: zero", 1, 2, {0, 32, 1, 2}, 2, OutsidePixel::Zero, {at(0, 32), ZEROED}},
      {"far outside saturates instead of wrapping", 1, 1,
       {std::numeric_limits<std::uint32_t>::max(), std::numeric_limits<std::uint32_t>::max(),
        std::numeric_limits<std::uint32_t>::max(), std::numeric_limits<std::uint32_t>::max()},
       1, OutsidePixel::Zero, {ZEROED}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cells start as UNTOUCHED, so the expected values show which ones the sampler wrote.
    std::vector<std::uint64_t> cells(c.cell_count, UNTOUCHED);
    sample_bgra_grid(frame, 60 * 4, c.columns, c.rows, c.rect, cells, c.outside);
    EXPECT_EQ(cells, c.expected);
  }
}

// Needing only three bytes means the last pixel of a frame whose alpha is cut off can still be
// read.
TEST(GridSampler, AReadNeedsOnlyBlueGreenAndRedOfTheLastPixel) {
  // Three bytes of the last pixel are enough; its alpha may be cut off.
  const std::vector<std::uint8_t> bytes = {0x01, 0x02, 0x03};
  std::vector<std::uint64_t> cells(1, UNTOUCHED);
  sample_bgra_grid(bytes, 4, 1, 1, {0, 0, 1, 1}, cells);
  EXPECT_EQ(cells[0], 0x030201u);

  // With two bytes the blue, green and red bytes are not all present, so the pixel counts as
  // outside and Zero clears the cell.
  const std::vector<std::uint8_t> two = {0x01, 0x02};
  sample_bgra_grid(two, 4, 1, 1, {0, 0, 1, 1}, cells, OutsidePixel::Zero);
  EXPECT_EQ(cells[0], 0u);
}

// Columns times rows would overflow, so the test only ends if the sampler stops once the output is
// full.
TEST(GridSampler, HugeGridWithShortOutputStopsEarly) {
  const auto frame = position_frame(4, 4);
  std::vector<std::uint64_t> cells(2, UNTOUCHED);
  // With this many columns over 4 pixels each cell is far narrower than a pixel, so both cells
  // sample (0, 0).
  const std::size_t huge = std::numeric_limits<std::size_t>::max() / 2;
  sample_bgra_grid(frame, 16, huge, huge, {0, 0, 4, 4}, cells);
  EXPECT_EQ(cells, (std::vector<std::uint64_t>{at(0, 0), at(0, 0)}));
}

}  // namespace
}  // namespace screen
