#include "resource/screen/grid.h"

#include <cmath>
#include <limits>

namespace screen {
namespace {

constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > U64_MAX - b ? U64_MAX : a + b; }

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t product = 0;
  return __builtin_mul_overflow(a, b, &product) ? U64_MAX : product;
}

// The rounded value as u32: negative (and NaN) gives 0, too large gives the largest value.
std::uint32_t to_u32_saturating(float value) {
  if (!(value > 0.0f)) return 0;
  if (value >= 4294967295.0f) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(value);
}

// The pixel position of cell `index` of `count` along an axis starting at `start` with `length`
// pixels: the cell centre, taken as the middle for a single cell.
std::uint64_t centre(std::size_t index, std::size_t count, std::uint32_t start, std::uint32_t length) {
  float fraction = 0.5f;
  if (count != 1) {
    fraction = (static_cast<float>(index) + 0.5f) / static_cast<float>(count);
    if (fraction > 1.0f) fraction = 1.0f;
  }
  const float span = length == 0 ? 0.0f : static_cast<float>(length - 1);
  return static_cast<std::uint64_t>(start) + to_u32_saturating(std::round(fraction * span));
}

}  // namespace

void sample_bgra_grid(std::span<const std::uint8_t> pixels, std::size_t stride, std::size_t columns,
                      std::size_t rows, interface::PixelRect rect, std::span<std::uint64_t> cells, OutsidePixel outside) {
  if (columns == 0 || rows == 0) return;
  for (std::size_t i = 0; i < rows; ++i) {
    // Cells are written in index order: once a row starts past the output, nothing more fits.
    if (saturating_mul(i, columns) >= cells.size()) return;
    const std::uint64_t row_offset = saturating_mul(centre(i, rows, rect.y, rect.height), stride);
    for (std::size_t j = 0; j < columns; ++j) {
      const std::size_t index = i * columns + j;
      if (index >= cells.size()) break;
      const std::uint64_t px = centre(j, columns, rect.x, rect.width);
      const std::uint64_t offset = saturating_add(row_offset, saturating_mul(px, 4));
      if (saturating_add(offset, 2) >= pixels.size()) {
        if (outside == OutsidePixel::Zero) cells[index] = 0;
        continue;
      }
      const std::uint64_t blue = pixels[offset];
      const std::uint64_t green = pixels[offset + 1];
      const std::uint64_t red = pixels[offset + 2];
      cells[index] = red << 16 | green << 8 | blue;
    }
  }
}

}  // namespace screen
