/*
 * Drives native C controllers built from the test plug-in against a fake serial device. The tests
 * check the bytes that reach the wire, which plug-in entry points run and in what order (read from
 * the plug-in's own log lines), and how the host checks LED counts and outputs before passing them
 * on. host_table gives direct access to the callbacks the plug-in received, so their argument
 * checks and return codes are exercised without going through the plug-in. Failure paths are
 * checked to release the serial port by opening it again afterwards. The second block calls back
 * from a separate thread while the main thread keeps updating the controller.
 */
#include "plugin/runtime/native_c/controller.h"

#include <gtest/gtest.h>
#include <termios.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "kit/eventually.h"
#include "kit/fake_serial_device.h"
#include "plugin/runtime/native_c/controller_support.h"
#include "resource/serial/serial_port.h"

namespace native_c {
namespace {

using interface::Color;
using interface::DeviceFrame;
using interface::OutputFrame;
using plugin::runtime::ControllerDeclined;
using testing_support::NativeControllerFixture;
using namespace std::chrono_literals;
using namespace std::string_literals;

// Each value is cast to char, so expected wire data can hold zero bytes and values above 127.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out += static_cast<char>(v);
  return out;
}

// Opening fails while anyone holds the port, as the first test shows, so success means it was
// released; the opened port is a temporary and is gone on return.
bool port_is_free(const std::string& port) {
  return serial::SerialPort::open(port, 115200, 10ms).has_value();
}

// Each TEST_F gets a fresh fixture, hence a fresh profile, metadata and env.
class NativeControllerTest : public testing::Test, public NativeControllerFixture {};

TEST_F(NativeControllerTest, ProbesTheDeviceAndDrivesItsOutputs) {
  // The device answers the probe with this line; the trailing CR LF is stripped to form the serial
  // id.
  test_support::FakeSerialDevice device("SN-42\r\n");
  // Created before the controller so the lines logged during create are captured.
  logging::CaptureSink sink;
  auto controller = created(serial_candidate(device.port(), "probe"));
  ASSERT_TRUE(controller);

  // The probe ran through write and read during validate; the reply became the serial id.
  EXPECT_EQ(device.received(), "Vexa-R");
  // The first line echoes the arguments create received, including the host table size of 152 and
  // the candidate path; the order shows validate runs before init and get_device_info.
  EXPECT_EQ(plugin_messages(sink), (std::vector<std::string>{"create v2 size 152 kind 1 path " + device.port(),
                                                             "validate", "init", "get_device_info"}));
  EXPECT_EQ(controller->plugin_id(), "test.controller");
  EXPECT_EQ(controller->controller_id(), "test.controller");
  EXPECT_EQ(controller->controller_name(), "Test Controller");
  EXPECT_EQ(controller->controller_port(), device.port());
  EXPECT_EQ(controller->device_path(), device.port());
  EXPECT_EQ(controller->manufacturer(), "Tester");  // trimmed
  EXPECT_EQ(controller->model(), "probe");          // a blank report keeps the candidate's product
  EXPECT_EQ(controller->serial_id(), "SN-42");
  EXPECT_EQ(controller->description(), "Test Controller");
  EXPECT_EQ(controller->device_type(), interface::DeviceType::LedStrip);
  EXPECT_EQ(controller->image_url(), std::nullopt);
  const auto outputs = controller->outputs();
  ASSERT_EQ(outputs.size(), 2u);
  EXPECT_EQ(outputs[0].id, "main");
  // Main's 3 LEDs make a 9-byte section on the wire below.
  EXPECT_EQ(outputs[0].leds_count, 3u);
  EXPECT_EQ(outputs[1].id, "ring");

  // Frames on the wire: cut to the LED count, padded and defaulted with black, unknown ids ignored,
  // the last frame of an id counts.
  struct Case {
    const char* name;
    DeviceFrame frame;
    std::string wire;
  };
  // Distinct byte values make the channel order and the cuts visible on the wire.
  const Color red{255, 0, 0}, green{0, 255, 0}, blue{0, 0, 255}, white{1, 2, 3};
  // Each frame starts with F, then id:bytes for every output in output order. cut: main keeps red,
  // green, blue (9 bytes) and drops the two extra, ring keeps both blues. padded: main gets green
  // plus 6 zero bytes, ring is all black, elsewhere is dropped. later wins: only the second ring
  // entry (1,2,3 twice) is sent.
  const std::vector<Case> cases = {
      {"cut", {{{"main", {red, green, blue, white, white}}, {"ring", {blue, blue}}}},
       "Fmain:" + bytes({255, 0, 0, 0, 255, 0, 0, 0, 255}) + "ring:" + bytes({0, 0, 255, 0, 0, 255})},
      {"padded and missing", {{{"main", {green}}, {"elsewhere", {red}}}},
       "Fmain:" + bytes({0, 255, 0, 0, 0, 0, 0, 0, 0}) + "ring:" + bytes({0, 0, 0, 0, 0, 0})},
      {"later frame wins", {{{"ring", {red}}, {"ring", {white, white}}}},
       "Fmain:" + bytes({0, 0, 0, 0, 0, 0, 0, 0, 0}) + "ring:" + bytes({1, 2, 3, 1, 2, 3})},
  };
  // Starts past the probe bytes already received, so each case compares only its own frame.
  std::size_t seen = device.received().size();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(controller->update(c.frame));
    // Waits until the whole frame has arrived before comparing.
    ASSERT_TRUE(device.wait_received(seen + c.wire.size()));
    EXPECT_EQ(device.received().substr(seen), c.wire);
    seen += c.wire.size();
  }

