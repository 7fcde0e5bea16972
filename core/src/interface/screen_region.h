#pragma once

// The part of a captured display that a screen effect samples, and its rectangle in a frame.

#include <cstdint>

namespace interface {

struct PixelRect {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const PixelRect&) const = default;
};

struct ScreenRegion {
  enum class Kind : std::uint8_t { Full, Top, Bottom, Left, Right, Custom };

  Kind kind = Kind::Full;
  // Custom only: a rectangle measured in pixels of a reference size (see bounds_in_frame).
  PixelRect custom{};

  static ScreenRegion custom_rect(std::uint32_t x, std::uint32_t y, std::uint32_t width, std::uint32_t height) {
    return {Kind::Custom, {x, y, width, height}};
  }

  // The frame pixels the region covers: always inside the frame and at least 1x1 (a 0 frame size
  // counts as 1). A custom rectangle is scaled from the reference size (0 on an axis: the frame's
  // own size) with its start rounded down and its end up. Never overflows.
  PixelRect bounds_in_frame(std::uint32_t reference_width, std::uint32_t reference_height, std::uint32_t frame_width,
                            std::uint32_t frame_height) const;

  // The rectangle counts only for custom regions.
  bool operator==(const ScreenRegion& other) const {
    return kind == other.kind && (kind != Kind::Custom || custom == other.custom);
  }
};

}  // namespace interface
