#pragma once

// Screen capture under X11: RandR monitors give the display list, and a grab reads the root
// window at a monitor's rectangle through a MIT-SHM segment (a plain GetImage without MIT-SHM).

#include <cstdint>
#include <memory>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "resource/screen/platform.h"

namespace screen {

class X11Platform final : public CapturePlatform {
 public:
  // An empty name connects to $DISPLAY. The connection is made on first use and made again after
  // it broke.
  explicit X11Platform(std::string display_name = {});
  ~X11Platform() override;
  X11Platform(const X11Platform&) = delete;
  X11Platform& operator=(const X11Platform&) = delete;

  std::expected<std::vector<PlatformDisplay>, PlatformError> list_displays() override;
  std::expected<GrabbedImage, PlatformError> grab(std::size_t index) override;

  struct Connection;

 private:
  struct Monitor {
    std::optional<std::string> name;
    std::int16_t x = 0;
    std::int16_t y = 0;
    std::uint16_t width = 0;
    std::uint16_t height = 0;
  };

  std::expected<Connection*, PlatformError> connection_locked();
  std::expected<std::vector<Monitor>, PlatformError> monitors_locked();
  void drop_connection_locked();

  std::string display_name_;
  std::mutex mutex_;
  std::unique_ptr<Connection> connection_;
  std::vector<Monitor> last_monitors_;  // from the last display list, used by the next grab
};

}  // namespace screen
