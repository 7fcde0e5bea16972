#pragma once

// Screen capture: the display list, one shared capturer per display index with a reference count,
// and the capture that halves a grabbed image into the pixel budget as BGRA.
//
// Lock: every capture in the process runs under the one capture_manager() lock, held through the
// platform grab, the downscale, the frame-cache update and the grid sampling. list_displays does
// not take it.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "record/record.h"
#include "resource/screen/error.h"
#include "resource/screen/platform.h"
#include "util/synchronized.h"

namespace screen {

struct DisplayInfo {
  std::uint64_t index = 0;
  std::string name;
  std::uint32_t width = 0;   // 0 when the platform cannot tell
  std::uint32_t height = 0;  // 0 when the platform cannot tell
  bool is_hdr = false;
  bool operator==(const DisplayInfo&) const = default;
};

// Every display of the platform, in its order; an unreadable name is "Display {index}".
std::expected<std::vector<DisplayInfo>, ScreenCaptureError> list_displays();

// A borrowed view of a capturer's last frame, valid until that capturer captures again.
struct CapturedFrame {
  std::span<const std::uint8_t> pixels;  // BGRA, rows of `stride` bytes, top row first
  std::size_t stride = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t source_width = 0;
  std::uint32_t source_height = 0;
};

class ScreenCapturer {
 public:
  virtual ~ScreenCapturer() = default;
  virtual std::expected<CapturedFrame, ScreenCaptureError> capture() = 0;
};

// The size a W x H image is halved to until it fits `budget` pixels (0: no limit).
std::pair<std::uint32_t, std::uint32_t> downscaled_size(std::uint32_t width, std::uint32_t height,
                                                        std::uint32_t budget);

class DisplayCapturer final : public ScreenCapturer {
 public:
  // Checks the index against the platform's display list.
  static std::expected<std::unique_ptr<DisplayCapturer>, ScreenCaptureError> with_output(std::size_t display_index);

  // Grabs the display, downscales it by nearest neighbour straight from the grabbed image into
  // the reused BGRA buffer (the full-size image is never copied) and returns the view.
  std::expected<CapturedFrame, ScreenCaptureError> capture() override;

  std::size_t display_index() const { return display_index_; }

 private:
  DisplayCapturer(std::size_t display_index, std::shared_ptr<CapturePlatform> platform)
      : display_index_(display_index), platform_(std::move(platform)) {}

  std::size_t display_index_;
  std::shared_ptr<CapturePlatform> platform_;
  std::vector<std::uint8_t> pixels_;
  std::vector<std::size_t> column_offsets_;  // source byte offset of every target column, reused
  std::size_t stride_ = 0;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  std::uint32_t source_width_ = 0;
  std::uint32_t source_height_ = 0;
};

// The capturers by display index. Every operation expects the capture lock to be held.
class ScreenCaptureManager {
 public:
  // One more reference on the index's capturer, made when there is none. Returns the entry's
  // serial: a number no other entry of the process ever had.
  std::expected<std::uint64_t, ScreenCaptureError> acquire(std::size_t display_index);
  // One reference less; the last one destroys the capturer. Nothing without an entry.
  void release(std::size_t display_index);
  // The serial of the index's entry, 0 without one.
  std::uint64_t serial_of(std::size_t display_index) const;
  DisplayCapturer* find(std::size_t display_index);
  std::uint64_t reference_count(std::size_t display_index) const;
  // Removes the entry whatever its reference count.
  void remove(std::size_t display_index);
  void clear() { entries_.clear(); }
  std::size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    std::unique_ptr<DisplayCapturer> capturer;
    std::uint64_t references = 0;
    std::uint64_t serial = 0;
  };
  std::unordered_map<std::size_t, Entry> entries_;
  std::uint64_t next_serial_ = 1;
};

// The process's one capture lock and the capturers it guards.
util::Synchronized<ScreenCaptureManager>& capture_manager();

// Removes every capturer (a budget change); the caller then moves the generation on.
void discard_all_capturers();

}  // namespace screen

template <>
struct record::Record<screen::DisplayInfo> {
  using T = screen::DisplayInfo;
  static constexpr std::string_view name = "DisplayInfo";
  static constexpr auto fields = std::tuple{
      field("index", &T::index), field("name", &T::name), field("width", &T::width),
      field("height", &T::height), field("is_hdr", &T::is_hdr),
  };
};
