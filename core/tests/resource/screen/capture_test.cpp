/*
 * Tests the screen capture layer against a fake platform: budget snapping and halving, capture
 * method names, error texts, the shared capturer table and the frames a capturer produces. The
 * budget, frame rate and lock flag are process-wide atomics, and the capturer table is shared
 * through capture_manager(), so the fixture resets all of them and installs a fresh fake before
 * each test. Changing the budget bumps CAPTURE_GEN and empties the table. A capturer asks the
 * platform for its display list before each grab, and the two steps report failures under
 * different contexts.
 */
#include "resource/screen/capture.h"

#include <cstdint>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "kit/fake_screen.h"
#include "resource/screen/limits.h"

namespace screen {
namespace {

// Fixture for tests that need the shared capturer table and a fake platform behind it.
class ScreenCapture : public ::testing::Test {
 protected:
  // Every global is reset here because another test may have changed the budget, rate or lock and
  // left those values behind.
  void SetUp() override {
    CAPTURE_MAX_PIXELS.store(DEFAULT_CAPTURE_MAX_PIXELS);
    CAPTURE_FPS.store(DEFAULT_CAPTURE_FPS);
    CAPTURE_SAMPLING_CONFIG_LOCKED.store(false);
    // Capturers are dropped before the new fake is installed, so no entry left from an earlier
    // test keeps reading from that test's platform.
    discard_all_capturers();
    install_platform(platform);
  }
  void TearDown() override {
    discard_all_capturers();
    // Clears the installed platform; the Wayland tests show that after this the process platform
    // is detected again from the environment.
    install_platform(nullptr);
  }

  std::uint64_t references(std::size_t index) {
    return *capture_manager().with_lock([&](ScreenCaptureManager& m) { return m.reference_count(index); });
  }
  // Number of entries in the capturer table, read under the manager's lock; with_lock hands the
  // result back wrapped, hence the dereference.
  std::size_t entries() {
    return *capture_manager().with_lock([](ScreenCaptureManager& m) { return m.size(); });
  }

