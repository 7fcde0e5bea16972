#pragma once

// The process-wide cache of the current media session and its album artwork. Nothing on this
// system observes media sessions, so the cache stays empty; readers get "no session".

#include <array>
#include <cstdint>
#include <string_view>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "event/event_broadcaster.h"
#include "record/record.h"
#include "util/synchronized.h"

namespace media {

enum class MediaPlaybackStatus : std::uint8_t { Playing, Paused, Stopped };

struct MediaTimelineSnapshot {
  std::optional<std::uint64_t> start_time_ms, end_time_ms, min_seek_time_ms, max_seek_time_ms, position_ms,
      duration_ms, last_updated_unix_ms;
  bool operator==(const MediaTimelineSnapshot&) const = default;
};

struct MediaArtworkPreview {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint32_t> pixels;  // row-major 0xRRGGBB
  bool operator==(const MediaArtworkPreview&) const = default;
};

struct MediaSessionSnapshot {
  std::optional<std::string> title, artist, album_title, album_artist, source_app_id;
  MediaPlaybackStatus playback_status = MediaPlaybackStatus::Stopped;
  std::optional<std::uint64_t> duration_ms, position_ms;
  bool has_artwork = false;
  std::optional<MediaArtworkPreview> artwork;  // left out of the JSON when absent
  MediaTimelineSnapshot timeline;
  bool operator==(const MediaSessionSnapshot&) const = default;
};

// An artwork image: BGRA, 4 bytes per pixel, rows of width * 4 bytes.
struct ArtworkImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> bgra;
};

// A preview at most `size` (default 192, at least 1) pixels on its longer side, never larger than
// the image; nothing for an empty image.
std::optional<MediaArtworkPreview> artwork_preview(const ArtworkImage& image, std::optional<std::uint32_t> size);

class MediaWatcher {
 public:
  // The process's watcher, created on first use.
  static MediaWatcher& instance();
  // Keeps the broadcaster (replacing the one kept before) and returns the process's watcher.
  static MediaWatcher& install_broadcaster(event::SharedEventBroadcaster broadcaster);

  std::shared_ptr<const ArtworkImage> cached_art() const;
  std::shared_ptr<const MediaSessionSnapshot> cached_session() const;
  // A copy of the cached session with a preview of the cached artwork; nothing without a session.
  std::optional<MediaSessionSnapshot> current_session_snapshot_with_artwork(std::optional<std::uint32_t> size) const;

  event::SharedEventBroadcaster broadcaster() const;

 private:
  struct Cache {
    std::shared_ptr<const ArtworkImage> art;
    std::shared_ptr<const MediaSessionSnapshot> session;
  };
  MediaWatcher() = default;

  util::Synchronized<Cache> cache_{"media cache"};
  util::Synchronized<event::SharedEventBroadcaster> broadcaster_{"media broadcaster slot"};
};

}  // namespace media

template <>
struct record::EnumNames<media::MediaPlaybackStatus> {
  static constexpr std::array<std::string_view, 3> names = {"playing", "paused", "stopped"};
};

template <>
struct record::Record<media::MediaTimelineSnapshot> {
  using T = media::MediaTimelineSnapshot;
  static constexpr std::string_view name = "MediaTimelineSnapshot";
  static constexpr auto fields = std::tuple{
      field("start_time_ms", &T::start_time_ms),       field("end_time_ms", &T::end_time_ms),
      field("min_seek_time_ms", &T::min_seek_time_ms), field("max_seek_time_ms", &T::max_seek_time_ms),
      field("position_ms", &T::position_ms),           field("duration_ms", &T::duration_ms),
      field("last_updated_unix_ms", &T::last_updated_unix_ms)};
};
template <>
struct record::Record<media::MediaArtworkPreview> {
  using T = media::MediaArtworkPreview;
  static constexpr std::string_view name = "MediaArtworkPreview";
  static constexpr auto fields =
      std::tuple{field("width", &T::width), field("height", &T::height), field("pixels", &T::pixels)};
};
template <>
struct record::Record<media::MediaSessionSnapshot> {
  using T = media::MediaSessionSnapshot;
  static constexpr std::string_view name = "MediaSessionSnapshot";
  static constexpr auto fields = std::tuple{
      field("title", &T::title),
      field("artist", &T::artist),
      field("album_title", &T::album_title),
      field("album_artist", &T::album_artist),
      field("source_app_id", &T::source_app_id),
      field("playback_status", &T::playback_status),
      field("duration_ms", &T::duration_ms),
      field("position_ms", &T::position_ms),
      field("has_artwork", &T::has_artwork),
      field("artwork", &T::artwork).omit_if_none(),
      field("timeline", &T::timeline),
  };
};
