#pragma once

// The userdata through which an effect script writes a frame. It is attached to the runner's frame
// only while "on_tick" runs and detached at every other moment; detached, its methods do nothing.
// The frame is borrowed memory: nothing keeps a pointer to it after detaching.

#include <cstddef>
#include <cstdint>
#include <span>

#include "plugin/runtime/lua/binding.h"

namespace lua_effect {

class SharedColorBuffer {
 public:
  static constexpr const char* lua_name = "SharedColorBuffer";
  static std::span<const lua::Method> lua_methods();

  void attach(std::span<std::uint8_t> frame) noexcept {
    data_ = frame.data();
    led_count_ = frame.size() / 3;
    active_ = true;
  }
  void detach() noexcept {
    data_ = nullptr;
    led_count_ = 0;
    active_ = false;
  }

  bool active() const noexcept { return active_; }
  std::size_t led_count() const noexcept { return active_ ? led_count_ : 0; }
  // The bytes of LED `index` (from 1), or null when detached or out of range.
  std::uint8_t* led(std::int64_t index) const noexcept {
    if (!active_ || data_ == nullptr || index < 1 || static_cast<std::uint64_t>(index) > led_count_) return nullptr;
    return data_ + (static_cast<std::size_t>(index) - 1) * 3;
  }
  std::span<std::uint8_t> frame() const noexcept {
    return active_ && data_ != nullptr ? std::span(data_, led_count_ * 3) : std::span<std::uint8_t>();
  }

 private:
  std::uint8_t* data_ = nullptr;
  std::size_t led_count_ = 0;
  bool active_ = false;
};

}  // namespace lua_effect
