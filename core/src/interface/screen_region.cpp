#include "interface/screen_region.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace interface {
namespace {

// One axis of a custom region: start s and length n in reference units R, on a frame of F pixels
// (F at least 1). Returns the start and length in frame pixels.
std::pair<std::uint32_t, std::uint32_t> cut_axis(std::uint32_t s, std::uint32_t n, std::uint32_t r, std::uint32_t f) {
  if (r == 0) r = f;
  const std::uint32_t p = std::min(s, r - 1);
  std::uint32_t q = 0;
  if (__builtin_add_overflow(p, std::max<std::uint32_t>(n, 1), &q)) q = std::numeric_limits<std::uint32_t>::max();
  q = std::min(q, r);
  q = std::max(q, p + 1);
  // q <= R, so q*F + R - 1 <= R*(F + 1) - 1 < 2^64.
  const std::uint64_t f64 = f;
  const std::uint64_t r64 = r;
  std::uint64_t a = std::uint64_t{p} * f64 / r64;
  std::uint64_t b = (std::uint64_t{q} * f64 + r64 - 1) / r64;
  a = std::min(a, f64 - 1);
  b = std::max(b, a + 1);
  b = std::min(b, f64);
  return {static_cast<std::uint32_t>(a), static_cast<std::uint32_t>(std::max<std::uint64_t>(b - a, 1))};
}

}  // namespace

PixelRect ScreenRegion::bounds_in_frame(std::uint32_t reference_width, std::uint32_t reference_height,
                                        std::uint32_t frame_width, std::uint32_t frame_height) const {
  const std::uint32_t w = std::max<std::uint32_t>(frame_width, 1);
  const std::uint32_t h = std::max<std::uint32_t>(frame_height, 1);
  switch (kind) {
    case Kind::Full: return {0, 0, w, h};
    case Kind::Top: return {0, 0, w, 1};
    case Kind::Bottom: return {0, h - 1, w, 1};
    case Kind::Left: return {0, 0, 1, h};
    case Kind::Right: return {w - 1, 0, 1, h};
    case Kind::Custom: break;
  }
  const auto [x, width] = cut_axis(custom.x, custom.width, reference_width, w);
  const auto [y, height] = cut_axis(custom.y, custom.height, reference_height, h);
  return {x, y, width, height};
}

}  // namespace interface
