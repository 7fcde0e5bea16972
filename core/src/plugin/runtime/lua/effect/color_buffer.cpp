/*
 * Implements the Lua methods of the SharedColorBuffer userdata, which write RGB bytes into the
 * frame attached for the current tick. Each method goes through led or frame, which give null or
 * an empty span while detached, so calls outside on_tick change nothing.
 */
#include "plugin/runtime/lua/effect/color_buffer.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "plugin/host/effect/hsv.h"

namespace lua_effect {
namespace {

// Channel values outside 0..255 are clamped, so 300 becomes 255 and -5 becomes 0.
std::uint8_t clamp_channel(std::int64_t value) noexcept {
  return static_cast<std::uint8_t>(std::clamp<std::int64_t>(value, 0, 255));
}

void write_hsv(std::uint8_t* led, float h, float s, float v) noexcept {
  // The packed colour's low byte goes to the first of the LED's three bytes, the next byte to the
  // second and the third byte to the last.
  const std::uint32_t packed = host::effect::hsv_to_rgb(h, s, v);
  led[0] = static_cast<std::uint8_t>(packed & 0xFF);
  led[1] = static_cast<std::uint8_t>(packed >> 8 & 0xFF);
  led[2] = static_cast<std::uint8_t>(packed >> 16 & 0xFF);
}

lua::Outcome len(lua_State*, SharedColorBuffer& self) noexcept {
  return lua::results(static_cast<lua_Integer>(self.led_count()));
}

lua::Outcome set(lua_State*, SharedColorBuffer& self, lua::I64 index, lua::I64 r, lua::I64 g, lua::I64 b) noexcept {
  // A null LED, because the buffer is detached or the index is outside 1..count, makes the call a
  // silent no-op.
  if (std::uint8_t* led = self.led(index.value)) {
    led[0] = clamp_channel(r.value);
    led[1] = clamp_channel(g.value);
    led[2] = clamp_channel(b.value);
  }
  return lua::results();
}

lua::Outcome set_hsv(lua_State*, SharedColorBuffer& self, lua::I64 index, lua::F32 h, lua::F32 s,
                     lua::F32 v) noexcept {
  if (std::uint8_t* led = self.led(index.value)) write_hsv(led, h.value, s.value, v.value);
  return lua::results();
}

lua::Outcome set_rgb_bytes(lua_State*, SharedColorBuffer& self, lua::Bytes bytes) noexcept {
  const std::span<std::uint8_t> frame = self.frame();
  const std::string_view source = bytes.view();
  // Only whole LEDs are copied and never more than the frame holds; for example a 10-byte string
  // copies 9 bytes, and LEDs past the source keep their old bytes.
  const std::size_t count = std::min(frame.size(), source.size() / 3 * 3);
  if (count > 0) std::memcpy(frame.data(), source.data(), count);
  return lua::results();
}

lua::Outcome set_hsv_bytes(lua_State*, SharedColorBuffer& self, lua::Bytes bytes) noexcept {
  const std::span<std::uint8_t> frame = self.frame();
  const std::string_view source = bytes.view();
  const std::size_t leds = std::min(frame.size() / 3, source.size() / 3);
  for (std::size_t i = 0; i < leds; ++i) {
    const auto h = static_cast<unsigned char>(source[i * 3]);
    const auto s = static_cast<unsigned char>(source[i * 3 + 1]);
    const auto v = static_cast<unsigned char>(source[i * 3 + 2]);
    // Bytes are scaled so hue 0..255 maps to 0..360 degrees and saturation and value to 0..1; a
    // byte of 255 gives 360, 1 and 1.
    write_hsv(frame.data() + i * 3, static_cast<float>(h) * 360.0f / 255.0f, static_cast<float>(s) / 255.0f,
              static_cast<float>(v) / 255.0f);
  }
  return lua::results();
}

// Methods only read the record (they change the frame, not the buffer), so their uses are shared.
constexpr std::array methods{
    lua::method<&len, lua::Use::Shared>("len"),
    lua::method<&set, lua::Use::Shared>("set"),
    lua::method<&set_hsv, lua::Use::Shared>("set_hsv"),
    lua::method<&set_rgb_bytes, lua::Use::Shared>("set_rgb_bytes"),
    lua::method<&set_hsv_bytes, lua::Use::Shared>("set_hsv_bytes"),
};

}  // namespace

std::span<const lua::Method> SharedColorBuffer::lua_methods() { return methods; }

}  // namespace lua_effect
