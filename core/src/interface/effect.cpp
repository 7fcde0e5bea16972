/*
 * Supplies the built-in turn-off effect, Effect's do-nothing defaults, and the conversion of a
 * chrono duration into the seconds-and-nanoseconds pair that tick receives.
 */
#include "interface/effect.h"

#include <algorithm>

namespace interface {

namespace {

class TurnOffEffect final : public Effect {
 public:
  std::string id() const override { return std::string(turn_off_effect_id); }
  std::string name() const override { return std::string(turn_off_effect_name); }
  // Zeroes every byte whatever the buffer size, so it never needs resize, params or elapsed time.
  void tick(ElapsedTime, std::span<std::uint8_t> rgb) override { std::fill(rgb.begin(), rgb.end(), 0); }
};

}  // namespace

ElapsedTime ElapsedTime::from_duration(std::chrono::nanoseconds duration) {
  // Zero and negative durations both give {0, 0}.
  if (duration.count() <= 0) return {};
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(duration);
  // Truncates toward zero: 2.5 s gives seconds 2, nanos 500000000.
  return {static_cast<std::uint64_t>(seconds.count()), static_cast<std::uint32_t>((duration - seconds).count())};
}

double ElapsedTime::as_seconds() const { return static_cast<double>(seconds) + static_cast<double>(nanos) / 1e9; }

void Effect::resize(std::uint64_t, std::uint64_t) {}

void Effect::update_params(nlohmann::json) {}

bool Effect::is_ready() const { return true; }

std::unique_ptr<Effect> make_turn_off_effect() { return std::make_unique<TurnOffEffect>(); }

}  // namespace interface
