#pragma once

// Checks shared by the capture tests of every platform back end.

#include <cstdint>

#include <gtest/gtest.h>

#include "resource/screen/subscription.h"

namespace screen::testing_checks {

// Every pixel of the cached frame is `rgb`, opaque.
inline bool is_solid(const CachedFrameData& cache, std::uint32_t rgb) {
  if (cache.pixels.size() != std::size_t{cache.width} * cache.height * 4 || cache.pixels.empty()) return false;
  for (std::size_t i = 0; i < cache.pixels.size(); i += 4) {
    const std::uint32_t value = std::uint32_t{cache.pixels[i + 2]} << 16 | cache.pixels[i + 1] << 8 | cache.pixels[i];
    if (value != rgb || cache.pixels[i + 3] != 0xFF) return false;
  }
  return true;
}

// A 1920 x 1080 display captured under the default pixel budget.
inline void expect_default_budget_frame_of_1080p(const CachedFrameData& cache) {
  EXPECT_EQ(cache.width, 60u);
  EXPECT_EQ(cache.height, 33u);
  EXPECT_EQ(cache.stride, 240u);
  EXPECT_EQ(cache.source_width, 1920u);
  EXPECT_EQ(cache.source_height, 1080u);
}

}  // namespace screen::testing_checks
