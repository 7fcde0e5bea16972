/*
 * Runs the capture layer against a headless sway compositor through the Wayland platform. The
 * fixture starts sway with a solid background, connects, and installs the connection as the
 * process platform. The tests skip when no compositor socket is available. The compositor paints
 * asynchronously, so the tests poll until the frame turns the expected colour before checking it.
 */
#include "resource/screen/wayland.h"

#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kit/scoped_env.h"
#include "kit/sway.h"
#include "resource/screen/frame_checks.h"
#include "resource/screen/capture.h"
#include "resource/screen/limits.h"
#include "resource/screen/subscription.h"

namespace screen {
namespace {

using testing_checks::is_solid;

// Fixture that starts a compositor, connects to it and installs that connection as the platform
// for each test.
class WaylandCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    CAPTURE_MAX_PIXELS.store(DEFAULT_CAPTURE_MAX_PIXELS);
    discard_all_capturers();
    // With no socket sway is not available, and the test is skipped with sway's error rather than
    // failed.
    if (sway.socket().empty()) GTEST_SKIP() << sway.error();
    // Generous: a loaded test machine can stall the compositor for a while.
    auto connected = WaylandPlatform::connect(sway.socket(), std::chrono::seconds(15));
    ASSERT_TRUE(connected.has_value()) << connected.error().message;
    platform = *connected;
    install_platform(platform);
  }
  void TearDown() override {
    discard_all_capturers();
    install_platform(nullptr);
  }

  // Captures until the frame is one colour: swaybg paints the output a moment after it starts.
  ::testing::AssertionResult capture_until_solid(ScreenSubscription& subscription, std::uint32_t rgb) {
    // Polls every 20 ms for up to 20 s, and any capture error ends the wait at once as a failure.
    std::vector<std::uint64_t> cells(8, 0);
    LastSampling last;
    SamplingRequest request{.columns = 4, .rows = 2, .region = {}, .reference_size = {}, .cells = cells};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      auto captured = subscription.capture_with_metadata(request, last);
      if (!captured) return ::testing::AssertionFailure() << captured.error().to_string();
      if (is_solid(subscription.cache(), rgb)) return ::testing::AssertionSuccess();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return ::testing::AssertionFailure() << "the output never showed the colour";
  }

  // The compositor starts with background 0x204060, the colour the tests wait for first.
  kit::Sway sway{0x204060};
  std::shared_ptr<WaylandPlatform> platform;
};

TEST_F(WaylandCapture, ListsAndCapturesTheOutput) {
  // The compositor must offer screen copy at version 3.
  EXPECT_EQ(platform->screencopy_version(), 3u);
  auto displays = list_displays();
  ASSERT_TRUE(displays.has_value()) << displays.error().to_string();
  ASSERT_EQ(displays->size(), 1u);
  EXPECT_EQ((*displays)[0].width, 1920u);
  EXPECT_EQ((*displays)[0].height, 1080u);
  EXPECT_EQ((*displays)[0].name, "HEADLESS-1");

  auto subscription = ScreenSubscription::create(0);
  ASSERT_TRUE(subscription.has_value()) << subscription.error().to_string();
  ASSERT_TRUE(capture_until_solid(*subscription, 0x204060));
  // The tests keep this reference across later captures and rely on it following the
  // subscription's cache.
  const CachedFrameData& cache = subscription->cache();
  testing_checks::expect_default_budget_frame_of_1080p(cache);

  // An unchanged screen is the same frame; a new colour is a new one.
  std::vector<std::uint64_t> cells(8, 0);
  LastSampling last;
  SamplingRequest request{.columns = 4, .rows = 2, .region = {}, .reference_size = {}, .cells = cells};
  ASSERT_TRUE(subscription->capture_with_metadata(request, last).has_value());
  EXPECT_EQ(cells, std::vector<std::uint64_t>(8, 0x204060));
  // A second capture of an unchanged screen must keep the same sequence.
  const auto sequence = cache.sequence;
  ASSERT_TRUE(subscription->capture_with_metadata(request, last).has_value());
  EXPECT_EQ(cache.sequence, sequence);

  ASSERT_TRUE(sway.set_background(0xC0FFEE));
  ASSERT_TRUE(capture_until_solid(*subscription, 0xC0FFEE));
  EXPECT_GT(cache.sequence, sequence);

  // A budget change discards the capturer, so the helper is used again while the subscription
  // re-acquires one at full resolution.
  set_capture_max_pixels(0);
  ASSERT_TRUE(capture_until_solid(*subscription, 0xC0FFEE));
  EXPECT_EQ(cache.width, 1920u);
  EXPECT_EQ(cache.height, 1080u);
}

// An index past the output list fails with a message naming the index, and the connection can
// still grab output 0 afterwards.
TEST_F(WaylandCapture, AnOutputBeyondTheListFailsTheGrab) {
  auto grabbed = platform->grab(1);
  ASSERT_FALSE(grabbed.has_value());
  EXPECT_EQ(grabbed.error().message, "no Wayland output at index 1");
  const auto usable = platform->grab(0);  // the connection is still usable
  EXPECT_TRUE(usable.has_value()) << usable.error().message;
}

// Detection: Wayland when WAYLAND_DISPLAY reaches a compositor with screen copy; without one (and
// without DISPLAY) the display list fails with the reason.
TEST_F(WaylandCapture, TheProcessPlatformFollowsWaylandDisplay) {
  // DISPLAY is removed so that only WAYLAND_DISPLAY can select a platform.
  kit::ScopedEnv env;
  env.set("DISPLAY", std::nullopt);
  env.set("WAYLAND_DISPLAY", sway.socket());
  // Clearing the installed platform makes current_platform() pick one from the environment.
  install_platform(nullptr);
  EXPECT_NE(dynamic_cast<WaylandPlatform*>(current_platform().get()), nullptr);

  // A socket name that does not exist makes listing fail with ENOENT under the "display list"
  // context.
  env.set("WAYLAND_DISPLAY", sway.socket() + "-gone");
  install_platform(nullptr);
  EXPECT_EQ(list_displays(), std::unexpected(ScreenCaptureError(ScreenCaptureError::OsError{"display list", ENOENT})));
}

// Connecting to a socket path in an empty temporary directory must fail, and the error must carry
// the connect prefix.
TEST(WaylandPlatform, ConnectFailsWithoutACompositor) {
  test_support::TempDir dir;
  auto connected = WaylandPlatform::connect((dir.path() / "wayland-0").string());
  ASSERT_FALSE(connected.has_value());
  EXPECT_TRUE(connected.error().message.starts_with("cannot connect to the Wayland display: "))
      << connected.error().message;
}

}  // namespace
}  // namespace screen
