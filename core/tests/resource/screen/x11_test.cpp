/*
 * Runs screen capture tests against a virtual X server, once per bool parameter handed to
 * kit::Xvfb, with the instances named "Shm" and "PlainGetImage". SetUp resets the pixel budget and
 * the capturers, paints the root window a known colour and installs an X11Platform for that
 * display. TearDown discards the capturers and installs no platform, so the next test starts
 * empty. A separate test with no display variables expects listing displays and creating a
 * subscription to fail with the same OS error.
 */
#include "resource/screen/x11.h"

#include <cstdlib>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "kit/xvfb.h"
#include "resource/screen/frame_checks.h"
#include "resource/screen/capture.h"
#include "resource/screen/limits.h"
#include "resource/screen/subscription.h"

namespace screen {
namespace {

class X11Capture : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    // The budget is restored here because the capture test sets it to zero near its end.
    CAPTURE_MAX_PIXELS.store(DEFAULT_CAPTURE_MAX_PIXELS);
    discard_all_capturers();
    // An empty display name means the virtual server did not start, so the test is skipped with
    // its error rather than failed.
    if (xvfb.display().empty()) GTEST_SKIP() << xvfb.error();
    ASSERT_TRUE(xvfb.paint_root(0x204060));
    install_platform(std::make_shared<X11Platform>(xvfb.display()));
  }
  void TearDown() override {
    discard_all_capturers();
    install_platform(nullptr);
  }

  static void expect_solid(const CachedFrameData& cache, std::uint32_t rgb) {
    EXPECT_TRUE(testing_checks::is_solid(cache, rgb)) << "not every pixel is " << std::hex << rgb;
  }

  kit::Xvfb xvfb{"1920x1080x24", GetParam()};
};

TEST_P(X11Capture, ListsAndCapturesTheScreen) {
  auto displays = list_displays();
  ASSERT_TRUE(displays.has_value()) << displays.error().to_string();
  ASSERT_EQ(displays->size(), 1u);
  EXPECT_EQ((*displays)[0].width, 1920u);
  EXPECT_EQ((*displays)[0].height, 1080u);
  EXPECT_FALSE((*displays)[0].name.empty());

  auto subscription = ScreenSubscription::create(0);
  ASSERT_TRUE(subscription.has_value()) << subscription.error().to_string();
  std::vector<std::uint64_t> cells(8, 0);
  LastSampling last;
  // Four columns by two rows gives the eight cells that the sampling fills.
  SamplingRequest request{.columns = 4, .rows = 2, .region = {}, .reference_size = {}, .cells = cells};
  auto captured = subscription->capture_with_metadata(request, last);
  ASSERT_TRUE(captured.has_value()) << captured.error().to_string();
  const CachedFrameData& cache = subscription->cache();
  testing_checks::expect_default_budget_frame_of_1080p(cache);
  expect_solid(cache, 0x204060);
  // Each of the eight cells holds the painted root colour.
  EXPECT_EQ(cells, std::vector<std::uint64_t>(8, 0x204060));

  ASSERT_TRUE(subscription->capture_with_metadata(request, last).has_value());
  EXPECT_EQ(cache.sequence, 1u);  // unchanged screen

  ASSERT_TRUE(xvfb.paint_root(0xC0FFEE));
  // After repainting, the next capture stores a new frame, so the sequence moves from 1 to 2.
  ASSERT_TRUE(subscription->capture_with_metadata(request, last).has_value());
  EXPECT_EQ(cache.sequence, 2u);
  expect_solid(cache, 0xC0FFEE);

  // With a zero pixel budget, the cached frame keeps the screen's full 1920x1080 size.
  set_capture_max_pixels(0);
  ASSERT_TRUE(subscription->capture_with_metadata(request, last).has_value());
  EXPECT_EQ(cache.width, 1920u);
  EXPECT_EQ(cache.height, 1080u);
  expect_solid(cache, 0xC0FFEE);
}

// The lambda turns true and false into readable instance names in test output.
INSTANTIATE_TEST_SUITE_P(SharedMemory, X11Capture, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Shm" : "PlainGetImage"; });

TEST(NoDisplay, DisplayListFails) {
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  install_platform(nullptr);
  EXPECT_EQ(list_displays(), std::unexpected(ScreenCaptureError(ScreenCaptureError::OsError{"display list", 0})));
  EXPECT_EQ(ScreenSubscription::create(0).error(), ScreenCaptureError(ScreenCaptureError::OsError{"display list", 0}));
}

}  // namespace
}  // namespace screen
