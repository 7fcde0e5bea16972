/*
 * Tests desktop watchers on a system that offers no media or system-state data. The media
 * singleton caches nothing, and artwork previews scale BGRA pixels into packed 0xRRGGBB values.
 * The system-state watcher reports its topics as unsupported and calls each process-change
 * callback once, when it is registered. Installing a second broadcaster on either watcher releases
 * the first.
 */
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "kit/recording_broadcaster.h"
#include "resource/desktop/media_watcher.h"
#include "resource/desktop/system_state_watcher.h"

namespace {

TEST(MediaWatcher, NothingIsCachedOnThisSystem) {
  media::MediaWatcher& watcher = media::MediaWatcher::instance();
  EXPECT_EQ(watcher.cached_art(), nullptr);
  EXPECT_EQ(watcher.cached_session(), nullptr);
  EXPECT_EQ(watcher.current_session_snapshot_with_artwork(std::nullopt), std::nullopt);
  EXPECT_EQ(watcher.current_session_snapshot_with_artwork(64), std::nullopt);
}

// Each pixel's bytes are B = x, G = y, R = 0x11, A = 0xFF, so the preview pixel at (x, y) reads
// 0x11yyxx.
media::ArtworkImage image(std::uint32_t width, std::uint32_t height) {
  media::ArtworkImage out{width, height, {}};
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      out.bgra.insert(out.bgra.end(), {static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y), 0x11, 0xFF});
    }
  }
  return out;
}

// With no size the larger side is capped at 192 keeping the aspect ratio, smaller images are not
// enlarged, and each side is at least 1: 640×1 at 0 gives 1×1, and 3×1000 at 10 gives 1×10.
TEST(MediaWatcher, ArtworkPreviewSizes) {
  const struct {
    std::uint32_t w, h;
    std::optional<std::uint32_t> size;
    std::uint32_t out_w, out_h;
  } cases[] = {
      {640, 640, std::nullopt, 192, 192}, {640, 320, 64, 64, 32}, {100, 50, std::nullopt, 100, 50},
      {640, 1, 0, 1, 1},                  {3, 1000, 10, 1, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
    const auto preview = media::artwork_preview(image(c.w, c.h), c.size);
    ASSERT_TRUE(preview.has_value());
    EXPECT_EQ(preview->width, c.out_w);
    EXPECT_EQ(preview->height, c.out_h);
    EXPECT_EQ(preview->pixels.size(), std::size_t{c.out_w} * c.out_h);
  }
  // Same size: every pixel maps to itself, as 0xRRGGBB.
  const auto same = media::artwork_preview(image(4, 2), std::nullopt);
  EXPECT_EQ(same->pixels, (std::vector<std::uint32_t>{0x110000, 0x110001, 0x110002, 0x110003, 0x110100, 0x110101,
                                                      0x110102, 0x110103}));
  // Bytes missing: those pixels read 0; an empty image gives no preview.
  auto short_image = image(2, 1);
  // Five bytes hold one whole pixel and one byte of the second, which therefore reads 0.
  short_image.bgra.resize(5);
  EXPECT_EQ(media::artwork_preview(short_image, std::nullopt)->pixels, (std::vector<std::uint32_t>{0x110000, 0}));
  // A zero width gives no preview even when bytes are present.
  EXPECT_EQ(media::artwork_preview(media::ArtworkImage{0, 5, {1, 2, 3, 4}}, std::nullopt), std::nullopt);
}

TEST(SystemStateWatcher, TopicsAndCallbacks) {
  system_state::SystemStateWatcher& watcher = system_state::SystemStateWatcher::instance();
  EXPECT_EQ(watcher.current_topic_snapshot_json("window_focus"),
            nlohmann::json({{"supported", false}, {"current", nullptr}}));
  EXPECT_EQ(watcher.current_topic_snapshot_json("process"),
            nlohmann::json({{"supported", false}, {"apps", nlohmann::json::array()}}));
  // Topic names match case-sensitively, and an unknown topic gives nothing.
  EXPECT_EQ(watcher.current_topic_snapshot_json("Window_Focus"), std::nullopt);
  EXPECT_EQ(watcher.current_topic_snapshot_json("media"), std::nullopt);
  EXPECT_EQ(watcher.current_process_snapshot(), system_state::ProcessStateSnapshot{});

  int first_calls = 0;
  int second_calls = 0;
  // Registration calls the new callback at once with the current state, so first_calls is 1 before
  // any change.
  watcher.register_process_change_callback(
      std::make_shared<const std::function<void(const system_state::ProcessStateChanged&)>>(
          [&](const system_state::ProcessStateChanged& changed) {
            ++first_calls;
            EXPECT_TRUE(changed.apps.empty());
            EXPECT_TRUE(changed.changes.empty());
            EXPECT_FALSE(changed.supported);
            // Called outside every lock: the watcher may be used from inside.
            EXPECT_TRUE(system_state::SystemStateWatcher::instance().current_topic_snapshot_json("process"));
          }));
  EXPECT_EQ(first_calls, 1);
  watcher.register_process_change_callback(
      std::make_shared<const std::function<void(const system_state::ProcessStateChanged&)>>(
          [&](const system_state::ProcessStateChanged&) { ++second_calls; }));
  // Registering a second callback calls only that one; the first is not called again.
  EXPECT_EQ(first_calls, 1);
  EXPECT_EQ(second_calls, 1);
}

TEST(DesktopWatchers, SecondBroadcasterReplacesTheFirst) {
  auto first = std::make_shared<event::test_support::RecordingBroadcaster>();
  auto second = std::make_shared<event::test_support::RecordingBroadcaster>();
  media::MediaWatcher::install_broadcaster(first);
  EXPECT_EQ(media::MediaWatcher::install_broadcaster(second).broadcaster(), second);
  system_state::SystemStateWatcher::install_broadcaster(first);
  EXPECT_EQ(system_state::SystemStateWatcher::install_broadcaster(second).broadcaster(), second);
  // A use count of 1 means neither watcher still holds the first broadcaster.
  EXPECT_EQ(first.use_count(), 1);  // released by both
}

}  // namespace
