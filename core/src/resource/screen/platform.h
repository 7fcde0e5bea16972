#pragma once

// The screen-capture platform: the display list and a grab of one display's full image. The X11
// and Wayland back ends implement it; tests install a fake.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace screen {

// A platform failure: the X11 or Wayland error code (0 when there is none) and what happened.
struct PlatformError {
  std::uint32_t code = 0;
  std::string message;
};

// One display as the platform lists it; each value may be unreadable on its own.
struct PlatformDisplay {
  std::optional<std::string> name;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
};

// Byte order of one 4-byte pixel in a grabbed image.
enum class PixelOrder : std::uint8_t {
  Rgba,  // red, green, blue, alpha
  Bgrx,  // blue, green, red, unused (opaque)
  Rgbx,  // red, green, blue, unused (opaque)
};

// A grabbed image, borrowed from the platform: valid until its next grab.
struct GrabbedImage {
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;    // bytes at data
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::size_t stride = 0;  // bytes per row
  PixelOrder order = PixelOrder::Rgba;
  bool y_inverted = false;  // rows stored bottom row first
};

class CapturePlatform {
 public:
  virtual ~CapturePlatform() = default;
  // Every display, in the platform's order. Safe to call from any thread.
  virtual std::expected<std::vector<PlatformDisplay>, PlatformError> list_displays() = 0;
  // The full image of the display at `index` of the list. Called under the capture lock only.
  virtual std::expected<GrabbedImage, PlatformError> grab(std::size_t index) = 0;
};

// The process's platform: the one installed, else detected on first use (Wayland screen-copy
// when WAYLAND_DISPLAY is set and the compositor offers it, else X11 when DISPLAY is set, else
// one whose display list fails).
std::shared_ptr<CapturePlatform> current_platform();
// Replaces the process's platform; capturers made before keep the one they were made with.
void install_platform(std::shared_ptr<CapturePlatform> platform);

}  // namespace screen
