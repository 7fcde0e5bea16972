/*
 * Tests SerialPort against a pseudo-terminal fake device. The tests cover line settings and the
 * reported rate after open, the exclusive lock, open errors, read time-outs, a large write and a
 * reply read in pieces. Each test opens the fake's port path through SerialPort::open with a baud
 * rate and a read time-out. It then inspects the fake's side through its descriptor or the bytes
 * it received. The last test checks that a time-out beyond the clock's range still lets a delayed
 * reply arrive, under a watchdog.
 */
#include "resource/serial/serial_port.h"

#include <gtest/gtest.h>
#include <termios.h>

#include <chrono>
#include <cstdint>

#include "kit/fake_serial_device.h"
#include "kit/watchdog.h"
#include "resource/serial/arbitrary_rate.h"

namespace serial {
namespace {

using namespace std::chrono_literals;

// The span borrows the string's storage without copying, so the string must outlive every use of
// the span.
std::span<const std::uint8_t> as_bytes(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(SerialPort, LineSettingsAndRates) {
  struct Case {
    std::uint32_t baud;
    std::uint32_t reported;
  };
  // 250000 and 1234567 are not standard termios rates, yet current_rate must report them exactly
  // as requested.
  const std::vector<Case> cases = {{115200, 115200}, {9600, 9600}, {250000, 250000}, {1234567, 1234567}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.baud);
    test_support::FakeSerialDevice device("");
    auto port = SerialPort::open(device.port(), c.baud, 50ms);
    ASSERT_TRUE(port) << port.error();
    EXPECT_EQ(detail::current_rate(device.port_fd()), c.reported);
    termios settings{};
    ASSERT_EQ(::tcgetattr(device.port_fd(), &settings), 0);
    // The port must be set to eight data bits, with no parity, one stop bit and no hardware flow
    // control.
    EXPECT_EQ(settings.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(settings.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
    EXPECT_EQ(settings.c_lflag & (ICANON | ECHO | ISIG), 0u);  // raw
    EXPECT_EQ(settings.c_iflag & (IXON | IXOFF | ICRNL), 0u);
    EXPECT_EQ(settings.c_oflag & OPOST, 0u);
  }
}

TEST(SerialPort, ExclusiveUseAndOpenFailures) {
  test_support::FakeSerialDevice device("");
  {
    // The port is held only inside this block, so its lock is released at the closing brace and
    // the open after the block succeeds.
    auto held = SerialPort::open(device.port(), 115200, 10ms);
    ASSERT_TRUE(held) << held.error();
    // Refused also to root, which the terminal's own exclusive mode would let through.
    const auto second = SerialPort::open(device.port(), 115200, 10ms);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "Serial port '" + device.port() + "' is already in use");
    // A moved port still holds the lock.
    SerialPort moved = std::move(*held);
    EXPECT_FALSE(SerialPort::open(device.port(), 115200, 10ms));
  }
  EXPECT_TRUE(SerialPort::open(device.port(), 115200, 10ms));
  const auto missing = SerialPort::open("/nonexistent/ttyUSB9", 115200, 10ms);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Failed to open serial port '/nonexistent/ttyUSB9': No such file or directory");
  // A baud rate of zero is refused.
  EXPECT_FALSE(SerialPort::open(device.port(), 0, 10ms));
}

TEST(SerialPort, ReadsWithTimeOutAndWritesEverything) {
  test_support::FakeSerialDevice device("ACK");
  auto port = SerialPort::open(device.port(), 115200, 30ms);
  ASSERT_TRUE(port) << port.error();
  std::uint8_t buffer[16];
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(port->read(buffer).value(), 0u);  // nothing: the time-out passes
  // The 25ms bound leaves slack below the 30ms time-out for clock granularity.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 25ms);

  // Far more than the terminal buffers at once: partial writes are retried.
  std::string big(200'000, '\0');
  // Truncating i * 7 to a char gives a repeating non-constant pattern, for example 37 * 7 = 259
  // becomes 3, so bytes that are lost or reordered show up in the comparison.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  ASSERT_TRUE(port->write_all(as_bytes(big)));
  // The fake may still be draining the terminal, so the test waits until every byte has arrived
  // before comparing.
  ASSERT_TRUE(device.wait_received(big.size()));
  EXPECT_EQ(device.received(), big);

  port->set_read_timeout(2s);
  EXPECT_EQ(port->read_timeout(), 2s);
  ASSERT_TRUE(port->write_all(as_bytes("Vexa-R")));
  std::string reply;
  // The reply can arrive split over several reads, so the loop gathers bytes until all three are
  // in.
  while (reply.size() < 3) {
    const auto got = port->read(buffer);
    ASSERT_TRUE(got);
    ASSERT_GT(*got, 0u);
    reply.append(reinterpret_cast<char*>(buffer), *got);
  }
  EXPECT_EQ(reply, "ACK");
}

// A read time-out too long for the clock waits for the device's late reply instead of ending at
// once.
TEST(SerialPort, ReadTimeOutTooLongForTheClockWaitsForTheReply) {
  // Both durations are too large to express as nanoseconds in 64 bits: 2^62 ms alone is far past
  // that range.
  const std::chrono::milliseconds timeouts[] = {std::chrono::milliseconds(std::int64_t{1} << 62),
                                                std::chrono::milliseconds::max()};
  test_support::FakeSerialDevice::Options late;
  // The 200ms delay makes the read wait instead of finding the reply already buffered.
  late.reply_delay = 200ms;
  for (const auto timeout : timeouts) {
    SCOPED_TRACE(timeout.count());
    test_support::FakeSerialDevice device("ACK", late);
    auto port = SerialPort::open(device.port(), 115200, timeout);
    ASSERT_TRUE(port) << port.error();
    ASSERT_TRUE(port->write_all(as_bytes("Vexa-R")));
    std::uint8_t buffer[16];
    // The 30s watchdog turns a read that never returns into a test failure instead of a hang.
    const auto got = kit::finishes_within(30s, "serial read", [&] { return port->read(buffer); });
    ASSERT_TRUE(got) << got.error();
    EXPECT_GT(*got, 0u);
  }
}

}  // namespace
}  // namespace serial
