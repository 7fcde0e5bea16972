#pragma once

// One running effect instance, which fills a pixel buffer frame by frame. The Lua and native
// effect runtimes implement it, and so does the built-in "turn_off". An effect is owned by the
// render target that runs it and used only by its device's render thread. No operation reports a
// failure: each runtime deals with its plug-in's failures itself.

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace interface {

// How long an effect has been running, not counting paused time.
struct ElapsedTime {
  std::uint64_t seconds = 0;
  std::uint32_t nanos = 0;  // below one second
  bool operator==(const ElapsedTime&) const = default;

  // A negative duration counts as zero.
  static ElapsedTime from_duration(std::chrono::nanoseconds duration);
  double as_seconds() const;
};

class Effect {
 public:
  Effect() = default;
  Effect(const Effect&) = delete;
  Effect& operator=(const Effect&) = delete;
  virtual ~Effect() = default;

  virtual std::string id() const = 0;
  virtual std::string name() const = 0;
  // Renders one frame in place: three bytes (red, green, blue) per pixel of the area of the last
  // resize, at least one pixel.
  virtual void tick(ElapsedTime elapsed, std::span<std::uint8_t> rgb) = 0;
  // The size of the area the effect draws, in pixels. Default: ignored.
  virtual void resize(std::uint64_t width, std::uint64_t height);
  // The whole current parameter object, each time it changes. Default: dropped.
  virtual void update_params(nlohmann::json params);
  // False while the effect is still preparing. Default: true.
  virtual bool is_ready() const;
};

// The built-in all-black effect: the render loop creates it directly and neither resizes it nor
// gives it params.
inline constexpr std::string_view turn_off_effect_id = "turn_off";
inline constexpr std::string_view turn_off_effect_name = "Turn Off";

std::unique_ptr<Effect> make_turn_off_effect();

}  // namespace interface
