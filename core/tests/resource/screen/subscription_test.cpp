/*
 * Tests ScreenSubscription, which holds one reference in the shared capturer table, caches the
 * last frame, and fills a caller's cells through capture_with_metadata. A LastSampling record kept
 * by the caller lets a call skip the grid when the frame, grid size, region key and display key
 * all match the previous call. When the budget changes, the generation moves on: the subscription
 * then acquires a new reference and treats its next frame as changed. A successful call returns
 * true when a frame was sampled and false when the subscription no longer has a capturer.
 */
#include "resource/screen/subscription.h"

#include <cstdint>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "kit/fake_screen.h"
#include "resource/screen/limits.h"

namespace screen {
namespace {

// Cell filler that no sampled colour here equals, used to detect cells left unwritten.
constexpr std::uint64_t SENTINEL = 0xDEAD;

class ScreenSubscriptions : public ::testing::Test {
 protected:
  // Each test starts with one 1920x1080 display filled with 0x336699, under the default budget.
  void SetUp() override {
    CAPTURE_MAX_PIXELS.store(DEFAULT_CAPTURE_MAX_PIXELS);
    discard_all_capturers();
    install_platform(platform);
    platform->add_solid_display(1920, 1080, 0x336699);
  }
  void TearDown() override {
    discard_all_capturers();
    install_platform(nullptr);
  }

  // Uses EXPECT rather than ASSERT because gtest's ASSERT macros cannot return from a function
  // with a value.
  ScreenSubscription subscribe(std::size_t index = 0) {
    auto subscription = ScreenSubscription::create(index);
    EXPECT_TRUE(subscription.has_value());
    return std::move(*subscription);
  }

  // Reference count of a display's entry in the shared table, taken under the manager's lock.
  std::uint64_t references(std::size_t index = 0) {
    return *capture_manager().with_lock([&](ScreenCaptureManager& m) { return m.reference_count(index); });
  }

  // A 4x2 request over the full region into `cells`.
  SamplingRequest request(std::vector<std::uint64_t>& out) {
    // An empty region and no reference size; the tests show that this samples the whole frame.
    return SamplingRequest{.columns = 4, .rows = 2, .region = {}, .reference_size = {}, .cells = out};
  }

