#include "resource/screen/limits.h"

#include <array>
#include <cstdlib>

#include <fmt/format.h>

#include "resource/screen/capture.h"

namespace screen {
namespace {

// 32x18, 64x36, 80x45, 160x90, 320x180, 480x270, 640x360, 960x540, 1280x720, 1920x1080.
constexpr std::array<std::uint32_t, 10> BUDGETS = {576,    2304,   3600,   14400,  57600,
                                                   129600, 230400, 518400, 921600, 2073600};

}  // namespace

std::uint32_t normalize_capture_max_pixels(std::uint32_t value) {
  if (value == 0) return 0;
  std::uint32_t best = BUDGETS.front();
  std::uint32_t best_distance = value > best ? value - best : best - value;
  for (const std::uint32_t budget : BUDGETS) {
    const std::uint32_t distance = value > budget ? value - budget : budget - value;
    if (distance <= best_distance) {  // ascending order: a tie goes to the larger budget
      best = budget;
      best_distance = distance;
    }
  }
  return best;
}

void set_capture_max_pixels(std::uint32_t value) {
  const std::uint32_t snapped = normalize_capture_max_pixels(value);
  if (CAPTURE_MAX_PIXELS.exchange(snapped) == snapped) return;
  discard_all_capturers();
  CAPTURE_GEN.fetch_add(1);
}

void set_capture_sampling_config_locked(bool locked) {
  CAPTURE_SAMPLING_CONFIG_LOCKED.store(locked);
  if (!locked) return;
  set_capture_max_pixels(DEFAULT_CAPTURE_MAX_PIXELS);
  CAPTURE_FPS.store(DEFAULT_CAPTURE_FPS);
}

std::expected<CaptureMethod, std::string> CaptureMethod::from_str(std::string_view text) {
  // ASCII lower-casing is enough: no other letter lower-cases into one of the accepted names.
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower == DEFAULT_CAPTURE_METHOD || lower == "gdi" || lower == "dxgi") return CaptureMethod{};
  return std::unexpected(fmt::format("Unknown capture method: {}", text));
}

}  // namespace screen
