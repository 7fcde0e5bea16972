/*
 * Turns loose device-type words into DeviceType values and lays effect pixels onto matrix LEDs.
 * map_matrix_pixels walks the cells that both the grid and the map hold, asks
 * matrix_pixel_for_cell which mirrored pixel each shows, and copies that pixel's three bytes into
 * the LED the cell names. Overflow-checked arithmetic keeps huge dimensions from wrapping into
 * wrong indices.
 */
#include "interface/geometry.h"

#include <algorithm>

namespace interface {

namespace {

struct LooseDeviceTypeWord {
  std::string_view word;
  DeviceType type;
};

// Scanned in order for an exact match after folding; several words map to one type, and "unknown"
// has no entry.
constexpr LooseDeviceTypeWord loose_device_type_words[] = {
    {"motherboard", DeviceType::Motherboard}, {"dram", DeviceType::Dram},
    {"memory", DeviceType::Dram},             {"gpu", DeviceType::Gpu},
    {"cooler", DeviceType::Cooler},           {"ledstrip", DeviceType::LedStrip},
    {"led_strip", DeviceType::LedStrip},      {"keyboard", DeviceType::Keyboard},
    {"mouse", DeviceType::Mouse},             {"mousemat", DeviceType::MouseMat},
    {"mouse_mat", DeviceType::MouseMat},      {"headset", DeviceType::Headset},
    {"headsetstand", DeviceType::HeadsetStand}, {"headset_stand", DeviceType::HeadsetStand},
    {"gamepad", DeviceType::Gamepad},         {"light", DeviceType::Light},
    {"speaker", DeviceType::Speaker},         {"virtual", DeviceType::Virtual},
    {"storage", DeviceType::Storage},         {"case", DeviceType::Case},
    {"microphone", DeviceType::Microphone},   {"accessory", DeviceType::Accessory},
    {"keypad", DeviceType::Keypad},           {"laptop", DeviceType::Laptop},
    {"monitor", DeviceType::Monitor},
};

// Number of cells the grid really has; a map longer than width x height (or a product that does
// not fit) never addresses pixels beyond the grid.
std::size_t grid_cells(const MatrixMap& matrix) {
  std::uint64_t cells = 0;
  // Width 4, height 2 with a 10-entry map gives 8 cells; with 6 entries, 6. On overflow every map
  // entry is visited, and matrix_pixel_for_cell still rejects rows past the height.
  if (__builtin_mul_overflow(matrix.width, matrix.height, &cells)) return matrix.map.size();
  return static_cast<std::size_t>(std::min<std::uint64_t>(cells, matrix.map.size()));
}

}  // namespace

std::optional<DeviceType> device_type_from_str_loose(std::string_view text) {
  // Same folding as the controller's kind words.
  std::string folded(text);
  for (char& c : folded) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c == '-') c = '_';
  }
  for (const auto& entry : loose_device_type_words) {
    if (entry.word == folded) return entry.type;
  }
  return std::nullopt;
}

std::optional<std::size_t> matrix_pixel_for_cell(const MatrixMap& matrix, const LayoutTransform& transform,
                                                 std::size_t cell) {
  // Also keeps the division below from dividing by zero.
  if (matrix.width == 0 || matrix.height == 0) return std::nullopt;
  // Width 4, cell 6 gives x 2, y 1; a horizontal flip makes x 1, so pixel 4 * 1 + 1 = 5.
  std::uint64_t x = cell % matrix.width;
  std::uint64_t y = cell / matrix.width;
  if (y >= matrix.height) return std::nullopt;
  if (transform.flip_horizontal) x = matrix.width - 1 - x;
  if (transform.flip_vertical) y = matrix.height - 1 - y;
  std::uint64_t pixel = 0;
  // A product or sum too large for 64 bits yields none instead of a wrapped index.
  if (__builtin_mul_overflow(matrix.width, y, &pixel) || __builtin_add_overflow(pixel, x, &pixel)) return std::nullopt;
  return static_cast<std::size_t>(pixel);
}

void map_matrix_pixels(const MatrixMap& matrix, const LayoutTransform& transform,
                       std::span<const std::uint8_t> pixels, std::span<Color> leds) {
  // Trailing bytes that do not make a whole pixel are ignored: 10 bytes give 3 pixels.
  const std::size_t pixel_count = pixels.size() / 3;
  const std::size_t cells = grid_cells(matrix);
  for (std::size_t cell = 0; cell < cells; ++cell) {
    const std::int64_t led = matrix.map[cell];
    // Skips -1 and any index past the LEDs; when two cells name the same LED, the later cell wins.
    if (led < 0 || static_cast<std::uint64_t>(led) >= leds.size()) continue;
    const auto pixel = matrix_pixel_for_cell(matrix, transform, cell);
    if (!pixel || *pixel >= pixel_count) continue;
    const std::size_t offset = *pixel * 3;
    leds[static_cast<std::size_t>(led)] = Color{pixels[offset], pixels[offset + 1], pixels[offset + 2]};
  }
}

}  // namespace interface