  // The colours of the latest frame stay readable; a capacity that cuts an LED gets its leading bytes.
  const CorvaneHostApi& host = host_table();
  std::uint8_t out[16] = {};
  // Capacity 4 cuts ring's second LED, so only its first byte follows the first LED's 1,2,3; with
  // room for 16 all 6 bytes are copied and 6 is returned.
  EXPECT_EQ(host.get_rgb_bytes(host.ctx, "ring", 4, out, 4), 4);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 4), bytes({1, 2, 3, 1}));
  EXPECT_EQ(host.get_rgb_bytes(host.ctx, "ring", 4, out, 16), 6);
  // An unknown output gives 0 bytes and a null buffer gives -1.
  EXPECT_EQ(host.get_rgb_bytes(host.ctx, "none", 4, out, 16), 0);
  EXPECT_EQ(host.get_rgb_bytes(host.ctx, "ring", 4, nullptr, 16), -1);
  EXPECT_EQ(host.output_led_count(host.ctx, "main", 4), 3u);
  EXPECT_EQ(host.output_led_count(host.ctx, "none", 4), 0u);
  // A null context reports 0 LEDs rather than an error code.
  EXPECT_EQ(host.output_led_count(nullptr, "main", 4), 0u);

  // The held port is refused to every other opener.
  const auto again = serial::SerialPort::open(device.port(), 115200, 10ms);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "Serial port '" + device.port() + "' is already in use");
  const auto second = create(serial_candidate(device.port(), "probe"));
  ASSERT_TRUE(std::holds_alternative<std::string>(second));
  EXPECT_EQ(std::get<std::string>(second), "Serial port '" + device.port() + "' is already in use");

  // Disconnect now and again when dropped, then destroy and unload; the port is free afterwards.
  ASSERT_TRUE(controller->disconnect());
  ASSERT_TRUE(device.wait_received(seen + 3));
  // Cleared so only the teardown lines are compared.
  sink.clear();
  controller.reset();
  ASSERT_TRUE(device.wait_received(seen + 6));
  EXPECT_EQ(device.received().substr(seen), "BYEBYE");
  EXPECT_EQ(plugin_messages(sink), (std::vector<std::string>{"disconnect", "destroy", "unload"}));
  EXPECT_TRUE(port_is_free(device.port()));
}

