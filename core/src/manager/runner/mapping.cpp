/*
 * Copies a render target's RGB picture into its output's colour buffer. map_segment_into_physical
 * chooses the paint functor once per call (Copy at full brightness, Scale below it), and map_with
 * dispatches on the segment type to a single-pixel write, a linear walk or a matrix walk; Matrix
 * and Preset targets without a matrix map are walked as linear strips. render_size applies the
 * same type-and-matrix rule to decide what size the effect paints. Every index sum saturates, so
 * an offset near the 64-bit limit fails a bounds check instead of wrapping to a small index.
 */
#include "manager/runner/mapping.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace manager::runner {

namespace {

using interface::Color;
using interface::SegmentType;

// On overflow this returns the maximum value, which is past the end of any buffer, so the callers'
// size checks reject it.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<std::uint64_t>::max() : sum;
}

struct Copy {
  Color operator()(const std::uint8_t* pixel) const { return {pixel[0], pixel[1], pixel[2]}; }
};

struct Scale {
  float scale;
  Color operator()(const std::uint8_t* pixel) const {
    return {scale_channel(pixel[0], scale), scale_channel(pixel[1], scale), scale_channel(pixel[2], scale)};
  }
};

template <class Paint>
void map_linear(std::span<const std::uint8_t> picture, const TargetTask& task, std::span<Color> physical,
                Paint paint) {
  // n is the smaller of the LED count and the whole pixels, and end is offset + n clipped to the
  // physical buffer. Example: offset 10, 30 LEDs, a 20-pixel picture and 25 physical LEDs give n =
  // 20 and end = 25, so positions 10..24 take pixels 0..14. When flipped they take pixels 19..5,
  // so the clip drops the far end of the reversed run.
  const std::uint64_t pixels = picture.size() / 3;
  const std::uint64_t n = std::min(task.leds_count, pixels);
  const std::uint64_t end = std::min<std::uint64_t>(saturating_add(task.offset, n), physical.size());
  // This covers an offset at or past the buffer and n = 0, and it returns before n - 1 could
  // underflow.
  if (end <= task.offset) return;
  for (std::uint64_t i = 0; task.offset + i < end; ++i) {
    const std::uint64_t source = task.flip_horizontal ? n - 1 - i : i;
    physical[task.offset + i] = paint(picture.data() + source * 3);
  }
}

template <class Paint>
void map_matrix(std::span<const std::uint8_t> picture, const TargetTask& task, std::span<Color> physical,
                Paint paint) {
  const interface::MatrixMap& matrix = *task.matrix;
  const interface::LayoutTransform transform{task.flip_horizontal, task.flip_vertical};
  const std::uint64_t pixels = picture.size() / 3;
  std::uint64_t cells = 0;
  // huge is set when width x height overflows; cells is only meaningful when it is not.
  const bool huge = __builtin_mul_overflow(matrix.width, matrix.height, &cells);
  for (std::size_t i = 0; i < matrix.map.size(); ++i) {
    const std::int64_t led = matrix.map[i];
    // A negative map entry is a cell with no LED.
    if (led < 0) continue;
    std::uint64_t source = 0;
    // If the grid has no cells and is not huge, source stays 0 and every wired LED shows the first
    // pixel.
    if (huge || cells != 0) {
      // Cells beyond the grid show its last cell; a grid too large to count has none beyond it.
      const std::uint64_t cell = huge ? i : std::min<std::uint64_t>(i, cells - 1);
      const auto pixel = interface::matrix_pixel_for_cell(matrix, transform, cell);
      // A failed lookup, like a source past the picture below, ends the whole walk, so later cells
      // are not painted either.
      if (!pixel) break;
      source = *pixel;
    }
    if (source >= pixels) break;
    const auto index = static_cast<std::uint64_t>(led);
    // Unlike the breaks above, an LED index outside the target skips only this cell.
    if (index >= task.leds_count) continue;
    const std::uint64_t position = saturating_add(task.offset, index);
    if (position >= physical.size()) continue;
    physical[position] = paint(picture.data() + source * 3);
  }
}

template <class Paint>
void map_with(std::span<const std::uint8_t> picture, const TargetTask& task, std::span<Color> physical, Paint paint) {
  switch (task.segment_type) {
    case SegmentType::Single:
      // The first pixel is written only when the picture holds at least one full pixel.
      if (task.offset < physical.size() && picture.size() >= 3) physical[task.offset] = paint(picture.data());
      return;
    case SegmentType::Linear:
      map_linear(picture, task, physical, paint);
      return;
    case SegmentType::Matrix:
    case SegmentType::Preset:
      if (task.matrix) {
        map_matrix(picture, task, physical, paint);
      } else {
        map_linear(picture, task, physical, paint);
      }
      return;
  }
}

}  // namespace

std::optional<float> brightness_scale(std::uint8_t brightness) {
  if (brightness >= 100) return std::nullopt;
  // Example: brightness 50 gives 0.5; 0 gives 0, so every channel becomes black.
  return std::min(1.0f, static_cast<float>(brightness) / 100.0f);
}

std::uint8_t scale_channel(std::uint8_t value, float scale) {
  // Example: 255 at scale 0.33 gives 84.15, which rounds to 84.
  const float scaled = std::round(static_cast<float>(value) * scale);
  return static_cast<std::uint8_t>(std::clamp(scaled, 0.0f, 255.0f));
}

std::optional<RenderSize> render_size(const TargetTask& task) {
  switch (task.segment_type) {
    case SegmentType::Single:
      return RenderSize{1, 1};
    case SegmentType::Linear:
      break;
    case SegmentType::Matrix:
    case SegmentType::Preset:
      if (task.matrix) {
        if (task.matrix->width == 0 || task.matrix->height == 0) return std::nullopt;
        return RenderSize{task.matrix->width, task.matrix->height};
      }
      break;
  }
  // Linear targets and matrix-type targets without a map both paint leds_count x 1; a target with
  // no LEDs gets no size, which the switch bookkeeping uses to leave it out.
  if (task.leds_count == 0) return std::nullopt;
  return RenderSize{task.leds_count, 1};
}

void set_target_geometry(TargetTask& task, const config::OutputConfig& output, const config::SegmentConfig* segment) {
  task.target.output_id.assign(output.id);
  if (segment) {
    task.target.segment_id = segment->id;
    task.leds_count = segment->leds_count;
    task.matrix = segment->matrix;
    task.segment_type = segment->segment_type;
    task.flip_horizontal = segment->transform.flip_horizontal;
    task.flip_vertical = segment->transform.flip_vertical;
  } else {
    // The segment id is cleared because callers reuse one TargetTask across targets, and the
    // previous segment's id would otherwise stay in the key.
    task.target.segment_id.reset();
    task.leds_count = output.leds_count;
    task.matrix = output.matrix;
    task.segment_type = output.output_type;
    task.flip_horizontal = output.transform.flip_horizontal;
    task.flip_vertical = output.transform.flip_vertical;
  }
}

void map_segment_into_physical(std::span<const std::uint8_t> picture, const TargetTask& task,
                               std::span<interface::Color> physical) {
  if (const auto scale = brightness_scale(task.brightness)) {
    map_with(picture, task, physical, Scale{*scale});
  } else {
    map_with(picture, task, physical, Copy{});
  }
}

}  // namespace manager::runner
