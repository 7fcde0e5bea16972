#pragma once

// From an effect's picture to the physical LEDs of an output: a render target's place in its
// output, its flips, its matrix wiring and its brightness. Runs for every target on every frame,
// so it allocates nothing.

#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "interface/geometry.h"
#include "manager/device/switching.h"
#include "manager/scope/config.h"

namespace manager::runner {

// One render target as the runner sees it for one frame.
struct TargetTask {
  SwitchTarget target;
  std::optional<config::ResolvedEffect> resolved;
  std::uint64_t leds_count = 0;  // physical LEDs of the target
  std::uint64_t offset = 0;      // index of its first LED in the output's buffer
  std::optional<interface::MatrixMap> matrix;
  interface::SegmentType segment_type = interface::SegmentType::Linear;
  std::uint8_t brightness = 100;  // 0..100
  bool flip_horizontal = false;
  bool flip_vertical = false;
};

struct RenderSize {
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  bool operator==(const RenderSize&) const = default;
};

// The size the target's effect paints; none for a target that is not rendered (no LEDs, or a
// matrix map without columns or rows).
std::optional<RenderSize> render_size(const TargetTask& task);

// The render targets of one output, in order: none for an output without LEDs; one per segment
// with LEDs when the output is divided; else the output itself (`fn` gets a null segment). Both the
// render thread and the effect-switch bookkeeping list targets through this, so they never disagree.
template <class F>
void for_each_output_target(const config::OutputConfig& output, F&& fn) {
  if (output.leds_count == 0) return;
  if (!output.is_segmented()) {
    fn(static_cast<const config::SegmentConfig*>(nullptr));
    return;
  }
  for (const auto& segment : output.segments) {
    if (segment.leds_count != 0) fn(&segment);
  }
}

// Fills the target's key and geometry (LED count, matrix, type, flips) from its output or segment;
// leaves the offset, the effect and the brightness alone.
void set_target_geometry(TargetTask& task, const config::OutputConfig& output, const config::SegmentConfig* segment);

// Copies the target's picture (three bytes per pixel) into the output's physical buffer, scaled by
// the target's brightness. Every index is checked against both buffers; LEDs the target does not
// reach keep their value.
void map_segment_into_physical(std::span<const std::uint8_t> picture, const TargetTask& task,
                               std::span<interface::Color> physical);

// One channel at brightness `scale` (from brightness_scale): v * s to the nearest integer, halves
// away from zero, clamped to a byte.
std::uint8_t scale_channel(std::uint8_t value, float scale);
// b / 100 in 32-bit floats, at most 1; none at 100 or more, where colours are copied unchanged.
std::optional<float> brightness_scale(std::uint8_t brightness);

}  // namespace manager::runner