TEST_F(NativeControllerTest, LedCountsAndOutputUpdates) {
  // Empty probe reply; this test only uses the counts.
  test_support::FakeSerialDevice device("");
  auto controller = created(serial_candidate(device.port(), "plain"));
  ASSERT_TRUE(controller);
  // Created after the controller, so only the calls below are seen.
  logging::CaptureSink sink;

  struct Case {
    const char* output;
    std::uint64_t count;
    std::string error;  // empty: accepted
    bool reaches_plugin;
  };
  // main accepts 1 to 10 and ring refuses 5; these and the unknown output are stopped by the host
  // and never reach the plug-in. 7 passes the host check but the plug-in refuses it with -5, which
  // is what the caller sees.
  const std::vector<Case> cases = {
      {"main", 11, "LED count 11 out of range [1, 10]", false},
      {"main", 0, "LED count 0 out of range [1, 10]", false},
      {"ring", 5, "LED count 5 is not allowed", false},
      {"nope", 4, "Output 'nope' not found", false},
      {"main", 7, "native controller set_output_leds_count failed with status -5", true},
      {"main", 4, "", true},
      {"ring", 6, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.output) + " " + std::to_string(c.count));
    sink.clear();
    const auto result = controller->set_output_leds_count(c.output, c.count);
    EXPECT_EQ(result ? "" : result.error(), c.error);
    // A call that passed the host's checks logs one plug-in line; a refused one logs none.
    EXPECT_EQ(plugin_messages(sink).size(), c.reaches_plugin ? 1u : 0u);
  }
  auto outputs = controller->outputs();
  // Only the accepted 4 and 6 stick; every refused call left the counts as they were.
  EXPECT_EQ(outputs[0].leds_count, 4u);
  EXPECT_EQ(outputs[1].leds_count, 6u);

  // update_output takes any count; a refusal by the plug-in keeps the host's definition.
  EXPECT_EQ(controller->update_output("main", 9, std::nullopt).error(),
            "native controller update_output failed with status -8");
  EXPECT_EQ(controller->outputs()[0].leds_count, 4u);
  EXPECT_EQ(controller->update_output("gone", 1, std::nullopt).error(), "Output 'gone' not found");
  interface::MatrixMap matrix{2, 2, {0, 1, -1, 2}};
  sink.clear();
  // 500 is far above main's 1 to 10 range, yet update_output accepts it and stores the matrix too.
  ASSERT_TRUE(controller->update_output("main", 500, matrix));
  EXPECT_EQ(plugin_messages(sink), (std::vector<std::string>{"update_output main 500 matrix 2"}));
  outputs = controller->outputs();
  EXPECT_EQ(outputs[0].leds_count, 500u);
  EXPECT_EQ(outputs[0].matrix, matrix);

  // A frame after the change follows the new counts.
  const std::size_t before = device.received().size();
  ASSERT_TRUE(controller->update(DeviceFrame{}));
  // Even an empty frame writes every output in black: 1 byte F, 5 for main:, 500 LEDs times 3 is
  // 1500, 5 for ring:, 6 LEDs times 3 is 18.
  ASSERT_TRUE(device.wait_received(before + 1 + 5 + 1500 + 5 + 18));
}