  std::shared_ptr<kit::FakeScreenPlatform> platform = std::make_shared<kit::FakeScreenPlatform>();
};

// Inputs snap to the nearest allowed size and ties go to the larger one: 1440 is 864 from both 576
// and 2304 and gives 2304. 250000 is nearer 230400 than any other size. Zero stays zero (no cap),
// and anything above 2073600 is clamped to 2073600.
TEST(CaptureLimits, BudgetSnapsToTheNearestFrameSize) {
  const struct {
    std::uint32_t in, out;
  } cases[] = {{0, 0},         {1, 576},         {576, 576},       {1440, 2304},       {2304, 2304},
               {2952, 3600},   {9000, 14400},    {250000, 230400}, {2073600, 2073600}, {4000000, 2073600},
               {0xFFFFFFFF, 2073600}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(normalize_capture_max_pixels(c.in), c.out);
  }
}

// Both sides are halved with integer division until width times height fits the budget, and
// neither side goes below 1. For example, 1920x1080 becomes 120x67 (8040 pixels), then 60x33
// (1980, which fits 2304). 10000x1 at 576 stops at 312x1 because the height stays 1, a budget of 0
// leaves the size as it is, and 0x0 becomes 1x1.
TEST(CaptureLimits, HalvingFitsTheBudget) {
  const struct {
    std::uint32_t w, h, budget, out_w, out_h;
  } cases[] = {
      {1920, 1080, 2304, 60, 33}, {2560, 1440, 2304, 40, 22},      {1280, 1024, 2304, 40, 32},
      {1920, 1080, 0, 1920, 1080}, {1920, 1080, 2073600, 1920, 1080}, {0, 0, 2304, 1, 1},
      {10000, 1, 576, 312, 1},     {1, 1, 576, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " budget " << c.budget);
    EXPECT_EQ(downscaled_size(c.w, c.h, c.budget), std::make_pair(c.out_w, c.out_h));
  }
}

// Matching ignores case for the three accepted names, but it is otherwise exact.
TEST(CaptureLimits, CaptureMethodNames) {
  for (const char* name : {"native", "NATIVE", "gdi", "GDI", "Dxgi", "dxgi"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(CaptureMethod::from_str(name).has_value());
  }
  // A leading space, a suffix or an empty name is rejected, and the error text repeats the name as
  // given.
  for (const char* name : {"wgc", "WGC", "", " gdi", "native2"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(CaptureMethod::from_str(name), std::unexpected(std::string("Unknown capture method: ") + name));
  }
}

// In to_string an OsError code is printed as eight upper-case hex digits, while debug() prints it
// in decimal (0xAB as 171).
TEST(CaptureLimits, ErrorTexts) {
  const struct {
    ScreenCaptureError error;
    const char* text;
    const char* debug;
  } cases[] = {
      {ScreenCaptureError::Unsupported{"no X"}, "Screen capture unsupported: no X", "Unsupported(\"no X\")"},
      {ScreenCaptureError::OsError{"image grab", 0xAB}, "Screen capture OS error (image grab): 0x000000AB",
       "OsError { context: \"image grab\", code: 171 }"},
      {ScreenCaptureError::BackendError{"lock", "gone"}, "Screen capture backend error (lock): gone",
       "BackendError { context: \"lock\", message: \"gone\" }"},
      {ScreenCaptureError::PermissionDenied{},
       "Screen capture permission denied: enable Corvane in System Settings > Privacy & Security > Screen & "
       "System Audio Recording, then restart Corvane",
       "PermissionDenied"},
      {ScreenCaptureError::InvalidState{"Monitor index out of range"},
       "Screen capture invalid state: Monitor index out of range", "InvalidState(\"Monitor index out of range\")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.debug);
    EXPECT_EQ(c.error.to_string(), c.text);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

// A budget that snaps to the current value must not discard capturers or bump the generation.
TEST_F(ScreenCapture, BudgetChangeDiscardsCapturersOnce) {
  platform->add_solid_display(64, 36, 0x112233);
  ASSERT_TRUE(capture_manager().with_lock([](ScreenCaptureManager& m) { return m.acquire(0); })->has_value());
  const std::uint64_t generation = CAPTURE_GEN.load();

  set_capture_max_pixels(2000);  // snaps to the current 2304
  EXPECT_EQ(entries(), 1u);
  EXPECT_EQ(CAPTURE_GEN.load(), generation);

  // 3000 snaps to 3600, a real change, so the table is emptied and the generation moves up by
  // exactly one.
  set_capture_max_pixels(3000);
  EXPECT_EQ(CAPTURE_MAX_PIXELS.load(), 3600u);
  EXPECT_EQ(entries(), 0u);
  EXPECT_EQ(CAPTURE_GEN.load(), generation + 1);
}

// Locking forces the default budget and a rate of 30, and unlocking restores neither 921600 nor
// 60.
TEST_F(ScreenCapture, LockFixesBudgetAndRateUnlockKeepsThem) {
  set_capture_max_pixels(921600);
  CAPTURE_FPS.store(60);
  set_capture_sampling_config_locked(true);
  EXPECT_TRUE(CAPTURE_SAMPLING_CONFIG_LOCKED.load());
  EXPECT_EQ(CAPTURE_MAX_PIXELS.load(), 2304u);
  EXPECT_EQ(CAPTURE_FPS.load(), 30);
  set_capture_sampling_config_locked(false);
  EXPECT_FALSE(CAPTURE_SAMPLING_CONFIG_LOCKED.load());
  EXPECT_EQ(CAPTURE_MAX_PIXELS.load(), 2304u);
  EXPECT_EQ(CAPTURE_FPS.load(), 30);
}

// A display with no name is called "Display" plus its index, a missing width reads as 0, and HDR
// is reported false here.
TEST_F(ScreenCapture, DisplayList) {
  platform->displays = {{"HDMI-1", 1920, 1080}, {std::nullopt, std::nullopt, 768}};
  auto displays = list_displays();
  ASSERT_TRUE(displays.has_value());
  EXPECT_EQ(*displays, (std::vector<DisplayInfo>{{0, "HDMI-1", 1920, 1080, false}, {1, "Display 1", 0, 768, false}}));
  EXPECT_EQ(*record::to_text((*displays)[0]),
            "{\n  \"index\": 0,\n  \"name\": \"HDMI-1\",\n  \"width\": 1920,\n  \"height\": 1080,\n  \"is_hdr\": false\n}");

  // A failed display listing becomes OsError "display list" carrying the platform code; the
  // platform message is not kept.
  platform->list_error = PlatformError{7, "broken"};
  EXPECT_EQ(list_displays(), std::unexpected(ScreenCaptureError(ScreenCaptureError::OsError{"display list", 7})));
}

// Each acquire of an index adds one reference, and each release removes one; the entry leaves the
// table when its count reaches zero.
TEST_F(ScreenCapture, ReferencesAreCounted) {
  platform->add_solid_display(64, 36, 0);
  capture_manager().with_lock([&](ScreenCaptureManager& m) {
    EXPECT_TRUE(m.acquire(0).has_value());
    EXPECT_TRUE(m.acquire(0).has_value());
    m.release(0);
    EXPECT_EQ(m.reference_count(0), 1u);
    EXPECT_NE(m.find(0), nullptr);
    m.release(0);
    EXPECT_EQ(m.find(0), nullptr);
    m.release(0);  // nothing to release
    // Acquiring a display that does not exist fails and leaves no entry in the table.
    EXPECT_EQ(m.acquire(1), std::unexpected(ScreenCaptureError(ScreenCaptureError::InvalidState{
                                "Monitor index out of range"})));
    EXPECT_EQ(m.size(), 0u);
  });
}

// An RGBA image whose pixel (x, y) encodes its position: red x % 256, green y % 256, blue the
// high bits of both.
kit::FakeScreenPlatform::Image position_image(std::uint32_t width, std::uint32_t height) {
  // Alpha is 0x7F, not opaque, so the test can see that alpha is copied unchanged into the frame.
  kit::FakeScreenPlatform::Image image{width, height, {}};
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      // Bytes are appended in source RGBA order, one row after another with no padding, so the
      // stride is width times 4.
      image.rgba.insert(image.rgba.end(), {static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y),
                                           static_cast<std::uint8_t>((x >> 8) | (y >> 8) << 4), 0x7F});
    }
  }
  return image;
}

// At the default budget 1920x1080 becomes 60x33, each row takes 240 bytes, and the source size is
// still reported.
TEST_F(ScreenCapture, CaptureHalvesByNearestNeighbourIntoBgra) {
  platform->displays = {{"one", 1920, 1080}};
  platform->images[0] = position_image(1920, 1080);
  auto capturer = DisplayCapturer::with_output(0);
  ASSERT_TRUE(capturer.has_value());
  auto frame = (*capturer)->capture();
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->width, 60u);
  EXPECT_EQ(frame->height, 33u);
  EXPECT_EQ(frame->stride, 240u);
  EXPECT_EQ(frame->source_width, 1920u);
  EXPECT_EQ(frame->source_height, 1080u);
  ASSERT_EQ(frame->pixels.size(), 60u * 33 * 4);
  // Target (x, y) reads source (floor((x + 0.5) * 32), floor((y + 0.5) * 1080 / 33)).
  for (const auto& [x, y] : {std::pair{0u, 0u}, {59u, 32u}, {7u, 8u}, {30u, 16u}}) {
    SCOPED_TRACE(testing::Message() << x << "," << y);
    // Same centre sampling in integer form: (2x + 1) * 1920 / 120 equals (2x + 1) * 16, so x = 59
    // reads column 1904, and y = 32 reads row 65 * 1080 / 66 = 1063.
    const std::uint32_t sx = (2 * x + 1) * 1920 / 120;
    const std::uint32_t sy = (2 * y + 1) * 1080 / 66;
    const std::uint8_t* p = &frame->pixels[(y * 60 + x) * 4];
    EXPECT_EQ(p[0], static_cast<std::uint8_t>((sx >> 8) | (sy >> 8) << 4));  // blue
    EXPECT_EQ(p[1], static_cast<std::uint8_t>(sy));                           // green
    EXPECT_EQ(p[2], static_cast<std::uint8_t>(sx));                           // red
    EXPECT_EQ(p[3], 0x7F);                                                    // alpha
  }

  // With a budget of 0 the frame keeps full resolution, so the last pixel maps straight to source
  // (1919, 1079).
  CAPTURE_MAX_PIXELS.store(0);
  frame = (*capturer)->capture();
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->width, 1920u);
  EXPECT_EQ(frame->pixels.size(), 1920u * 1080 * 4);
  const std::uint8_t* p = &frame->pixels[(1079 * 1920 + 1919) * 4];
  EXPECT_EQ(p[2], static_cast<std::uint8_t>(1919));
  EXPECT_EQ(p[1], static_cast<std::uint8_t>(1079));
}

// Each failure is set up alone and cleared before the next, so every error comes from one cause.
TEST_F(ScreenCapture, CaptureFailures) {
  platform->add_solid_display(64, 36, 0x010203);
  auto capturer = DisplayCapturer::with_output(0);
  ASSERT_TRUE(capturer.has_value());
  ASSERT_TRUE((*capturer)->capture().has_value());

  // A grab failure is reported as OsError "image grab" with the platform's code.
  platform->grab_error = PlatformError{3, "BadMatch"};
  EXPECT_EQ((*capturer)->capture().error(), ScreenCaptureError(ScreenCaptureError::OsError{"image grab", 3}));
  platform->grab_error.reset();

  // A buffer smaller than its promised size is also an image grab error, and it carries code 0.
  platform->images[0].rgba.resize(10);  // shorter than its size promises
  EXPECT_EQ((*capturer)->capture().error(), ScreenCaptureError(ScreenCaptureError::OsError{"image grab", 0}));

  // The capturer lists displays before each grab, so a listing failure surfaces from capture()
  // under "display list".
  platform->list_error = PlatformError{2, "gone"};
  EXPECT_EQ((*capturer)->capture().error(), ScreenCaptureError(ScreenCaptureError::OsError{"display list", 2}));
  platform->list_error.reset();

  // When its display disappears, an existing capturer reports an out-of-range index rather than a
  // grab error.
  platform->displays.clear();
  EXPECT_EQ((*capturer)->capture().error(),
            ScreenCaptureError(ScreenCaptureError::InvalidState{"Monitor index out of range"}));
}

}  // namespace
}  // namespace screen
