// The delivered serial plug-in through the service's own native controller host, with the fake
// serial device's pseudo-terminal as the port: probe, identity, output, frames, button, disconnect.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "catalog/match.h"
#include "kit/fake_serial_device.h"
#include "kit/files.h"
#include "kit/plugin_file.h"
#include "kit/scoped_env.h"
#include "plugin/runtime/native_c/controller.h"

namespace corvane_serial_test {
namespace {

using test_support::FakeSerialDevice;

plugin::catalog::ControllerPluginMetadata bundled_serial_plugin() {
  const std::filesystem::path library = test_support::bundled_plugin_file("corvane_serial");
  const std::string manifest = test_support::read_file(library.parent_path() / "manifest.json");
  plugin::catalog::ControllerPluginMetadata plugin;
  plugin.common.id = "corvane_serial";
  plugin.common.name = "Corvane Serial";
  plugin.common.runtime = plugin::catalog::PluginRuntime::NativeC;
  plugin.common.language = "native-c";
  plugin.common.abi = "corvane-controller-c-v2";
  plugin.common.dir = library.parent_path();
  plugin.common.entry = library;
  plugin.common.bundled = true;
  plugin.match_spec = plugin::catalog::read_controller_match(manifest).value();
  return plugin;
}

TEST(SerialPluginThroughTheHost, ProbeOutputFramesButtonAndDisconnect) {
  test_support::TempDir runtime_dir;
  kit::ScopedEnv env;
  env.set("XDG_RUNTIME_DIR", runtime_dir.path().string());  // the plug-in cache of this test alone
  std::filesystem::permissions(runtime_dir.path(), std::filesystem::perms::owner_all);

  FakeSerialDevice device("cv2q04,\x12\x34\r\n");
  const interface::HardwareCandidate candidate{
      interface::SerialPortCandidate{device.port(), 0x1A86, 0x7523, std::nullopt, std::nullopt, std::nullopt}};
  auto outcome = native_c::try_create_native_c_controller(bundled_serial_plugin(), candidate);
  if (auto* error = std::get_if<std::string>(&outcome)) FAIL() << *error;
  auto* created = std::get_if<std::unique_ptr<interface::Controller>>(&outcome);
  ASSERT_NE(created, nullptr) << "declined";
  std::unique_ptr<interface::Controller> controller = std::move(*created);

  // Probed with exactly the six probe bytes; identified; one output read.
  EXPECT_EQ(device.received(), "Vexa-R");
  EXPECT_EQ(controller->model(), "Corvane CV2Q04");
  EXPECT_EQ(controller->serial_id(), "1234");
  EXPECT_EQ(controller->controller_port(), device.port());
  const auto outputs = controller->outputs();
  ASSERT_EQ(outputs.size(), 1u);
  EXPECT_EQ(outputs[0].leds_count, 50u);
  ASSERT_TRUE(outputs[0].matrix.has_value());
  EXPECT_EQ(outputs[0].matrix->height, 27u);
  EXPECT_EQ(outputs[0].matrix->width, 48u);
  EXPECT_EQ(controller->device_config_params().size(), 1u) << "the button setting";

  // A 60-LED frame is cut to the output's 50 LEDs: one write of 6 + 150 bytes.
  const interface::DeviceFrame frame{{{outputs[0].id, std::vector<interface::Color>(60, {0x11, 0x22, 0x33})}}};
  ASSERT_TRUE(controller->update(frame));
  ASSERT_TRUE(device.wait_received(6 + 156));
  const std::string wire = device.received().substr(6);
  EXPECT_EQ(wire.substr(0, 6), std::string("\x41\x64\x61\x00\x00\x32", 6));
  EXPECT_EQ(wire.size(), 156u);
  EXPECT_EQ(wire.substr(6, 6), "\x11\x22\x33\x11\x22\x33");

  // The device's button: "05 00" arrives, and the frame after it raises one setting action.
  EXPECT_TRUE(controller->drain_device_input_events().empty());
  device.send(std::string("\x05\x00", 2));
  std::vector<interface::ControllerDeviceInputEvent> events;
  std::size_t frames = 1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (events.empty() && std::chrono::steady_clock::now() < deadline) {
    ASSERT_TRUE(controller->update(frame));
    ++frames;
    events = controller->drain_device_input_events();
    if (events.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(events, (std::vector<interface::ControllerDeviceInputEvent>{{"cv2q04_serial_00_action"}}));

  // Disconnect sends the black frame.
  ASSERT_TRUE(device.wait_received(6 + frames * 156));
  ASSERT_TRUE(controller->disconnect());
  ASSERT_TRUE(device.wait_received(6 + (frames + 1) * 156));
  EXPECT_EQ(device.received().substr(6 + frames * 156), std::string("Ada\0\0\x32", 6) + std::string(150, '\0'));
}

}  // namespace
}  // namespace corvane_serial_test
