/*
 * Holds the process-wide media watcher, whose cache and broadcaster slot each sit behind their own
 * util::Synchronized lock, and turns cached BGRA artwork into small 0xRRGGBB previews by
 * nearest-sample scaling. Readers copy only the shared pointers while the lock is held, then copy
 * the session and scale the image after it is released.
 */
#include "resource/desktop/media_watcher.h"

#include <algorithm>
#include <cmath>

namespace media {
namespace {

// Rounded half away from zero; negative (and NaN) gives 0.
std::uint32_t round_to_u32(float value) {
  const float rounded = std::round(value);
  // Written as a negated comparison so that NaN, which fails every comparison, also gives 0.
  if (!(rounded > 0.0f)) return 0;
  // Values at or above the uint32 maximum saturate instead of overflowing the cast.
  if (rounded >= 4294967295.0f) return 0xFFFFFFFFu;
  return static_cast<std::uint32_t>(rounded);
}

// The source position of preview cell `index` of `count` on an axis of `source` pixels.
std::uint64_t source_position(std::uint32_t index, std::uint32_t count, std::uint32_t source) {
  // Samples the centre of each cell. For example, index 0 of count 4 on a 100-pixel axis gives
  // 0.125 × 99 = 12.375, which rounds to 12. A single cell takes the middle of the axis, and
  // `source` must be at least 1.
  const float fraction =
      count == 1 ? 0.5f : std::min((static_cast<float>(index) + 0.5f) / static_cast<float>(count), 1.0f);
  return round_to_u32(fraction * static_cast<float>(source - 1));
}

}  // namespace

std::optional<MediaArtworkPreview> artwork_preview(const ArtworkImage& image, std::optional<std::uint32_t> size) {
  const std::uint32_t width = image.width;
  const std::uint32_t height = image.height;
  if (width == 0 || height == 0 || image.bgra.empty()) return std::nullopt;
  // A requested size of 0 is raised to 1; without a size the target is 192.
  const float target = static_cast<float>(size ? std::max<std::uint32_t>(*size, 1) : 192);
  // The scale is capped at 1, so smaller images keep their size. For example, 640×480 with target
  // 192 gives 0.3 and a 192×144 preview.
  const float scale = std::min(target / static_cast<float>(std::max(width, height)), 1.0f);
  MediaArtworkPreview preview;
  preview.width = std::max<std::uint32_t>(round_to_u32(scale * static_cast<float>(width)), 1);
  preview.height = std::max<std::uint32_t>(round_to_u32(scale * static_cast<float>(height)), 1);
  preview.pixels.reserve(std::size_t{preview.width} * preview.height);
  for (std::uint32_t r = 0; r < preview.height; ++r) {
    const std::uint64_t row = source_position(r, preview.height, height);
    for (std::uint32_t k = 0; k < preview.width; ++k) {
      const std::uint64_t offset = (row * width + source_position(k, preview.width, width)) * 4;
      std::uint32_t pixel = 0;
      // A buffer shorter than width × height × 4 leaves the pixels it cannot supply black (0)
      // instead of reading past its end.
      if (offset + 2 < image.bgra.size()) {
        // Reorders the B, G, R bytes into 0xRRGGBB and drops alpha.
        pixel = std::uint32_t{image.bgra[offset + 2]} << 16 | std::uint32_t{image.bgra[offset + 1]} << 8 |
                image.bgra[offset];
      }
      preview.pixels.push_back(pixel);
    }
  }
  return preview;
}

MediaWatcher& MediaWatcher::instance() {
  static MediaWatcher watcher;
  return watcher;
}

MediaWatcher& MediaWatcher::install_broadcaster(event::SharedEventBroadcaster broadcaster) {
  MediaWatcher& watcher = instance();
  event::SharedEventBroadcaster previous;
  (void)watcher.broadcaster_.with_lock([&](event::SharedEventBroadcaster& slot) {
    // The old broadcaster moves into `previous` and is destroyed only when the function returns.
    previous = std::exchange(slot, std::move(broadcaster));
  });
  return watcher;  // the previous broadcaster is released outside the lock
}

event::SharedEventBroadcaster MediaWatcher::broadcaster() const {
  // If with_lock yields nothing, the caller gets a null broadcaster.
  return broadcaster_.with_lock([](const event::SharedEventBroadcaster& slot) { return slot; }).value_or(nullptr);
}

std::shared_ptr<const ArtworkImage> MediaWatcher::cached_art() const {
  return cache_.with_lock([](const Cache& cache) { return cache.art; }).value_or(nullptr);
}

std::shared_ptr<const MediaSessionSnapshot> MediaWatcher::cached_session() const {
  return cache_.with_lock([](const Cache& cache) { return cache.session; }).value_or(nullptr);
}

std::optional<MediaSessionSnapshot> MediaWatcher::current_session_snapshot_with_artwork(
    std::optional<std::uint32_t> size) const {
  const auto session = cached_session();
  if (!session) return std::nullopt;
  MediaSessionSnapshot snapshot = *session;
  const auto art = cached_art();
  // The preview is built from the art cached at call time; without cached art, artwork is absent
  // and has_artwork is false.
  snapshot.artwork = art ? artwork_preview(*art, size) : std::nullopt;
  snapshot.has_artwork = snapshot.artwork.has_value();
  return snapshot;
}

}  // namespace media
