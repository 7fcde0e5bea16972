/*
 * Tests the color buffer that a Lua effect script receives as the second value of its frame
 * varargs, comparing whole 15-byte frames after each script runs. The fixture's draw runs one tick
 * of the script over a fresh frame, and leds builds the expected bytes. A calling-convention error
 * must fail the tick, log one warning record and leave the frame zeroed. A buffer kept past its
 * frame reports zero length and ignores writes. The record type is also checked directly to show
 * it never holds a frame after detach.
 */
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "plugin/runtime/lua/effect/color_buffer.h"
#include "plugin/runtime/lua/effect_support.h"

namespace {

using lua_effect::LuaEffect;
using lua_effect::test::LuaEffectTest;
using Frame = std::vector<std::uint8_t>;

// Fill byte for every frame, so any byte still 0xAA after a tick was not written by the script.
constexpr std::uint8_t untouched = 0xAA;

class ColorBuffer : public LuaEffectTest {
 protected:
  // Ticks a 5-LED frame full of `untouched` with `code` as the script's frame body.
  Frame draw(LuaEffect& effect, const std::string& code) {
    // Installing new code before each tick lets one effect instance run every case in turn.
    effect.update_params({{"code", code}});
    // Fifteen bytes are five RGB triples, which is why the script reads the buffer length as 5.
    Frame frame(15, untouched);
    effect.tick({1, 0}, frame);
    return frame;
  }
};

// Lays the given triples from LED 1 onward and leaves the rest untouched; leds({{1, 2, 3}}) gives
// 1, 2, 3 followed by twelve 0xAA bytes, and at most five triples fit.
Frame leds(std::initializer_list<std::array<int, 3>> first) {
  Frame frame(15, untouched);
  std::size_t i = 0;
  for (const auto& led : first) {
    for (int c : led) frame[i++] = static_cast<std::uint8_t>(c);
  }
  return frame;
}

TEST_F(ColorBuffer, MethodsWriteTheAttachedFrame) {
  struct Case {
    std::string code;
    Frame expected;
  };
  // Indexes are 1-based, truncated and skipped when out of range. Channels are truncated, then
  // clamped to 0..255 (300, -5, 127.9 give 255, 0, 127), and numeric strings coerce. Hue wraps, so
  // -120 is blue and 720 is red, and value 0.5 gives 128. Byte strings fill whole triples only:
  // seven bytes write two LEDs, two bytes write none, and the number 123 becomes the bytes of
  // "123". With HSV bytes, hue 85 of 255 is a third of the circle (green) and 255 wraps to red.
  const Case cases[] = {
      {"local t, buf = ... buf:set(0, 255, 0, 0) buf:set(6, 255, 0, 0)", Frame(15, untouched)},
      {"local t, buf = ... buf:set(1, 300, -5, 127.9)", leds({{255, 0, 127}})},
      {"local t, buf = ... buf:set(1.9, 10, 20, 30)", leds({{10, 20, 30}})},
      {"local t, buf = ... buf:set('2', '10', 20.5, -0.5)", leds({{untouched, untouched, untouched}, {10, 20, 0}})},
      {"local t, buf = ... buf:set_hsv(1, 0, 1, 1) buf:set_hsv(2, 120, 1, 1) buf:set_hsv(3, -120, 1, 1)"
       " buf:set_hsv(4, 720, 1, 1) buf:set_hsv(5, 60, 1, 0.5)",
       leds({{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 0, 0}, {128, 128, 0}})},
      {"local t, buf = ... buf:set_hsv(1, 0, 2, 1) buf:set_hsv(2, '240', 1, 1)", leds({{255, 0, 0}, {0, 0, 255}})},
      {"local t, buf = ... buf:set_rgb_bytes('\\1\\2\\3\\4\\5\\6\\7')", leds({{1, 2, 3}, {4, 5, 6}})},
      {"local t, buf = ... buf:set_rgb_bytes(string.rep('\\9', 30))", Frame(15, 9)},
      {"local t, buf = ... buf:set_rgb_bytes('\\1\\2')", Frame(15, untouched)},
      {"local t, buf = ... buf:set_rgb_bytes(123)", leds({{'1', '2', '3'}})},
      {"local t, buf = ... buf:set_hsv_bytes('\\255\\255\\255\\85\\255\\255\\0\\0')", leds({{255, 0, 0}, {0, 255, 0}})},
      {"local t, buf = ... buf:set(1, 1, 2, 3, 'extra', {})", leds({{1, 2, 3}})},
  };
  auto effect = probe();
  ASSERT_TRUE(effect);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(draw(*effect, c.code), c.expected);
  }
  // Skipped writes and ignored extra arguments are silent, so no case may log a tick failure.
  EXPECT_TRUE(records_named("lua effect tick failed").empty());
}