TEST_F(NativeControllerTest, DeclinesAndFailuresLeaveNothingBehind) {
  struct Case {
    const char* product;
    std::string error;  // empty: declined
    std::vector<std::string> calls;
  };
  // The create line carries arguments, so only its first word is compared below.
  const std::string create_line = "create v2 size 152 kind 1 path ";
  // Each product makes the test plug-in fail at a different step. A null instance skips destroy
  // since there is no instance, failures after create destroy it, and every path ends with unload.
  const std::vector<Case> cases = {
      {"decline", "", {"create", "validate", "destroy", "unload"}},
      {"validate-fails", "native controller validate failed with status -2", {"create", "validate", "destroy", "unload"}},
      {"create-fails", "native controller create failed with status -7", {"create", "destroy", "unload"}},
      {"null-instance", "Native controller plugin 'test.controller' returned a null instance", {"create", "unload"}},
      {"no-outputs", "Native controller plugin did not register any outputs",
       {"create", "validate", "init", "get_device_info", "destroy", "unload"}},
      {"bad-output", "native controller get_output failed with status -4",
       {"create", "validate", "init", "get_device_info", "destroy", "unload"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.product);
    test_support::FakeSerialDevice device("");
    logging::CaptureSink sink;
    const auto outcome = create(serial_candidate(device.port(), c.product));
    if (c.error.empty()) {
      EXPECT_TRUE(std::holds_alternative<ControllerDeclined>(outcome));
    } else {
      ASSERT_TRUE(std::holds_alternative<std::string>(outcome));
      EXPECT_EQ(std::get<std::string>(outcome), c.error);
    }
    std::vector<std::string> calls;
    // Keeps the first word of each line so the arguments in the create line don't matter.
    for (const auto& message : plugin_messages(sink)) calls.push_back(message.substr(0, message.find(' ')));
    EXPECT_EQ(calls, c.calls);
    // Every path must release the serial port.
    EXPECT_TRUE(port_is_free(device.port()));
  }
}

TEST_F(NativeControllerTest, OutputsListedByThePluginReplaceThoseAdded) {
  test_support::FakeSerialDevice device("");
  // The listed product makes the plug-in list its outputs, which replace those added during
  // create: one output, listed, with 5 LEDs.
  auto controller = created(serial_candidate(device.port(), "listed"));
  ASSERT_TRUE(controller);
  const auto outputs = controller->outputs();
  ASSERT_EQ(outputs.size(), 1u);
  EXPECT_EQ(outputs[0].id, "listed");
  EXPECT_EQ(outputs[0].leds_count, 5u);
}

// Outputs added from create keep the order of their first addition, whatever their ids and LED
// counts; an output added again is replaced where it stands. Frames reach the plug-in in that order.
TEST_F(NativeControllerTest, OutputsKeepTheOrderInWhichThePluginAddedThem) {
  test_support::FakeSerialDevice device("");
  auto controller = created(serial_candidate(device.port(), "ordered"));
  ASSERT_TRUE(controller);
  std::vector<std::string> ids, names;
  std::vector<std::uint64_t> leds;
  for (const auto& output : controller->outputs()) {
    ids.push_back(output.id);
    names.push_back(output.name);
    leds.push_back(output.leds_count);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"ring", "edge", "strip"}));
  EXPECT_EQ(names, (std::vector<std::string>{"Halo", "Edge", "Strip"}));
  EXPECT_EQ(leds, (std::vector<std::uint64_t>{6, 2, 4}));

  const Color red{255, 0, 0};
  // Frame entries are given in another order than the outputs; the wire follows the outputs'
  // order.
  ASSERT_TRUE(controller->update(DeviceFrame{{{"strip", {red}}, {"ring", {red}}, {"edge", {red}}}}));
  // One red LED per output, then black padding: ring has 6 LEDs so 3 bytes plus 15 zeros, edge 2
  // LEDs so 3 plus 3, strip 4 LEDs so 3 plus 9.
  const std::string wire = "Fring:" + bytes({255, 0, 0}) + std::string(15, '\0') + "edge:" + bytes({255, 0, 0}) +
                           std::string(3, '\0') + "strip:" + bytes({255, 0, 0}) + std::string(9, '\0');
  // Nothing else was written since creation, so the whole received text must equal this frame.
  ASSERT_TRUE(device.wait_received(wire.size()));
  EXPECT_EQ(device.received(), wire);
}

