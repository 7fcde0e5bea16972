#pragma once

// The one grid sampler of the service: reads one pixel per cell, at the cell centre, from a BGRA
// frame into 0xRRGGBB cells. Native effects (keep rule) and Lua effects (zero rule) both use it.

#include <cstddef>
#include <cstdint>
#include <span>

#include "interface/screen_region.h"

namespace screen {

// What happens to a cell whose pixel lies beyond the pixel bytes.
enum class OutsidePixel : std::uint8_t {
  Keep,  // the cell keeps its value (native effects)
  Zero,  // the cell becomes 0 (Lua effects)
};

// Samples `columns` x `rows` cells over `rect` of a BGRA frame with rows of `stride` bytes into
// `cells`, row-major (cell row * columns + column). Cell centres are placed in single-precision
// floating point and rounded half away from zero; every offset saturates instead of wrapping.
// Cells beyond `cells` are not written; with 0 rows or 0 columns nothing is. Never fails.
void sample_bgra_grid(std::span<const std::uint8_t> pixels, std::size_t stride, std::size_t columns,
                      std::size_t rows, interface::PixelRect rect, std::span<std::uint64_t> cells,
                      OutsidePixel outside = OutsidePixel::Keep);

}  // namespace screen
