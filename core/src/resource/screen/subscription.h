#pragma once

// A screen effect's hold on the capturer of its display, with the last frame it saw: captures
// recognise an unchanged frame by its hash and sample the grid again only when something changed.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "interface/screen_region.h"
#include "resource/screen/capture.h"
#include "resource/screen/error.h"
#include "resource/screen/grid.h"

namespace screen {

// The last frame a subscription stored.
struct CachedFrameData {
  std::vector<std::uint8_t> pixels;
  std::size_t stride = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t source_width = 0;
  std::uint32_t source_height = 0;
  std::uint64_t hash = 0;
  std::uint64_t sequence = 0;  // stored frames; never 0 again after a wrap
  bool has_frame = false;

  // SipHash-1-3 (zero key) of the dimensions, the byte count and the pixel bytes.
  static std::uint64_t frame_hash(const CapturedFrame& frame);

  // Stores the frame unless its dimensions and hash equal the cached ones; whether it changed.
  bool update_from(const CapturedFrame& frame);
};

// What the caller sampled last, updated by each sampling.
struct LastSampling {
  std::uint64_t sequence = 0;
  std::optional<std::pair<std::size_t, std::size_t>> grid;  // columns, rows
  std::uint64_t region_key = 0;
  std::uint64_t display_key = 0;
};

struct SamplingRequest {
  std::size_t columns = 0;
  std::size_t rows = 0;
  interface::ScreenRegion region;
  // The display's size, used only when the frame carries no source size.
  std::optional<std::pair<std::uint32_t, std::uint32_t>> reference_size;
  std::span<std::uint64_t> cells;  // row-major; cells beyond it are not written
  OutsidePixel outside = OutsidePixel::Keep;
  // Keys the caller derives from its region and display; a change forces a new sampling.
  std::uint64_t region_key = 0;
  std::uint64_t display_key = 0;
};

class ScreenSubscription {
 public:
  // Takes a reference on the display's capturer.
  static std::expected<ScreenSubscription, ScreenCaptureError> create(std::size_t display_index);

  ScreenSubscription(ScreenSubscription&& other) noexcept;
  ScreenSubscription& operator=(ScreenSubscription&& other) noexcept;
  ScreenSubscription(const ScreenSubscription&) = delete;
  ScreenSubscription& operator=(const ScreenSubscription&) = delete;
  // Releases the reference, if it still holds one.
  ~ScreenSubscription();

  // Captures one frame into the cache and samples the grid into request.cells when the frame,
  // the grid size, the region or the display changed since `last`. True when the cache holds a
  // frame; false when the display has no capturer (for example after it disappeared). A failed
  // capture never touches the cells.
  std::expected<bool, ScreenCaptureError> capture_with_metadata(const SamplingRequest& request, LastSampling& last);

  const CachedFrameData& cache() const { return cache_; }
  std::size_t display_index() const { return display_index_; }
  std::uint64_t generation() const { return generation_; }

 private:
  ScreenSubscription(std::size_t display_index, std::uint64_t generation, std::uint64_t serial)
      : display_index_(display_index), generation_(generation), serial_(serial) {}

  void release();

  CachedFrameData cache_;
  std::size_t display_index_ = 0;
  std::uint64_t generation_ = 0;
  // The serial of the manager entry this subscription holds a reference on; 0 for none. A
  // reference lost with a generation change or a removal is never released against another entry.
  std::uint64_t serial_ = 0;
};

}  // namespace screen