TEST_F(ColorBuffer, ConventionErrorsFailTheFrame) {
  struct Case {
    std::string code;
    std::string error;
  };
  // An empty error marks a case that must not fail: indexing the buffer yields nil without
  // raising, while taking its length raises. NaN as an index fails the integer conversion rather
  // than being skipped.
  const Case cases[] = {
      {"local t, buf = ... buf:set(1, nil, 0, 0)",
       "bad argument #3 to `SharedColorBuffer.set`: error converting Lua nil to i64 (expected number or string "
       "coercible to number)"},
      {"local t, buf = ... buf:set(1, 0, 0)",
       "bad argument #5 to `SharedColorBuffer.set`: error converting Lua nil to i64 (expected number or string "
       "coercible to number)"},
      {"local t, buf = ... buf:set(0/0, 0, 0, 0)",
       "bad argument #2 to `SharedColorBuffer.set`: error converting Lua number to i64 (out of range)"},
      {"local t, buf = ... buf:set_hsv(1, 'red', 1, 1)",
       "bad argument #3 to `SharedColorBuffer.set_hsv`: error converting Lua string to f32 (expected number or string "
       "coercible to number)"},
      {"local t, buf = ... buf:set_rgb_bytes({})",
       "bad argument #2 to `SharedColorBuffer.set_rgb_bytes`: error converting Lua table to bytes (expected string or "
       "number)"},
      {"local t, buf = ... buf.len()",
       "bad argument `self` to `SharedColorBuffer.len`: error converting Lua missing argument to userdata"},
      {"local t, buf = ... buf.set({}, nil)",
       "bad argument `self` to `SharedColorBuffer.set`: userdata is not expected type"},
      {"local t, buf = ... return buf[1]", ""},
      {"local t, buf = ... return #buf", "attempt to get length of a SharedColorBuffer value (local 'buf')"},
  };
  auto effect = probe();
  ASSERT_TRUE(effect);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    // Cleared for each case so the failure records counted below belong to this script alone.
    sink_.clear();
    const Frame frame = draw(*effect, c.code);
    const auto failed = records_named("lua effect tick failed");
    if (c.error.empty()) {
      EXPECT_TRUE(failed.empty());
      continue;
    }
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].level, logging::Level::Warn);
    EXPECT_EQ(failed[0].field_text("plugin"), "demo.effect");
    EXPECT_NE(failed[0].field_text("err").value_or("").find(c.error), std::string::npos)
        << *failed[0].field_text("err");
    // A failed tick leaves the frame all zeros, not the untouched fill.
    EXPECT_EQ(frame, Frame(15, 0));
  }
}

TEST_F(ColorBuffer, LengthWhileAttachedAndNothingOutsideTheFrame) {
  auto effect = probe();
  ASSERT_TRUE(effect);
  // A global keeps the buffer reachable from the later call, which runs outside any tick.
  draw(*effect, "local t, buf = ... kept = buf print(buf:len())");
  // Kept beyond the frame: detached, every method a silent no-op.
  now(*effect, "print(kept:len()) kept:set(1, 1, 2, 3) kept:set_hsv(1, 0, 1, 1) kept:set_rgb_bytes('abc')"
               " kept:set_hsv_bytes('abc') print('done')");
  // 5 inside the frame and 0 once detached; reaching 'done' shows that none of the detached writes
  // raised.
  EXPECT_EQ(prints(), (std::vector<std::string>{"5", "0", "done"}));
  EXPECT_TRUE(sink_.records().size() >= 3);
  EXPECT_TRUE(records_named("lua effect tick failed").empty());
}

TEST(SharedColorBufferRecord, AttachAndDetachNeverKeepTheFrame) {
  lua_effect::SharedColorBuffer buffer;
  std::array<std::uint8_t, 7> frame{};
  // Before any attach there is no frame, so an LED lookup gives null.
  EXPECT_EQ(buffer.led(1), nullptr);
  buffer.attach(frame);
  EXPECT_EQ(buffer.led_count(), 2u);  // whole triples only
  // LED numbers are 1-based, so LED 2 starts at byte offset 3 and LED 3 would need bytes past the
  // seventh.
  EXPECT_EQ(buffer.led(2), frame.data() + 3);
  EXPECT_EQ(buffer.led(3), nullptr);
  buffer.detach();
  // Detach drops the frame view itself, not only the count.
  EXPECT_EQ(buffer.led_count(), 0u);
  EXPECT_EQ(buffer.led(1), nullptr);
  EXPECT_TRUE(buffer.frame().empty());
}

}  // namespace
