#pragma once

// A screen-capture platform for tests: displays and RGBA images set by the test, failures on
// demand, and a count of grabs.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "resource/screen/platform.h"

namespace kit {

class FakeScreenPlatform final : public screen::CapturePlatform {
 public:
  struct Image {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgba;  // tightly packed rows
  };

  std::vector<screen::PlatformDisplay> displays;
  std::map<std::size_t, Image> images;
  std::optional<screen::PlatformError> list_error;
  std::optional<screen::PlatformError> grab_error;
  int grabs = 0;

  // A display of the given size whose image is one colour.
  void add_solid_display(std::uint32_t width, std::uint32_t height, std::uint32_t rgb) {
    displays.push_back({std::nullopt, width, height});
    set_solid(displays.size() - 1, width, height, rgb);
  }

  void set_solid(std::size_t index, std::uint32_t width, std::uint32_t height, std::uint32_t rgb) {
    Image image{width, height, {}};
    image.rgba.reserve(std::size_t{width} * height * 4);
    for (std::size_t i = 0; i < std::size_t{width} * height; ++i) {
      image.rgba.insert(image.rgba.end(), {static_cast<std::uint8_t>(rgb >> 16), static_cast<std::uint8_t>(rgb >> 8),
                                           static_cast<std::uint8_t>(rgb), 0xFF});
    }
    images[index] = std::move(image);
  }

  std::expected<std::vector<screen::PlatformDisplay>, screen::PlatformError> list_displays() override {
    if (list_error) return std::unexpected(*list_error);
    return displays;
  }

  std::expected<screen::GrabbedImage, screen::PlatformError> grab(std::size_t index) override {
    ++grabs;
    if (grab_error) return std::unexpected(*grab_error);
    const Image& image = images.at(index);
    return screen::GrabbedImage{image.rgba.data(), image.rgba.size(), image.width, image.height,
                                std::size_t{image.width} * 4, screen::PixelOrder::Rgba, false};
  }
};

}  // namespace kit