  std::shared_ptr<kit::FakeScreenPlatform> platform = std::make_shared<kit::FakeScreenPlatform>();
};

// update_from returns true and bumps the sequence only when the pixels or sizes differ from the
// cached frame. Here it goes 1, stays 1, then becomes 2 for a new source width and 3 for new
// pixels.
TEST(FrameHash, UnchangedFramesAreRecognised) {
  std::vector<std::uint8_t> pixels(16, 1);
  CachedFrameData cache;
  const CapturedFrame frame{pixels, 8, 2, 2, 4, 4};
  EXPECT_TRUE(cache.update_from(frame));
  EXPECT_EQ(cache.sequence, 1u);
  EXPECT_FALSE(cache.update_from(frame));
  EXPECT_EQ(cache.sequence, 1u);

  // A change in source size alone counts as a new frame even with identical pixels.
  CapturedFrame other_source = frame;
  other_source.source_width = 5;
  EXPECT_TRUE(cache.update_from(other_source));
  pixels[3] = 2;
  EXPECT_TRUE(cache.update_from(CapturedFrame{pixels, 8, 2, 2, 5, 4}));
  EXPECT_EQ(cache.pixels, pixels);
  EXPECT_EQ(cache.sequence, 3u);

  // The sequence wraps from UINT64_MAX to 1, skipping 0.
  cache.sequence = UINT64_MAX;
  pixels[3] = 3;
  EXPECT_TRUE(cache.update_from(CapturedFrame{pixels, 8, 2, 2, 5, 4}));
  EXPECT_EQ(cache.sequence, 1u);  // never 0 again
}

// Cells are rewritten only when something that affects them changes: the frame, the grid size, the
// region key or the display key.
TEST_F(ScreenSubscriptions, SamplesOnlyWhatChanged) {
  ScreenSubscription subscription = subscribe();
  std::vector<std::uint64_t> cells(8, SENTINEL);
  LastSampling last;
  auto req = request(cells);
  // The first call always samples. At the default budget the cache is 60 wide, and last takes
  // sequence 1.
  ASSERT_EQ(subscription.capture_with_metadata(req, last), true);
  EXPECT_EQ(cells, std::vector<std::uint64_t>(8, 0x336699));
  EXPECT_EQ(subscription.cache().width, 60u);
  EXPECT_EQ(last.sequence, 1u);

  // Unchanged frame, same grid, region and display: the cells are left alone.
  std::fill(cells.begin(), cells.end(), SENTINEL);
  ASSERT_EQ(subscription.capture_with_metadata(req, last), true);
  EXPECT_EQ(subscription.cache().sequence, 1u);
  EXPECT_EQ(cells, std::vector<std::uint64_t>(8, SENTINEL));

  // Each change is applied to a copy of the request, and last records it, so the second identical
  // call in each round is skipped.
  struct Change {
    const char* name;
    void (*apply)(SamplingRequest&);
  };
  const Change changes[] = {
      {"grid size", [](SamplingRequest& r) { r.columns = 2; }},
      {"region key", [](SamplingRequest& r) { r.region_key = 9; }},
      {"display key", [](SamplingRequest& r) { r.display_key = 9; }},
  };
  for (const Change& change : changes) {
    SCOPED_TRACE(change.name);
    auto changed = req;
    change.apply(changed);
    std::fill(cells.begin(), cells.end(), SENTINEL);
    ASSERT_EQ(subscription.capture_with_metadata(changed, last), true);
    EXPECT_EQ(cells[0], 0x336699u);
    // And again with the same request: nothing more to do.
    std::fill(cells.begin(), cells.end(), SENTINEL);
    ASSERT_EQ(subscription.capture_with_metadata(changed, last), true);
    EXPECT_EQ(cells[0], SENTINEL);
  }

  // A changed picture.
  platform->set_solid(0, 1920, 1080, 0xABCDEF);
  ASSERT_EQ(subscription.capture_with_metadata(req, last), true);
  EXPECT_EQ(subscription.cache().sequence, 2u);
  EXPECT_EQ(cells, std::vector<std::uint64_t>(8, 0xABCDEF));
}

// A zero-column grid writes no cell, but last still stores the grid and sequence, so a repeat call
// counts as unchanged.
TEST_F(ScreenSubscriptions, EmptyGridWritesNothingButIsRecorded) {
  ScreenSubscription subscription = subscribe();
  std::vector<std::uint64_t> cells(4, SENTINEL);
  LastSampling last;
  SamplingRequest req{.columns = 0, .rows = 3, .region = {}, .reference_size = {}, .cells = cells};
  ASSERT_EQ(subscription.capture_with_metadata(req, last), true);
  EXPECT_EQ(cells, std::vector<std::uint64_t>(4, SENTINEL));
  EXPECT_EQ(last.grid, std::make_pair(std::size_t{0}, std::size_t{3}));
  EXPECT_EQ(last.sequence, 1u);
}

// The source image is rewritten in place, so the display size stays 1920x1080.
TEST_F(ScreenSubscriptions, RegionIsMeasuredInSourcePixels) {
  // Left half red, right half blue.
  platform->images[0].rgba.clear();
  for (int y = 0; y < 1080; ++y) {
    for (int x = 0; x < 1920; ++x) {
      const bool left = x < 960;
      platform->images[0].rgba.insert(platform->images[0].rgba.end(),
                                      {std::uint8_t(left ? 0xFF : 0), 0, std::uint8_t(left ? 0 : 0xFF), 0xFF});
    }
  }
  ScreenSubscription subscription = subscribe();
  std::vector<std::uint64_t> cells(1, SENTINEL);
  LastSampling last;
  // The rectangle is given in source pixels, 1200 to 1920, although the cached frame is only 60
  // wide; its centre at x = 1560 lies in the blue half.
  SamplingRequest req{.columns = 1, .rows = 1, .region = interface::ScreenRegion::custom_rect(1200, 0, 720, 1080),
                      .reference_size = {}, .cells = cells};
  ASSERT_EQ(subscription.capture_with_metadata(req, last), true);
  EXPECT_EQ(cells[0], 0x0000FFu);
}

// Lowering the budget to 576 empties the table, and the next capture must acquire again and
// deliver a smaller frame.
TEST_F(ScreenSubscriptions, GenerationChangeReacquiresAndCountsAsChanged) {
  ScreenSubscription subscription = subscribe();
  std::vector<std::uint64_t> cells(8, SENTINEL);
  LastSampling last;
  ASSERT_EQ(subscription.capture_with_metadata(request(cells), last), true);

  set_capture_max_pixels(576);
  EXPECT_EQ(references(), 0u);
  ASSERT_EQ(subscription.capture_with_metadata(request(cells), last), true);
  EXPECT_EQ(references(), 1u);
  // 1920x1080 at 576 halves down to 30x16 (480 pixels).
  EXPECT_EQ(subscription.cache().width, 30u);
  EXPECT_EQ(subscription.cache().sequence, 2u);

  // Same budget twice: the same picture still counts as changed after a generation change.
  set_capture_max_pixels(2304);
  set_capture_max_pixels(576);
  ASSERT_EQ(subscription.capture_with_metadata(request(cells), last), true);
  EXPECT_EQ(subscription.cache().sequence, 3u);
}

// After a generation change, only a subscription made in the current generation may give back a
// reference.
TEST_F(ScreenSubscriptions, OnlyACurrentReferenceIsReleased) {
  std::optional<ScreenSubscription> stale = subscribe();
  set_capture_max_pixels(576);
  ScreenSubscription fresh = subscribe();
  EXPECT_EQ(references(), 1u);
  stale.reset();  // its reference went with the old table
  EXPECT_EQ(references(), 1u);
  std::vector<std::uint64_t> cells(8, SENTINEL);
  LastSampling last;
  EXPECT_EQ(fresh.capture_with_metadata(request(cells), last), true);

  // Moving a subscription moves its reference, so the two objects release only once between them.
  ScreenSubscription second = subscribe();
  EXPECT_EQ(references(), 2u);
  { ScreenSubscription moved = std::move(second); }
  EXPECT_EQ(references(), 1u);
}

// A failed capture must leave the caller's cells and the reference counts unchanged.
TEST_F(ScreenSubscriptions, FailuresLeaveCellsAlone) {
  ScreenSubscription subscription = subscribe();
  ScreenSubscription other = subscribe();
  std::vector<std::uint64_t> cells(8, SENTINEL);
  LastSampling last;

  platform->grab_error = PlatformError{5, "grab"};
  EXPECT_EQ(subscription.capture_with_metadata(request(cells), last).error(),
            ScreenCaptureError(ScreenCaptureError::OsError{"image grab", 5}));
  EXPECT_EQ(cells, std::vector<std::uint64_t>(8, SENTINEL));
  EXPECT_EQ(references(), 2u);
  platform->grab_error.reset();

  // The display disappears: the entry goes whatever its count, later captures see no frame.
  platform->displays.clear();
  // A capture that finds its display gone removes the entry no matter how many references it
  // holds, which is why both references vanish here.
  EXPECT_EQ(subscription.capture_with_metadata(request(cells), last).error(),
            ScreenCaptureError(ScreenCaptureError::InvalidState{"Monitor index out of range"}));
  EXPECT_EQ(references(), 0u);
  // The second subscription lost its entry, so it returns false (no frame) instead of an error.
  EXPECT_EQ(other.capture_with_metadata(request(cells), last), false);
  EXPECT_EQ(cells, std::vector<std::uint64_t>(8, SENTINEL));

  EXPECT_EQ(ScreenSubscription::create(0).error(),
            ScreenCaptureError(ScreenCaptureError::InvalidState{"Monitor index out of range"}));
  // A re-acquire that fails keeps the old generation and is tried again next time.
  set_capture_max_pixels(576);
  // The generation is read after the budget change, so an unchanged value shows that the failed
  // re-acquire did not move it.
  const std::uint64_t generation = other.generation();
  EXPECT_FALSE(other.capture_with_metadata(request(cells), last).has_value());
  EXPECT_EQ(other.generation(), generation);
  platform->add_solid_display(1920, 1080, 0x010101);
  EXPECT_EQ(other.capture_with_metadata(request(cells), last), true);
  EXPECT_EQ(cells[0], 0x010101u);
}

// A 0x0 display with an empty image has no pixel to read, so the Zero rule writes 0 into every
// cell that was asked for.
TEST_F(ScreenSubscriptions, ZeroRuleClearsCellsOutsideThePixels) {
  platform->displays[0] = {std::nullopt, 0, 0};
  platform->images[0] = {0, 0, {}};  // an empty image: no pixel to read
  ScreenSubscription subscription = subscribe();
  std::vector<std::uint64_t> cells(2, SENTINEL);
  LastSampling last;
  // Both cells' pixels fall outside the empty frame, so with OutsidePixel::Zero each cell becomes
  // 0.
  SamplingRequest req{.columns = 2, .rows = 1, .region = {}, .reference_size = std::pair{100u, 100u}, .cells = cells,
                      .outside = OutsidePixel::Zero};
  ASSERT_EQ(subscription.capture_with_metadata(req, last), true);
  EXPECT_EQ(cells, std::vector<std::uint64_t>(2, 0));
}

}  // namespace
}  // namespace screen
