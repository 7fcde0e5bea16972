/*
 * Converts HSV to RGB with the usual six-sector formula: chroma c, the middle component x and the
 * offset m are computed in float, and channel() scales each result to 0..255 before packing red
 * into the low byte.
 */
#include "plugin/host/effect/hsv.h"

#include <algorithm>
#include <cmath>

namespace host::effect {

namespace {

std::uint32_t channel(float value) {
  const float scaled = std::round(value * 255.0f);
  if (!(scaled > 0.0f)) return 0;  // NaN too
  return scaled >= 255.0f ? 255u : static_cast<std::uint32_t>(scaled);
}

}  // namespace

std::uint32_t hsv_to_rgb(float h, float s, float v) {
  float hh = std::fmod(h, 360.0f);
  if (hh < 0.0f) hh += 360.0f;
  s = std::clamp(s, 0.0f, 1.0f);
  v = std::clamp(v, 0.0f, 1.0f);
  const float c = v * s;
  // For h = 90, s = v = 1: c = 1, fmod(1.5, 2) = 1.5, x = 1 * (1 - 0.5) = 0.5, so the second
  // sector gives 128 | 255 << 8.
  const float x = c * (1.0f - std::fabs(std::fmod(hh / 60.0f, 2.0f) - 1.0f));
  const float m = v - c;
  float r1 = 0.0f, g1 = 0.0f, b1 = 0.0f;
  if (hh < 60.0f) {
    r1 = c, g1 = x;
  } else if (hh < 120.0f) {
    r1 = x, g1 = c;
  } else if (hh < 180.0f) {
    g1 = c, b1 = x;
  } else if (hh < 240.0f) {
    g1 = x, b1 = c;
  } else if (hh < 300.0f) {
    r1 = x, b1 = c;
  } else {
    r1 = c, b1 = x;
  }
  return channel(r1 + m) | channel(g1 + m) << 8 | channel(b1 + m) << 16;
}

}  // namespace host::effect
