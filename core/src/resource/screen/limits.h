#pragma once

// The process-wide capture sampling limits: pixel budget, frame rate, capture generation and the
// lock that fixes the first two in the simple profile; and the capture-method names.

#include <atomic>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace screen {

inline constexpr std::uint32_t DEFAULT_CAPTURE_MAX_PIXELS = 2304;
inline constexpr std::uint8_t DEFAULT_CAPTURE_FPS = 30;
// The name of this platform's one capture method, as the core settings store it.
inline constexpr std::string_view DEFAULT_CAPTURE_METHOD = "native";

// Pixel budget of a captured frame; 0 means no limit.
inline std::atomic<std::uint32_t> CAPTURE_MAX_PIXELS{DEFAULT_CAPTURE_MAX_PIXELS};
// The frame rate the settings report and store; the capture itself does not read it.
inline std::atomic<std::uint8_t> CAPTURE_FPS{DEFAULT_CAPTURE_FPS};
// Grows by one whenever every capturer is discarded; subscriptions re-acquire when it moved.
inline std::atomic<std::uint64_t> CAPTURE_GEN{0};
// The budget and frame rate are fixed (simple profile).
inline std::atomic<bool> CAPTURE_SAMPLING_CONFIG_LOCKED{false};

// 0 stays 0; anything else snaps to the nearest of the ten frame sizes from 32x18 to 1920x1080
// (a tie goes to the larger one).
std::uint32_t normalize_capture_max_pixels(std::uint32_t value);

// Stores the snapped budget; when it changes, every capturer is discarded and the generation grows.
void set_capture_max_pixels(std::uint32_t value);

// Locking also sets the budget to 2304 and the frame rate to 30; unlocking only clears the flag.
void set_capture_sampling_config_locked(bool locked);

// The screen-capture back end: this system has one.
class CaptureMethod {
 public:
  // "native", "gdi" and "dxgi" in any letter case; otherwise "Unknown capture method: {}".
  static std::expected<CaptureMethod, std::string> from_str(std::string_view text);

  std::string_view name() const { return DEFAULT_CAPTURE_METHOD; }
  bool operator==(const CaptureMethod&) const = default;
};

}  // namespace screen
