/*
 * Covers what update writes for each frame: a six-byte header followed by RGB bytes, the LED count
 * clamped to the smaller of the output's count and the frame's count, and at most 65535. It also
 * covers which frame is chosen, how failed writes are reported, the one-byte button poll that
 * follows a frame on the button model, and the black frame sent by disconnect. The helpers build
 * deterministic colour data, frames that borrow it, and the expected header.
 */
#include "plugins/corvane_serial/serial_fixture.h"

namespace corvane_serial_test {
namespace {

std::string colours(std::size_t leds) {
  std::string rgb;
  // Bytes count up from 0 to 250 and then wrap, so a slice taken at the wrong offset differs from
  // the expected bytes.
  for (std::size_t i = 0; i < 3 * leds; ++i) rgb += static_cast<char>(i % 251);
  return rgb;
}

CorvaneFrame frame(const char* id, const std::string& rgb, std::size_t leds) {
  // The frame borrows rgb's buffer, so rgb must outlive it; a null id gets length 0.
  return CorvaneFrame{{id, id == nullptr ? 0 : std::strlen(id)}, reinterpret_cast<const std::uint8_t*>(rgb.data()), leds};
}

std::string header(std::size_t leds) {
  // Four fixed bytes, then the count split high byte first: 300 gives 0x01 0x2C and 50 gives 0x00
  // 0x32.
  return std::string("Ada\0", 4) + static_cast<char>(leds >> 8) + static_cast<char>(leds & 0xFF);
}

TEST_F(SerialPlugin, FramesCarryTheSmallerCount) {
  // Every case runs against a fixed 120-LED output: 300 colours are cut to 120 (360 bytes), and 3
  // colours send 3 (9 bytes).
  device("CV2D01");  // 120 LEDs, no button
  const std::string rgb = colours(300);
  const struct {
    const char* name;
    std::vector<CorvaneFrame> frames;
    std::int32_t status;
    std::optional<std::string> written;
  } cases[] = {
      {"more colours than LEDs", {frame("out1", rgb, 300)}, 0, header(120) + rgb.substr(0, 360)},
      {"fewer colours than LEDs", {frame("out1", rgb, 3)}, 0, header(3) + rgb.substr(0, 9)},
      {"no colours", {CorvaneFrame{{"out1", 4}, nullptr, 0}}, 0, header(0)},
      {"missing colours", {CorvaneFrame{{"out1", 4}, nullptr, 3}}, -1, std::nullopt},
      {"another output", {frame("out2", rgb, 3)}, 0, std::nullopt},
      {"the first match wins",
       {frame(nullptr, rgb, 1), frame("", rgb, 1), frame("out1", rgb, 2), frame("out1", rgb, 5)}, 0,
       header(2) + rgb.substr(0, 6)},
      {"no frames", {}, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host_.writes.clear();
    EXPECT_EQ(table().update(handle_, c.frames.data(), c.frames.size()), c.status);
    if (c.written) {
      EXPECT_EQ(host_.writes, std::vector<std::string>{*c.written});
    } else {
      EXPECT_TRUE(host_.writes.empty());
    }
  }
  // A null frame array with a non-zero count is an error.
  EXPECT_EQ(table().update(handle_, nullptr, 1), -1);
  EXPECT_TRUE(host_.read_requests.empty()) << "a model without a button never reads";
}

TEST_F(SerialPlugin, FrameHeaderCounts) {
  device("CV2Q04");
  const std::string rgb = colours(300);
  CorvaneFrame sixty = frame("out1", rgb, 60);
  ASSERT_EQ(table().update(handle_, &sixty, 1), 0);
  ASSERT_EQ(host_.writes.size(), 1u);
  // 60 colours on the 50-LED output give 6 + 3 * 50 = 156 bytes, and the header count is 0x0032.
  EXPECT_EQ(host_.writes[0].size(), 156u);
  EXPECT_EQ(host_.writes[0].substr(0, 6), std::string("\x41\x64\x61\x00\x00\x32", 6));

  table().destroy(handle_);
  handle_ = nullptr;
  // The fake host is reset so that only the CV2T10 device's writes are counted from here on.
  host_ = {};
  device("CV2T10");
  ASSERT_EQ(table().set_output_leds_count(handle_, "out1", 4, 300), 0);
  CorvaneFrame full = frame("out1", rgb, 300);
  ASSERT_EQ(table().update(handle_, &full, 1), 0);
  EXPECT_EQ(host_.writes[0].substr(4, 2), "\x01\x2C");
  // After the editable strip is set to 300 LEDs, the header carries 0x012C and the write is 6 +
  // 900 = 906 bytes.
  EXPECT_EQ(host_.writes[0].size(), 906u);
}

TEST_F(SerialPlugin, LongOutputsSendAtMostTheHeaderCount) {
  device("CV2T10");
  CorvaneOutputDefinition definition{};
  definition.id = {"out1", 4};
  // update_output accepts 70000 LEDs, which does not fit the header's two-byte count.
  definition.leds_count = 70000;
  ASSERT_EQ(table().update_output(handle_, &definition), 0);
  const std::string rgb(3 * 70000, '\x07');
  CorvaneFrame big = frame("out1", rgb, 70000);
  ASSERT_EQ(table().update(handle_, &big, 1), 0);
  ASSERT_EQ(host_.writes.size(), 1u);
  // The count is clamped to 65535, so 3 * 65535 colour bytes follow the header and the last 3 *
  // 4465 are dropped.
  EXPECT_EQ(host_.writes[0].size(), 6u + 3 * 65535);
  EXPECT_EQ(host_.writes[0].substr(4, 2), "\xFF\xFF");
  ASSERT_EQ(table().disconnect(handle_), 0);
  // The black frame uses the same clamped count.
  EXPECT_EQ(host_.writes[1], header(65535) + std::string(3 * 65535, '\0'));
}

TEST_F(SerialPlugin, FailedWritesAreReportedPerFrame) {
  device("CV2Q04");
  const std::string rgb = colours(50);
  CorvaneFrame one = frame("out1", rgb, 50);
  host_.write_result = -1;
  host_.reads = {FakeNativeHost::data(std::string("\0", 1))};
  EXPECT_EQ(table().update(handle_, &one, 1), -1);
  // After a failed write the frame stops, so no button read is attempted even though a press is
  // queued.
  EXPECT_TRUE(host_.read_requests.empty()) << "no button poll after a failed write";
  host_.write_result.reset();
  EXPECT_EQ(table().update(handle_, &one, 1), 0);
  EXPECT_EQ(host_.writes.size(), 2u) << "the next frame goes out in full";
  // Nothing is remembered from the failed attempt; the retry sends the same full frame again.
  EXPECT_EQ(host_.writes[1], host_.writes[0]);
  EXPECT_EQ(table().disconnect(handle_), 0);

  CorvaneHostApi no_write = host_.controller_record();
  no_write.write = nullptr;
  void* mute = nullptr;
  ASSERT_EQ(table().create(&no_write, nullptr, &mute), 0);
  EXPECT_EQ(table().update(mute, &one, 1), -1);
  EXPECT_EQ(table().disconnect(mute), -1);
  table().destroy(mute);
  host_.write_result = -1;
  // Once the write callback fails, disconnect reports the failure too.
  EXPECT_EQ(table().disconnect(handle_), -1);
}

TEST_F(SerialPlugin, ButtonPoll) {
  const struct {
    const char* name;
    std::vector<FakeNativeHost::Read> reads;
    std::size_t triggers;
  } cases[] = {
      {"a press", {FakeNativeHost::data(std::string("\x05\x00", 2))}, 1},
      {"other bytes", {FakeNativeHost::data("\x05\x07")}, 0},
      {"nothing", {}, 0},
      {"a read error", {FakeNativeHost::failure()}, 0},
      {"several presses in one poll", {FakeNativeHost::data(std::string("\0\0\0", 3))}, 1},
      {"a zero byte beyond the count", {FakeNativeHost::Read{std::string("\x05\x00", 2), 1}}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host_ = {};
    if (handle_ != nullptr) table().destroy(handle_);
    handle_ = nullptr;
    device("CV2Q04");
    // Creating the button model makes a register_setting call, which is cleared so that only
    // trigger calls are counted.
    host_.calls.clear();
    const std::string rgb = colours(50);
    CorvaneFrame one = frame("out1", rgb, 50);
    host_.reads.assign(c.reads.begin(), c.reads.end());
    EXPECT_EQ(table().update(handle_, &one, 1), 0);
    ASSERT_EQ(host_.read_requests.size(), 1u);
    // Each frame on the button model is followed by exactly one read of up to 8 bytes with a 1 ms
    // timeout.
    EXPECT_EQ(host_.read_requests[0].capacity, 8u);
    EXPECT_EQ(host_.read_requests[0].timeout_ms, 1u);
    ASSERT_EQ(host_.calls.size(), c.triggers);
    if (c.triggers == 1) {
      EXPECT_EQ(host_.calls[0].method, "controller.trigger_setting_action");
      EXPECT_EQ(host_.calls[0].args, R"({"key":"cv2q04_serial_00_action"})");
    }
  }
}

TEST_F(SerialPlugin, DisconnectSendsABlackFrame) {
  device("CV2A02");
  ASSERT_EQ(table().disconnect(handle_), 0);
  ASSERT_EQ(host_.writes.size(), 1u);
  // CV2A02 has 4 LEDs, so the black frame is header(4) followed by 12 zero bytes.
  EXPECT_EQ(host_.writes[0], header(4) + std::string(12, '\0'));
  const std::string rgb = colours(4);
  CorvaneFrame again = frame("out1", rgb, 4);
  // disconnect only sends a frame and does not close the handle, so later updates still succeed.
  EXPECT_EQ(table().update(handle_, &again, 1), 0) << "still usable after a disconnect";
}

}  // namespace
}  // namespace corvane_serial_test
