/*
 * Runs discovery from start-up through to bytes on a pseudo-terminal, with only the hardware scan
 * and the driver faked. A scripted enumerator reports the pty's slave path as a USB serial port. A
 * fake driver wraps that path in a controller that writes each frame to the slave descriptor, and
 * the test reads the frames back from the master end. It checks the single devices-changed
 * announcement, the saved device record, and that the effect's colour reaches every LED before a
 * deadline. Then it empties the device table and waits for the runners to be released.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>

#include "kit/fake_controller_driver.h"
#include "kit/fake_watchers.h"
#include "kit/pty.h"
#include "kit/recording_broadcaster.h"
#include "kit/scripted_enumerator.h"
#include "kit/temp_profile.h"
#include "kit/terminal_controller.h"
#include "manager/discovery/discovery.h"
#include "manager/runner_lifecycle.h"

namespace {

using interface::test_support::TerminalController;

// From the first scan to bytes on a wire: the machine shows one USB serial port, a driver makes a
// controller that writes every frame to a pseudo-terminal, and start-up lights it with the first
// fallback effect the catalogue knows.
TEST(DiscoveryEndToEndTest, StartUpLightsAScannedDeviceWithTheDefaultEffect) {
  test_support::PtyPair pty;
  test_support::TempProfile profile;
  const interface::Color colour{40, 80, 120};
  // Catalogue order matters: start-up is expected to pick "monochrome" as the fallback effect, and
  // its paint colour is what the wire should carry.
  profile.catalog->add("monochrome").add("test_effect");
  profile.catalog->behaviour("monochrome").paint = colour;

  auto machine = std::make_shared<test_support::ScriptedEnumerator>();
  machine->set_serial({test_support::usb_port(pty.slave_path(), 0x2e8a, 0x000a)});
  auto manager = profile.manager();
  manager->set_hardware_enumerator(machine);
  inventory::ScopedControllerDrivers drivers;
  const int wire = pty.slave();
  // The lambda captures the slave descriptor by value, and every controller it makes writes to
  // that descriptor for as long as it lives.
  drivers.add(test_support::fake_driver("kit.terminal", [wire](const interface::HardwareCandidate& candidate) {
    auto controller = std::make_unique<TerminalController>(wire);
    controller->port = candidate.id();
    controller->path = candidate.id();
    // One output of 6 LEDs, so a full frame is 6 × 3 = 18 bytes.
    controller->output_defs = {interface::test_support::fake_output("strip", 6)};
    return controller;
  }));
  auto events = std::make_shared<event::test_support::RecordingBroadcaster>();

  test_support::FakeWatchers watchers;
  // The fake watchers stand in for the hot-plug and network watches, so only the start-up scan
  // finds the port.
  ASSERT_TRUE(manager::discovery::start(manager, events, watchers.starters()));

  std::vector<event::test_support::EmittedEvent> emitted;
  for (auto& event : events->events()) {
    if (event.name == "devices-changed") emitted.push_back(std::move(event));
  }
  ASSERT_EQ(emitted.size(), 1u);
  // The only announcement holds one device; its id names the record file checked next.
  ASSERT_EQ(emitted[0].data.size(), 1u);
  EXPECT_EQ(emitted[0].data[0].at("mode").at("effective_effect_id"), "monochrome");
  const auto device_id = emitted[0].data[0].at("id").get<std::string>();
  EXPECT_TRUE(std::filesystem::exists(profile.profile() / "devices" / (device_id + ".json")));

  // The picture fades in from black; within a second every LED carries the effect's colour.
  std::string lit;
  // Three colour triplets, doubled by the next line, give the 18 bytes of 6 LEDs all at (40, 80,
  // 120).
  for (int i = 0; i < 3; ++i) lit += std::string{static_cast<char>(colour.r), static_cast<char>(colour.g), static_cast<char>(colour.b)};
  lit += lit;
  bool arrived = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  // Early frames are darker while the picture fades in, so frames are read until one matches or
  // two seconds pass. Each read waits up to 500 ms, and a read that gets no frame fails the test
  // at once.
  while (!arrived && std::chrono::steady_clock::now() < deadline) {
    const auto frame = TerminalController::read_frame(pty.master(), std::chrono::milliseconds(500));
    ASSERT_TRUE(frame) << "frames keep arriving";
    arrived = *frame == lit;
  }
  EXPECT_TRUE(arrived);

  (void)manager->devices->with_lock([](manager::DeviceTable& table) { table.clear(); });
  manager::wait_for_released_runners();
}

}  // namespace
