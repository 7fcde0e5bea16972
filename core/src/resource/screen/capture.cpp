/*
 * Turns the platform's display list into DisplayInfo records and grabs displays into downscaled
 * BGRA frames. DisplayCapturer::capture rechecks its index, grabs through the platform, checks the
 * image's byte extent, sizes the frame with downscaled_size and the current CAPTURE_MAX_PIXELS,
 * then samples nearest-neighbour into its own reused buffer and returns a view of it.
 * ScreenCaptureManager keeps one capturer per display index with a reference count and a serial.
 * capture_manager wraps it in one process-wide lock, and discard_all_capturers empties it.
 */
#include "resource/screen/capture.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "logging/logging.h"
#include "resource/screen/limits.h"
#include "util/try.h"

namespace screen {
namespace {

constexpr std::string_view LOG_TARGET = "corvane::resource::screen";

// The platform message only reaches the debug log, because OsError keeps just the context and the
// numeric code.
ScreenCaptureError os_error(const char* context, const PlatformError& error) {
  logging::debug(LOG_TARGET, "screen capture platform failed",
                 {{"context", context}, {"code", error.code}, {"error", error.message}});
  return ScreenCaptureError::OsError{context, error.code};
}

ScreenCaptureError out_of_range() { return ScreenCaptureError::InvalidState{MONITOR_INDEX_OUT_OF_RANGE}; }

// The display list's length, or the display-list error.
std::expected<std::size_t, ScreenCaptureError> display_count(CapturePlatform& platform) {
  auto displays = platform.list_displays();
  if (!displays) return std::unexpected(os_error(CONTEXT_DISPLAY_LIST, displays.error()));
  return displays->size();
}

// Whether the image holds every byte its size and stride promise.
bool image_is_complete(const GrabbedImage& image) {
  // An empty image needs no bytes at all.
  if (image.width == 0 || image.height == 0) return true;
  if (image.data == nullptr || image.stride / 4 < image.width) return false;
  // The last row need only reach its last pixel, not a full stride: width 10, height 3 and stride
  // 48 need 48 * 2 + 40 = 136 bytes.
  const std::uint64_t needed = std::uint64_t{image.stride} * (image.height - 1) + std::uint64_t{image.width} * 4;
  return needed <= image.size;
}

// Writes one source pixel as blue, green, red, alpha.
inline void put_bgra(std::uint8_t* out, const std::uint8_t* in, PixelOrder order) {
  // Bgrx already matches the output; the other two swap red and blue, and only Rgba keeps its
  // alpha byte.
  switch (order) {
    case PixelOrder::Bgrx:
      out[0] = in[0];
      out[1] = in[1];
      out[2] = in[2];
      out[3] = 0xFF;
      return;
    case PixelOrder::Rgbx:
    case PixelOrder::Rgba:
      out[0] = in[2];
      out[1] = in[1];
      out[2] = in[0];
      out[3] = order == PixelOrder::Rgba ? in[3] : 0xFF;
      return;
  }
}

}  // namespace

std::expected<std::vector<DisplayInfo>, ScreenCaptureError> list_displays() {
  auto displays = current_platform()->list_displays();
  if (!displays) return std::unexpected(os_error(CONTEXT_DISPLAY_LIST, displays.error()));
  std::vector<DisplayInfo> out;
  out.reserve(displays->size());
  for (std::size_t n = 0; n < displays->size(); ++n) {
    const PlatformDisplay& display = (*displays)[n];
    // The index is the position in the platform list, a missing width or height becomes 0, and
    // is_hdr is always false here.
    out.push_back({
        .index = n,
        .name = display.name ? *display.name : fmt::format("Display {}", n),
        .width = display.width.value_or(0),
        .height = display.height.value_or(0),
        .is_hdr = false,
    });
  }
  return out;
}

std::pair<std::uint32_t, std::uint32_t> downscaled_size(std::uint32_t width, std::uint32_t height,
                                                        std::uint32_t budget) {
  // Both sides halve together: 1920x1080 with budget 2304 goes 960x540, 480x270, 240x135, 120x67,
  // then 60x33 = 1980, which fits.
  std::uint32_t w = std::max<std::uint32_t>(width, 1);
  std::uint32_t h = std::max<std::uint32_t>(height, 1);
  if (budget == 0) return {w, h};
  while ((w > 1 || h > 1) && std::uint64_t{w} * h > budget) {
    w = std::max<std::uint32_t>(w / 2, 1);
    h = std::max<std::uint32_t>(h / 2, 1);
  }
  return {w, h};
}

std::expected<std::unique_ptr<DisplayCapturer>, ScreenCaptureError> DisplayCapturer::with_output(
    std::size_t display_index) {
  auto platform = current_platform();
  const std::size_t count = TRY(display_count(*platform));
  if (display_index >= count) return std::unexpected(out_of_range());
  return std::unique_ptr<DisplayCapturer>(new DisplayCapturer(display_index, std::move(platform)));
}

std::expected<CapturedFrame, ScreenCaptureError> DisplayCapturer::capture() {
  const std::size_t count = TRY(display_count(*platform_));
  // Rechecked on every capture because the display list may have shrunk since the capturer was
  // made.
  if (display_index_ >= count) return std::unexpected(out_of_range());
  auto grabbed = platform_->grab(display_index_);
  if (!grabbed) return std::unexpected(os_error(CONTEXT_IMAGE_GRAB, grabbed.error()));
  const GrabbedImage& image = *grabbed;
  if (!image_is_complete(image)) {
    return std::unexpected(os_error(CONTEXT_IMAGE_GRAB, {0, "grabbed image is shorter than its size"}));
  }

  const std::uint32_t source_w = image.width;
  const std::uint32_t source_h = image.height;
  const auto [w, h] = downscaled_size(source_w, source_h, CAPTURE_MAX_PIXELS.load());
  source_width_ = source_w;
  source_height_ = source_h;
  width_ = w;
  height_ = h;
  stride_ = std::size_t{w} * 4;
  // The buffer keeps its capacity across captures; any earlier frame view is invalid from here on.
  pixels_.clear();

  if (source_w != 0 && source_h != 0) {
    // Nearest neighbour from the centre of every target pixel: floor((x + 0.5) * W / w). At full
    // size this maps every pixel to itself.
    column_offsets_.resize(w);
    for (std::uint32_t x = 0; x < w; ++x) {
      // Integer form of the centre formula: with 1920 source columns and w 960, x 0 gives 1 * 1920
      // / 1920 = 1, byte offset 4, and x 1 gives column 3.
      column_offsets_[x] = static_cast<std::size_t>((2 * std::uint64_t{x} + 1) * source_w / (2 * std::uint64_t{w})) * 4;
    }
    pixels_.resize(std::size_t{h} * stride_);
    std::uint8_t* out = pixels_.data();
    for (std::uint32_t y = 0; y < h; ++y) {
      std::uint64_t row = (2 * std::uint64_t{y} + 1) * source_h / (2 * std::uint64_t{h});
      // The row is picked in top-first order and then mirrored, so a bottom-first image still
      // yields a top-first frame.
      if (image.y_inverted) row = source_h - 1 - row;
      const std::uint8_t* in = image.data + row * image.stride;
      for (std::uint32_t x = 0; x < w; ++x, out += 4) put_bgra(out, in + column_offsets_[x], image.order);
    }
  }
  return CapturedFrame{pixels_, stride_, width_, height_, source_width_, source_height_};
}

std::expected<std::uint64_t, ScreenCaptureError> ScreenCaptureManager::acquire(std::size_t display_index) {
  // An existing entry keeps its serial, so every holder of one display sees the same number.
  if (auto it = entries_.find(display_index); it != entries_.end()) {
    ++it->second.references;
    return it->second.serial;
  }
  // On failure nothing is stored and no serial is used up.
  auto capturer = TRY(DisplayCapturer::with_output(display_index));
  // Serials start at 1, leaving 0 to mean no entry in serial_of.
  const std::uint64_t serial = next_serial_++;
  entries_.emplace(display_index, Entry{std::move(capturer), 1, serial});
  return serial;
}

void ScreenCaptureManager::release(std::size_t display_index) {
  auto it = entries_.find(display_index);
  if (it == entries_.end()) return;
  // A count of 1 or 0 removes the entry and destroys its capturer.
  if (it->second.references >= 2) {
    --it->second.references;
  } else {
    entries_.erase(it);
  }
}

std::uint64_t ScreenCaptureManager::serial_of(std::size_t display_index) const {
  auto it = entries_.find(display_index);
  return it == entries_.end() ? 0 : it->second.serial;
}

DisplayCapturer* ScreenCaptureManager::find(std::size_t display_index) {
  auto it = entries_.find(display_index);
  return it == entries_.end() ? nullptr : it->second.capturer.get();
}

std::uint64_t ScreenCaptureManager::reference_count(std::size_t display_index) const {
  auto it = entries_.find(display_index);
  return it == entries_.end() ? 0 : it->second.references;
}

void ScreenCaptureManager::remove(std::size_t display_index) { entries_.erase(display_index); }

util::Synchronized<ScreenCaptureManager>& capture_manager() {
  // Function-local static: built once, on first use, with thread-safe initialization.
  static util::Synchronized<ScreenCaptureManager> manager{"screen capture lock"};
  return manager;
}

// Takes the capture lock and drops every entry whatever its reference count, so every frame view
// taken from those capturers becomes invalid.
void discard_all_capturers() {
  (void)capture_manager().with_lock([](ScreenCaptureManager& manager) { manager.clear(); });
}

}  // namespace screen
