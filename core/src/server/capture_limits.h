#pragma once

// The process-wide screen-capture sampling limits (pixel budget, frame rate, the simple profile's
// lock) as the core settings read and apply them. The screen-capture module owns the values; the
// runtime hands the server an object that reaches them.

#include <cstdint>
#include <string_view>

namespace server {

class CaptureSamplingLimits {
 public:
  virtual ~CaptureSamplingLimits() = default;

  // Set in the simple profile: the limits keep their fixed values.
  virtual bool locked() const = 0;
  virtual std::uint32_t max_pixels() const = 0;
  virtual std::uint8_t fps() const = 0;
  // Snaps the budget to an allowed size and stores it.
  virtual void set_max_pixels(std::uint32_t max_pixels) = 0;
  virtual void set_fps(std::uint8_t fps) = 0;
  // Whether the name selects this system's capture method.
  virtual bool is_known_method(std::string_view name) const = 0;
};

}  // namespace server
