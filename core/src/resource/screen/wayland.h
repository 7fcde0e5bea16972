#pragma once

// Screen capture under Wayland through the wlr screen-copy protocol: the compositor's outputs give
// the display list, and a grab asks the compositor to copy one output into a shared-memory
// buffer that we keep between grabs.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "resource/screen/platform.h"

namespace screen {

class WaylandPlatform final : public CapturePlatform {
 public:
  // Connects to `display_name` (a socket name in XDG_RUNTIME_DIR or an absolute path; empty:
  // $WAYLAND_DISPLAY) and fails unless the compositor offers the screen-copy manager and shared
  // memory. A connection that breaks later is made again on the next call. One exchange with the
  // compositor may take `exchange_limit` before it counts as failed (the capture lock is held
  // meanwhile).
  static std::expected<std::shared_ptr<WaylandPlatform>, PlatformError> connect(
      const std::string& display_name = {}, std::chrono::milliseconds exchange_limit = std::chrono::seconds(2));
  ~WaylandPlatform() override;
  WaylandPlatform(const WaylandPlatform&) = delete;
  WaylandPlatform& operator=(const WaylandPlatform&) = delete;

  std::expected<std::vector<PlatformDisplay>, PlatformError> list_displays() override;
  std::expected<GrabbedImage, PlatformError> grab(std::size_t index) override;

  // The screen-copy version in use (the compositor's, at most 3).
  std::uint32_t screencopy_version() const;

  struct State;

 private:
  WaylandPlatform(std::string display_name, std::chrono::milliseconds exchange_limit, std::unique_ptr<State> state);

  // The connection, made again when the last one broke (the compositor restarted).
  std::expected<State*, PlatformError> state_locked();
  std::expected<GrabbedImage, PlatformError> grab_locked(std::size_t index);
  // Drops a connection that failed, so that the next call connects again.
  void forget_broken_locked();

  const std::string display_name_;
  const std::chrono::milliseconds exchange_limit_;
  mutable std::mutex mutex_;  // every use of the connection
  std::unique_ptr<State> state_;
};

}  // namespace screen