TEST_F(NativeControllerTest, CandidatesOfTheWrongKindAreDeclinedWithoutLoading) {
  test_support::FakeSerialDevice device("");
  const interface::HardwareCandidate hid{
      interface::HidDeviceCandidate{"/dev/hidraw9", "/dev/hidraw9", 1, 2, std::nullopt, std::nullopt, std::nullopt, std::nullopt}};
  struct Case {
    plugin::catalog::MatchProtocol protocol;
    interface::HardwareCandidate candidate;
  };
  // Usb declines a serial candidate and Mdns a HID one, just as Hid and Serial decline the other
  // kind.
  const std::vector<Case> cases = {
      {plugin::catalog::MatchProtocol::Hid, serial_candidate(device.port(), "plain")},
      {plugin::catalog::MatchProtocol::Serial, hid},
      {plugin::catalog::MatchProtocol::Usb, serial_candidate(device.port(), "plain")},
      {plugin::catalog::MatchProtocol::Mdns, hid},
  };
  for (const auto& c : cases) {
    logging::CaptureSink sink;
    plugin.match_spec.protocol = c.protocol;
    EXPECT_TRUE(std::holds_alternative<ControllerDeclined>(create(c.candidate)));
    // Nothing is logged, so the plug-in was never loaded.
    EXPECT_TRUE(plugin_messages(sink).empty());
  }
  EXPECT_TRUE(port_is_free(device.port()));
}

TEST_F(NativeControllerTest, OpensThePortAtTheMatchSectionsSpeedAndTimeOut) {
  struct Case {
    std::optional<std::uint32_t> baud;
    std::optional<std::uint64_t> timeout_ms;
    speed_t speed;
    std::chrono::milliseconds timeout;
  };
  // With nothing set the port opens at 115200 baud with a 200 ms time-out; given values from the
  // match section replace both.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, B115200, 200ms},
      {57600, 60, B57600, 60ms},
  };
  for (const auto& c : cases) {
    test_support::FakeSerialDevice device("");
    plugin.match_spec.baud_rate = c.baud;
    plugin.match_spec.timeout_ms = c.timeout_ms;
    auto controller = created(serial_candidate(device.port(), "plain"));
    ASSERT_TRUE(controller);
    termios settings{};
    ASSERT_EQ(::tcgetattr(device.port_fd(), &settings), 0);
    EXPECT_EQ(::cfgetospeed(&settings), c.speed);
    // Both cases use 8 data bits with no parity, one stop bit and no hardware flow control.
    EXPECT_EQ(settings.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(settings.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
    // A read with time-out 0 waits for the port's own time-out.
    const CorvaneHostApi& host = host_table();
    std::uint8_t buffer[8];
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(host.read(host.ctx, buffer, sizeof buffer, 0), 0);
    // Allows the wait to come in up to 5 ms under the time-out.
    EXPECT_GE(std::chrono::steady_clock::now() - start, c.timeout - 5ms);
  }
}

TEST_F(NativeControllerTest, SerialCallbacks) {
  test_support::FakeSerialDevice device("");
  auto controller = created(serial_candidate(device.port(), "plain"));
  ASSERT_TRUE(controller);
  const CorvaneHostApi& host = host_table();
  std::uint8_t buffer[8] = {};
  // A null context or null buffer gives -1 without touching the port.
  EXPECT_EQ(host.read(nullptr, buffer, sizeof buffer, 1), -1);
  EXPECT_EQ(host.read(host.ctx, nullptr, 4, 1), -1);
  EXPECT_EQ(host.write(host.ctx, nullptr, 4), -1);
  // write returns the number of bytes written.
  EXPECT_EQ(host.write(host.ctx, reinterpret_cast<const std::uint8_t*>("hello"), 5), 5);
  ASSERT_TRUE(device.wait_received(5));
  EXPECT_EQ(device.received(), "hello");
  // Two bytes, the second of them zero.
  device.send("\x05\x00"s);
  std::int64_t got = 0;
  // Polls up to 50 reads of 100 ms each until both bytes arrive.
  for (int i = 0; i < 50 && got == 0; ++i) got = host.read(host.ctx, buffer, sizeof buffer, 100);
  EXPECT_EQ(got, 2);
  // The HID report callbacks answer -1 on a serial controller.
  EXPECT_EQ(host.hid_send_feature_report(host.ctx, buffer, 2), -1);
  EXPECT_EQ(host.hid_get_feature_report(host.ctx, buffer, 2, 1), -1);
  EXPECT_EQ(host.set_device_info(host.ctx, nullptr), -1);
  CorvaneDeviceInfo info{};
  // The model is trimmed like the manufacturer; the zeroed info leaves the type code at 0, which
  // maps to Light.
  info.model = CorvaneStr{" Model X ", 9};
  info.image_url = CorvaneStr{"https://img.example/x.png", 25};
  EXPECT_EQ(host.set_device_info(host.ctx, &info), 0);
  EXPECT_EQ(controller->model(), "Model X");
  EXPECT_EQ(controller->image_url(), "https://img.example/x.png");
  EXPECT_EQ(controller->device_type(), interface::DeviceType::Light);  // code 0
}

}  // namespace
}  // namespace native_c

