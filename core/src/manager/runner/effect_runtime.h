#pragma once

// Render targets: one per output, or per segment of a divided output, of a device. A target owns
// the effect instance that paints it, prepares a replacement when its effect changes and shows it
// only once the new instance is ready, cross-fading from the old picture over 120 ms. It freezes
// while paused and reports every finished or failed switch on the device's switch channel.
//
// Used only by its device's render thread. `now` is the frame's instant, taken once per frame by
// the caller; nothing here reads a clock.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "interface/effect.h"
#include "manager/device/switching.h"
#include "manager/scope/effect_catalog_probe.h"
#include "manager/scope/state.h"

namespace manager::runner {

using Instant = state::Instant;
using Duration = std::chrono::nanoseconds;

inline constexpr Duration FADE_DURATION = std::chrono::milliseconds(120);
inline constexpr Duration SWITCH_TIMEOUT = std::chrono::seconds(5);
inline constexpr std::string_view SWITCH_TIMEOUT_ERROR = "Effect switch timeout (5s)";

// Three bytes per pixel: red, green, blue.
using PixelBuffer = std::vector<std::uint8_t>;

// width x height, or 1 when that is 0 or does not fit in 64 bits.
std::size_t pixel_count(std::uint64_t width, std::uint64_t height);
// Keeps existing pixels, drops those beyond `pixels`, adds black ones.
void resize_pixels(PixelBuffer& buffer, std::size_t pixels);

// What the runner asks of a target for one frame.
struct TargetRenderRequest {
  std::string effect_id;  // "turn_off" for a powered-off scope
  Instant selected_at;    // the effect's time base
  nlohmann::json params;
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  std::uint64_t revision = 0;  // changes with the selection or the params
  bool paused = false;
};

// A request whose effect could not be made or did not get ready; not retried until it changes.
struct FailedRequest {
  std::string effect_id;
  Instant selected_at;
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  std::uint64_t revision = 0;
  bool operator==(const FailedRequest&) const = default;
};

// The request's (effect id, selection instant, size, revision).
FailedRequest failed_request_of(const TargetRenderRequest& request);

// A replacement being prepared; what it paints meanwhile is never shown.
struct PendingEffect {
  std::string effect_id;
  PixelBuffer buffer;
  Instant selected_at;
  Instant requested_at;
  std::unique_ptr<interface::Effect> effect;
  std::uint64_t revision = 0;
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  bool ready = false;
  bool skip_transition = false;
};

class TargetRuntime {
 public:
  // "turn_off" is built in; any other id comes from the catalogue, resized and given its params.
  static std::expected<std::unique_ptr<interface::Effect>, std::string> create_configured_effect(
      const state::EffectCatalogProbe& catalog, std::string_view effect_id, std::uint64_t width,
      std::uint64_t height, const nlohmann::json& params);

  // A target that fades in from black over the fade duration, or shows its effect at once when
  // `skip_transition` is set.
  static std::expected<TargetRuntime, std::string> create(const state::EffectCatalogProbe& catalog,
                                                          std::string effect_id, std::uint64_t width,
                                                          std::uint64_t height, Instant selected_at,
                                                          std::uint64_t revision, bool paused,
                                                          const nlohmann::json& params, Instant now,
                                                          bool skip_transition);

  // Follows the frame's request: forwards new params to the current or pending instance, or starts
  // preparing a replacement. Failures become Failed events. When the replacement cannot be made, the
  // maker's error also comes back, for the caller to log: once per request, as a failed request is
  // not tried again until it changes.
  [[nodiscard]] std::optional<std::string> ensure_updated(const state::EffectCatalogProbe& catalog,
                                                          const TargetRenderRequest& request, Instant now,
                                                          const SwitchTarget& target, const SwitchSender& events,
                                                          bool skip_transition);

  // Renders one frame into `frame`, then advances the ready wait and the pending effect.
  void tick(Instant now, const SwitchTarget& target, const SwitchSender& events);
  void process_ready_events(Instant now, const SwitchTarget& target, const SwitchSender& events);
  void tick_pending(Instant now, const SwitchTarget& target, const SwitchSender& events);

  TargetRuntime(TargetRuntime&&) noexcept = default;
  TargetRuntime& operator=(TargetRuntime&&) noexcept = default;

  std::string effect_id;
  std::unique_ptr<interface::Effect> effect;
  Instant selected_at;
  std::uint64_t revision = 0;
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  bool paused = false;
  Duration paused_total{0};
  std::optional<Instant> paused_at;
  PixelBuffer frame;       // the picture after this frame
  PixelBuffer next_frame;  // what the effect paints while a fade runs
  std::optional<PixelBuffer> fade_from;
  Instant fade_started_at;
  Duration fade_duration = FADE_DURATION;
  std::optional<PendingEffect> pending;
  std::optional<FailedRequest> failed_request;
  std::optional<Instant> ready_wait_since;  // waiting for a first effect to get ready

 private:
  TargetRuntime() = default;
};

// Makes the target's runtime for its first request and reports the outcome as the switch wait
// expects: Failed when the effect cannot be made (the error comes back too), Ready at once when it
// is ready, otherwise the runtime waits for its first ready.
std::expected<TargetRuntime, std::string> start_target_runtime(const state::EffectCatalogProbe& catalog,
                                                  const TargetRenderRequest& request, Instant now,
                                                  const SwitchTarget& target, const SwitchSender& events,
                                                  bool skip_transition);

// One cross-fade step over whole buffers of equal length: each byte (n - o) * t + o in 32-bit
// floats, to the nearest integer (halves away from zero), clamped to a byte.
void blend_pixels(std::span<const std::uint8_t> next, std::span<const std::uint8_t> from, float t,
                  std::span<std::uint8_t> out);

// A duration in seconds as a 32-bit float: whole seconds plus nanoseconds / 1e9.
float seconds_f32(Duration duration);

}  // namespace manager::runner
