#pragma once

// The process-wide screen capture values (sampling lock, pixel budget, frame rate) as a test found
// them, put back when it ends, for tests that change them through a setting.

#include <cstdint>

#include "resource/screen/limits.h"

namespace kit {

class CaptureValuesGuard {
 public:
  CaptureValuesGuard() = default;
  ~CaptureValuesGuard() {
    screen::CAPTURE_SAMPLING_CONFIG_LOCKED.store(locked_);
    screen::CAPTURE_MAX_PIXELS.store(max_pixels_);
    screen::CAPTURE_FPS.store(fps_);
  }
  CaptureValuesGuard(const CaptureValuesGuard&) = delete;
  CaptureValuesGuard& operator=(const CaptureValuesGuard&) = delete;

 private:
  bool locked_ = screen::CAPTURE_SAMPLING_CONFIG_LOCKED.load();
  std::uint32_t max_pixels_ = screen::CAPTURE_MAX_PIXELS.load();
  std::uint8_t fps_ = screen::CAPTURE_FPS.load();
};

}  // namespace kit
