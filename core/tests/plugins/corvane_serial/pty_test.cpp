// The plug-in against the fake serial device on a pseudo-terminal, with a minimal port on the
// slave side standing in for the service's serial transport.

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "kit/fake_serial_device.h"
#include "plugins/corvane_serial/serial_fixture.h"

namespace corvane_serial_test {
namespace {

using test_support::FakeSerialDevice;
using test_support::PtyPair;

// Minimal host transport over the pty descriptor: its three static callbacks get the Port back
// through the host record's ctx, so they share fd and the calls log.
struct Port {
  int fd = -1;
  std::vector<std::string> calls;

  // Writes all len bytes, looping over partial writes; any write returning zero or less aborts
  // with -1, otherwise the result is len.
  static std::int64_t write(void* ctx, const std::uint8_t* data, std::size_t len) {
    const int fd = static_cast<Port*>(ctx)->fd;
    for (std::size_t at = 0; at < len;) {
      const ssize_t n = ::write(fd, data + at, len - at);
      if (n <= 0) return -1;
      at += static_cast<std::size_t>(n);
    }
    return static_cast<std::int64_t>(len);
  }
  // Waits up to timeout_ms for input: 0 means nothing arrived in time, -1 a poll or read error,
  // otherwise the byte count of a single read of at most capacity.
  static std::int64_t read(void* ctx, std::uint8_t* buffer, std::size_t capacity, std::uint32_t timeout_ms) {
    pollfd waiting{static_cast<Port*>(ctx)->fd, POLLIN, 0};
    const int ready = ::poll(&waiting, 1, static_cast<int>(timeout_ms));
    if (ready < 0) return -1;
    if (ready == 0) return 0;
    const ssize_t n = ::read(waiting.fd, buffer, capacity);
    return n < 0 ? -1 : n;
  }
  // Logs each host call as the method, a space and the JSON arguments, and reports success without
  // writing anything into the result buffer.
  static std::int32_t call_json(void* ctx, const char* method, std::size_t method_len, const char* args,
                                std::size_t args_len, std::uint8_t*, std::size_t, std::size_t*) {
    static_cast<Port*>(ctx)->calls.push_back(std::string(method, method_len) + " " + std::string(args, args_len));
    return 0;
  }
};

class SerialOnPty : public SerialPlugin {
 protected:
  // Opens the pty slave named by the device with O_NOCTTY so it never becomes the controlling
  // terminal, then creates the instance with a null candidate on a host whose ctx is port_.
  void open(FakeSerialDevice& device) {
    port_.fd = ::open(device.port().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(port_.fd, 0);
    ASSERT_TRUE(PtyPair::make_raw(port_.fd));
    CorvaneHostApi host{};
    host.size = CORVANE_HOST_API_SIZE;
    host.abi_version = 2;
    host.ctx = &port_;
    host.write = &Port::write;
    host.read = &Port::read;
    host.call_json = &Port::call_json;
    // A fatal assert here returns only from open(), so the calling test goes on and fails at its
    // next checks.
    ASSERT_EQ(table().create(&host, nullptr, &handle_), 0);
  }
  ~SerialOnPty() override {
    if (port_.fd >= 0) ::close(port_.fd);
  }
  // True only when poll reports the descriptor readable before the timeout; a timeout or an error
  // gives false.
  bool readable(std::chrono::milliseconds timeout) const {
    pollfd waiting{port_.fd, POLLIN, 0};
    return ::poll(&waiting, 1, static_cast<int>(timeout.count())) == 1;
  }

  Port port_;
};

TEST_F(SerialOnPty, ProbeFramesButtonAndDisconnect) {
  // The reply carries the model code and two raw bytes that the plug-in reports as serial id
  // "1234".
  FakeSerialDevice device("cv2q04,\x12\x34\r\n");
  open(device);
  ASSERT_EQ(table().validate(handle_), 1);
  // The first six bytes the device receives are the probe.
  EXPECT_EQ(device.received(), "Vexa-R");
  EXPECT_EQ(view(info().model), "Corvane CV2Q04");
  EXPECT_EQ(view(info().serial_id), "1234");
  ASSERT_EQ(table().init(handle_), 0);
  const CorvaneOutputDefinition out = output();
  ASSERT_NE(out.matrix, nullptr);
  EXPECT_EQ(out.matrix->height, 27u);
  EXPECT_EQ(out.matrix->width, 48u);
  EXPECT_EQ(out.leds_count, 50u);
  // Init makes exactly one host call before any frame is sent.
  ASSERT_EQ(port_.calls.size(), 1u) << "the button setting";

  const std::string rgb(180, '\x11');
  // 60 colours of 3 bytes each, more than the 50 LEDs the output declares.
  const CorvaneFrame sixty{{"out1", 4}, reinterpret_cast<const std::uint8_t*>(rgb.data()), 60};
  ASSERT_EQ(table().update(handle_, &sixty, 1), 0);
  // Six probe bytes plus one 156-byte message, a 6-byte header and 150 colour bytes (3 × 50 LEDs),
  // so the message is sized by the output, not by the frame.
  ASSERT_TRUE(device.wait_received(6 + 156));
  EXPECT_EQ(device.received().substr(6, 6), std::string("\x41\x64\x61\x00\x00\x32", 6));
  EXPECT_EQ(port_.calls.size(), 1u);

  // Bytes from the device side; waiting until they are readable makes sure the next update finds
  // them.
  device.send(std::string("\x05\x00", 2));
  ASSERT_TRUE(readable(std::chrono::seconds(5)));
  ASSERT_EQ(table().update(handle_, &sixty, 1), 0);
  // That update turns the incoming bytes into a second host call, the setting action checked
  // below, while plain frames add none.
  ASSERT_EQ(port_.calls.size(), 2u);
  EXPECT_EQ(port_.calls[1], R"(controller.trigger_setting_action {"key":"cv2q04_serial_00_action"})");

  ASSERT_EQ(table().disconnect(handle_), 0);
  // Disconnect sends a third message of the same 156-byte size.
  ASSERT_TRUE(device.wait_received(6 + 3 * 156));
  // It repeats the frame header checked above, and all 150 colour bytes are zero.
  EXPECT_EQ(device.received().substr(6 + 2 * 156), std::string("Ada\0\0\x32", 6) + std::string(150, '\0'));
}

TEST_F(SerialOnPty, LateAndPiecewiseReplies) {
  const struct {
    const char* name;
    FakeSerialDevice::Options options;
  } cases[] = {
      {"after some silent reads", {std::chrono::milliseconds(120), {}, {}, 0}},
      {"in pieces", {std::chrono::milliseconds(0), {2, 3, 1}, std::chrono::milliseconds(20), 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each pass replaces the previous instance and descriptor because open() overwrites handle_
    // and port_.fd; the last ones are left to the destructors.
    if (handle_ != nullptr) table().destroy(handle_);
    handle_ = nullptr;
    if (port_.fd >= 0) ::close(port_.fd);
    // An upper-case code, a bare newline and a one-byte id that must read back as "AB".
    FakeSerialDevice device("CV2D01,\xAB\n", c.options);
    open(device);
    EXPECT_EQ(table().validate(handle_), 1);
    EXPECT_EQ(view(info().model), "Corvane CV2D01");
    EXPECT_EQ(view(info().serial_id), "AB");
  }
}

TEST_F(SerialOnPty, ASilentDeviceIsGivenUp) {
  FakeSerialDevice device("CV2D01\n", {std::chrono::milliseconds(0), {}, {}, 1});
  open(device);
  // An unanswered probe makes validate report 0, and the device counts a single probe, so the
  // plug-in does not retry.
  EXPECT_EQ(table().validate(handle_), 0);
  EXPECT_EQ(device.probes(), 1u);
}

}  // namespace
}  // namespace corvane_serial_test