namespace native_c {
namespace {

// The plug-in may call back from threads of its own while the host drives the controller: every
// callback takes the state lock for its own duration only.
TEST_F(NativeControllerTest, CallbacksFromAnotherThreadWhileFramesRun) {
  test_support::FakeSerialDevice device("");
  auto controller = created(serial_candidate(device.port(), "plain"));
  ASSERT_TRUE(controller);
  const CorvaneHostApi& host = host_table();
  std::atomic<bool> stop = false;
  std::atomic<int> actions = 0;
  // Plays a plug-in calling back on its own thread: reads main's colours and ring's count and
  // makes two JSON calls per pass until stop is set.
  std::thread plugin_thread([&] {
    std::uint8_t rgb[64];
    char reply[256];
    std::size_t len = 0;
    while (!stop) {
      const std::int64_t got = host.get_rgb_bytes(host.ctx, "main", 4, rgb, sizeof rgb);
      // 0 before any frame reached main, 9 bytes (3 LEDs) afterwards.
      EXPECT_TRUE(got == 0 || got == 9) << got;
      // Nothing in this test changes ring, so its count stays 2 throughout.
      EXPECT_EQ(host.output_led_count(host.ctx, "ring", 4), 2u);
      EXPECT_EQ(host.call_json(host.ctx, "get_settings", 12, nullptr, 0, reinterpret_cast<std::uint8_t*>(reply),
                               sizeof reply, &len),
                CORVANE_CALL_OK);
      const char action[] = R"({"key":"k"})";
      (void)host.call_json(host.ctx, "trigger_setting_action", 22, action, sizeof action - 1,
                           reinterpret_cast<std::uint8_t*>(reply), sizeof reply, &len);
      ++actions;
    }
  });
  std::size_t drained = 0;
  for (int i = 0; i < 200; ++i) {
    const auto shade = static_cast<std::uint8_t>(i);
    ASSERT_TRUE(controller->update(DeviceFrame{{{"main", {{shade, shade, shade}}}}}));
    ASSERT_TRUE(controller->update_device_config({{"n", i}}));
    EXPECT_EQ(controller->outputs().size(), 2u);
    // Events are drained while the other thread keeps running; the final drain after join adds any
    // that remain, and the total must be positive.
    drained += controller->drain_device_input_events().size();
  }
  // On a busy machine the plug-in's thread may not have run yet: let it act at least once.
  EXPECT_TRUE(test_support::eventually([&] { return actions.load() > 0; }));
  stop = true;
  plugin_thread.join();
  drained += controller->drain_device_input_events().size();
  EXPECT_GT(drained, 0u);
}

}  // namespace
}  // namespace native_c
