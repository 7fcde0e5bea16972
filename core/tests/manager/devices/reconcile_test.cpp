/*
 * Covers how the manager builds and changes its device table. Controllers are grouped into devices
 * by path or match key, a device falls back to another controller or is dropped when one goes, and
 * inventory scans add and remove devices by comparing scanned hardware with the table. The user's
 * controller choice is saved to the device file. The DevicesTest fixture provides a scripted
 * enumerator (machine) that each scan reads, fake controllers whose scripts count frames and
 * disconnects, and helpers that look up devices, candidates, runners and log fields. Several tests
 * check log records in a capture sink as well as return values.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "devices_support.h"
#include "manager/store/device_store.h"

namespace devices_test {
namespace {

using manager::AddedDevice;
using manager::DeviceChange;
using manager::RemovedDevice;

const std::string acm = "/dev/ttyACM0";
const std::string hidraw = "/dev/hidraw0";

// The identity the tests expect for an "Acme" "Strip" device; scanned ports are expected with
// their own path in place of the serial.
std::string id_of(const std::string& serial) { return interface::build_device_identity("Acme", "Strip", serial); }

// ---- adding and removing candidates ---------------------------------------------------------

TEST_F(DevicesTest, ControllersJoinTheDeviceOfTheirMatchKeyAndABoundPortIsRefused) {
  auto& m = *manager();
  // The expected identity carries serial "0001" although none is passed here, and that identity
  // then stays with the device when more controllers join it.
  EXPECT_EQ(manager::add_controller(m, controller("p1", "/dev/x"), CandidateOrigin::Inventory),
            (AddedDevice{"/dev/x", id_of("0001")}));
  // Another controller under a port that is bound already: refused, nothing changes.
  EXPECT_EQ(manager::add_controller(m, controller("p1", "/dev/z"), CandidateOrigin::Inventory), std::nullopt);
  EXPECT_FALSE(has_device("/dev/z"));
  // Blanks around the path do not make another device.
  EXPECT_EQ(manager::add_controller(m, controller("p3", " /dev/x ", "other.driver"), CandidateOrigin::Network),
            (AddedDevice{"/dev/x", id_of("0001")}));
  // Candidates are listed in the order they were added, and the device keeps the first as active.
  EXPECT_EQ(candidate_ports("/dev/x"), (std::vector<std::string>{"p1", "p3"}));
  EXPECT_EQ(active("/dev/x"), "p1") << "adding does not change the active candidate";

  // Two interfaces of one composite HID device form one device.
  const std::string mi0 = R"(\\?\HID#VID_1234&PID_ABCD&MI_00#7&1a&0&0000#{4d1e55b2})";
  const std::string mi1 = R"(\\?\HID#VID_1234&PID_ABCD&MI_01#7&1a&0&0000#{4d1e55b2})";
  const auto first = manager::add_controller(m, controller("hid-0", mi0, "kbd", "K1"), CandidateOrigin::Inventory);
  const auto second = manager::add_controller(m, controller("hid-1", mi1, "kbd", "K1"), CandidateOrigin::Inventory);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->port, mi0);
  EXPECT_EQ(second->port, mi0);
  EXPECT_EQ(candidate_ports(mi0), (std::vector<std::string>{"hid-0", "hid-1"}));

  // A controller without a device path is its own device under its controller port.
  EXPECT_EQ(manager::add_controller(m, controller("net:7", "  ", "net", "N7"), CandidateOrigin::Network)->port, "net:7");
}

// A device already sits under the new controller's path but no longer has its match key: the
// controller joins it, instead of replacing it and dropping its controllers unreleased.
TEST_F(DevicesTest, AControllerForAPortWhoseDeviceHasAnotherKeyJoinsIt) {
  auto& m = *manager();
  ASSERT_TRUE(manager::add_controller(m, controller("p1", "/dev/x"), CandidateOrigin::Inventory));
  // The device's match key is overwritten, so the next controller cannot match it by key and can
  // only be placed by its path.
  with_device("/dev/x", [](ManagedDevice& d) { d.device_path_key = "moved-on"; });

  EXPECT_EQ(manager::add_controller(m, controller("p2", "/dev/x", "acme.strip", "0002"), CandidateOrigin::Inventory),
            (AddedDevice{"/dev/x", id_of("0001")}));
  EXPECT_EQ(candidate_ports("/dev/x"), (std::vector<std::string>{"p1", "p2"}));
  EXPECT_EQ(active("/dev/x"), "p1");
}

TEST_F(DevicesTest, RemovingCandidatesKeepsRebindsOrDropsTheDevice) {
  auto& m = *manager();
  auto first = controller("p1", "/dev/x", "a.first");
  // Each script is taken before its controller is moved into the manager, so the test can still
  // read its frames and disconnects afterwards.
  auto first_script = first->script;
  auto second = controller("p2", "/dev/x", "b.second");
  auto second_script = second->script;
  auto third = controller("p3", "/dev/x", "c.third");
  auto third_script = third->script;
  for (auto* c : {&first, &second, &third}) ASSERT_TRUE(manager::add_controller(m, std::move(*c), CandidateOrigin::Inventory));
  manager::restore_device_config(m, "/dev/x", events);
  ASSERT_EQ(active("/dev/x"), "p1");
  ASSERT_TRUE(has_runner("/dev/x"));
  // Waiting for a frame makes sure the runner drives p1 before any removal, so a later frame count
  // that does not change shows that the runner stopped.
  ASSERT_TRUE(first_script->wait_for_frame(1));

  logging::CaptureSink sink;
  // Not the active one: nothing else changes, no rebind.
  EXPECT_EQ(manager::remove_controller_candidate(m, "p3", events), (RemovedDevice{"/dev/x", id_of("0001")}));
  EXPECT_EQ(third_script->disconnects, 1);
  EXPECT_EQ(active("/dev/x"), "p1");
  EXPECT_TRUE(has_runner("/dev/x"));
  // No restore and no runner-stop record means the device was not rebound.
  EXPECT_TRUE(fields(sink, "device lighting state restore completed", "port").empty());
  EXPECT_TRUE(fields(sink, "device runner stopped", "port").empty());

  // The active one: its thread stops before it is disconnected, and the other takes over.
  EXPECT_EQ(manager::remove_controller_candidate(m, "p1", events), (RemovedDevice{"/dev/x", id_of("0001")}));
  const auto frames_at_removal = first_script->with([](FakeControllerScript& s) { return s.frames.size(); });
  EXPECT_EQ(first_script->disconnects, 1);
  EXPECT_EQ(active("/dev/x"), "p2");
  EXPECT_TRUE(has_runner("/dev/x"));
  EXPECT_TRUE(second_script->wait_for_frame(1)) << "the new runner drives the remaining controller";
  EXPECT_EQ(fields(sink, "device lighting state restore completed", "port"), (std::vector<std::string>{"/dev/x"}));
  // The pause gives a runner that was still alive time to send more frames; the count must stay at
  // its value from the moment of removal.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(first_script->with([](FakeControllerScript& s) { return s.frames.size(); }), frames_at_removal)
      << "no frame reaches a removed controller";

  // The last one: the device goes.
  EXPECT_EQ(manager::remove_controller_candidate(m, "p2", events), (RemovedDevice{"/dev/x", id_of("0001")}));
  EXPECT_EQ(second_script->disconnects, 1);
  EXPECT_FALSE(has_device("/dev/x"));

  // A second removal of an unknown candidate reports nothing instead of failing.
  EXPECT_EQ(manager::remove_controller_candidate(m, "p2", events), std::nullopt);
}

// ---- scans -------------------------------------------------------------------------------------

TEST_F(DevicesTest, AutomaticScansAddWhatAppearsKeepWhatStaysAndRemoveWhatIsGone) {
  auto& m = *manager();
  machine->set_serial({test_support::usb_port(acm, 0x2e8a, 0x000a)});
  machine->set_hid({test_support::hid_device(hidraw, 0x1234, 0x5678, 0)});

  logging::CaptureSink sink;
  const DeviceChange first = manager::reconcile_inventory(m, events);
  // Scanned devices are expected with the serial port before the HID device, each identified by
  // its path.
  EXPECT_EQ(first.added, (std::vector<AddedDevice>{{acm, id_of(acm)}, {hidraw, id_of(hidraw)}}));
  EXPECT_TRUE(first.removed.empty());
  EXPECT_TRUE(first.updated.empty());
  for (const auto& port : {acm, hidraw}) {
    SCOPED_TRACE(port);
    EXPECT_TRUE(has_runner(port)) << "the fallback effect asks for a runner";
    EXPECT_TRUE(std::filesystem::exists(profile.profile() / "devices" / (id_of(port) + ".json")));
  }
  EXPECT_EQ(fields(sink, "native inventory probe finished", "found_count"), (std::vector<std::string>{"2"}));
  for (const auto& record : sink.records()) {
    if (record.message != "native inventory probe finished") continue;
    ASSERT_EQ(record.spans.size(), 1u);
    EXPECT_EQ(record.spans[0].name, "devices.inventory_scan");
    EXPECT_EQ(record.level, logging::Level::Debug);
  }

  // Nothing changed: bound hardware is not probed again.
  sink.clear();
  // The second scan finds the same hardware, so both devices count as skipped and none as found.
  EXPECT_EQ(manager::reconcile_inventory(m, events), DeviceChange{});
  EXPECT_EQ(fields(sink, "native inventory probe finished", "skipped_count"), (std::vector<std::string>{"2"}));
  EXPECT_EQ(fields(sink, "native inventory probe finished", "found_count"), (std::vector<std::string>{"0"}));

  // A network controller of the serial device stays when the serial port goes.
  ASSERT_TRUE(manager::add_controller(m, controller("net:1", acm, "net.driver", acm), CandidateOrigin::Network));
  machine->set_serial({});
  const DeviceChange gone = manager::reconcile_inventory(m, events);
  EXPECT_TRUE(gone.added.empty());
  // The device is reported as removed, but it stays in the table under its network candidate; only
  // the inventory controller is disconnected.
  EXPECT_EQ(gone.removed, (std::vector<RemovedDevice>{{acm, id_of(acm)}}));
  EXPECT_EQ(disconnects(acm), 1);
  EXPECT_EQ(candidate_ports(acm), (std::vector<std::string>{"net:1"}));
  EXPECT_EQ(disconnects(hidraw), 0);

  machine->set_hid({});
  EXPECT_EQ(manager::reconcile_inventory(m, events).removed, (std::vector<RemovedDevice>{{hidraw, id_of(hidraw)}}));
  EXPECT_FALSE(has_device(hidraw));
}

TEST_F(DevicesTest, AManualScanReopensTheSerialDevicesOnly) {
  auto& m = *manager();
  machine->set_serial({test_support::usb_port(acm, 1, 2)});
  machine->set_hid({test_support::hid_device(hidraw, 3, 4)});
  ASSERT_EQ(manager::reconcile_inventory(m, events).added.size(), 2u);

  logging::CaptureSink sink;
  // Both flags off: an automatic scan under another name.
  EXPECT_EQ(manager::reconcile_inventory_manual(m, false, false, events), DeviceChange{});
  EXPECT_EQ(fields(sink, "manual inventory probe finished", "pre_removed_count"), (std::vector<std::string>{"0"}));

  sink.clear();
  // Only the serial flag is set: the serial device is removed and probed again, and the HID device
  // is not touched.
  const DeviceChange change = manager::reconcile_inventory_manual(m, true, false, events);
  EXPECT_EQ(change.removed, (std::vector<RemovedDevice>{{acm, id_of(acm)}}));
  EXPECT_EQ(change.added, (std::vector<AddedDevice>{{acm, id_of(acm)}}));
  EXPECT_EQ(disconnects(acm), 1);
  EXPECT_EQ(disconnects(hidraw), 0);
  EXPECT_TRUE(has_runner(acm));
  EXPECT_EQ(fields(sink, "manual inventory probe finished", "pre_removed_count"), (std::vector<std::string>{"1"}));
  EXPECT_EQ(fields(sink, "manual inventory probe finished", "found_count"), (std::vector<std::string>{"1"}));
  for (const auto& record : sink.records()) {
    if (record.message != "manual inventory probe finished") continue;
    ASSERT_FALSE(record.spans.empty());
    EXPECT_EQ(record.spans[0], (logging::SpanData{"devices.inventory_scan", {{"reopen_serial", true}, {"reopen_hid", false}}}));
  }
}

// A bus that cannot be read is not a bus without devices: nothing bound to it is disconnected, its
// render threads keep running, and a manual reopen leaves it alone.
TEST_F(DevicesTest, ABusThatFailsToEnumerateKeepsItsDevices) {
  auto& m = *manager();
  machine->set_serial({test_support::usb_port(acm, 1, 2)});
  machine->set_hid({test_support::hid_device(hidraw, 3, 4)});
  ASSERT_EQ(manager::reconcile_inventory(m, events).added.size(), 2u);

  const struct {
    const char* name;
    bool serial_fails;
    bool manual;
  } cases[] = {
      {"serial, automatic", true, false},
      {"serial, manual reopen", true, true},
      {"HID, automatic", false, false},
      {"HID, manual reopen", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case makes the other bus work again, so exactly one bus fails per scan.
    if (c.serial_fails) {
      machine->fail_serial("udev unavailable");
      machine->set_hid({test_support::hid_device(hidraw, 3, 4)});
    } else {
      machine->set_serial({test_support::usb_port(acm, 1, 2)});
      machine->fail_hid("hidraw unavailable");
    }
    const std::string& kept = c.serial_fails ? acm : hidraw;
    const int disconnects_before = disconnects(kept);
    logging::CaptureSink sink(logging::Level::Warn);
    // The manual case asks to reopen both buses, yet the device on the failing bus must still
    // survive.
    const DeviceChange change = c.manual ? manager::reconcile_inventory_manual(m, true, true, events)
                                         : manager::reconcile_inventory(m, events);
    for (const auto& removed : change.removed) EXPECT_NE(removed.port, kept);
    EXPECT_TRUE(has_device(kept));
    EXPECT_TRUE(has_runner(kept));
    EXPECT_EQ(disconnects(kept), disconnects_before);
    // Each failing scan must log exactly one warning naming its bus.
    EXPECT_EQ(fields(sink, c.serial_fails ? "failed to enumerate serial ports" : "failed to initialize hidapi", "err").size(),
              1u);
  }
}

TEST_F(DevicesTest, TheFirstOfTwoProbesWithOnePortIsKept) {
  auto& m = *manager();
  std::vector<std::unique_ptr<interface::Controller>> probes;
  probes.push_back(controller("dup", "/dev/dup", "first.driver"));
  auto later = controller("dup", "/dev/dup", "second.driver");
  probes.push_back(std::move(later));

  logging::CaptureSink sink(logging::Level::Warn);
  // The scan lock is held for the whole call to reconcile_controllers.
  std::lock_guard scan(m.scan_lock);
  const DeviceChange change = manager::reconcile_controllers(m, std::move(probes), nullptr, events);
  EXPECT_EQ(change.added.size(), 1u);
  // Both probes claim port "dup"; the device is driven by the driver of the first probe in the
  // vector.
  EXPECT_EQ(with_device("/dev/dup", [](ManagedDevice& d) { return d.active_controller_id(); }), "first.driver");
  EXPECT_EQ(fields(sink, "duplicate controller port from probes, keeping first", "controller_port"),
            (std::vector<std::string>{"dup"}));
}

// ---- controller choice -------------------------------------------------------------------------

TEST_F(DevicesTest, TheUsersControllerChoiceDecidesAndAnUnknownChoiceFallsBackToAutomatic) {
  auto& m = *manager();
  ASSERT_TRUE(manager::add_controller(m, controller("p1", "/dev/x", "a.first"), CandidateOrigin::Inventory));
  ASSERT_TRUE(manager::add_controller(m, controller("p2", "/dev/x", "b.second"), CandidateOrigin::Inventory));
  manager::restore_device_config(m, "/dev/x", events);
  ASSERT_EQ(active("/dev/x"), "p1");

  // An unknown port fails with this message and changes no device.
  EXPECT_EQ(manager::set_device_controller(m, "/dev/nowhere", "b.second", events),
            std::unexpected(std::string("Device not found")));

  ASSERT_TRUE(manager::set_device_controller(m, "/dev/x", "b.second", events));
  EXPECT_EQ(active("/dev/x"), "p2");
  EXPECT_TRUE(has_runner("/dev/x"));
  // The choice is saved to the device file under the device's identity, not only kept in memory.
  const auto stored = store::load_device_config(profile.profile(), id_of("0001")).value();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->device.preferred_controller_id, "b.second");

  // A controller id that no candidate has is still accepted: the device goes back to its automatic
  // pick, p1, and the unknown id stays stored as the preference.
  ASSERT_TRUE(manager::set_device_controller(m, "/dev/x", "nobody.has.this", events));
  EXPECT_EQ(active("/dev/x"), "p1");
  EXPECT_EQ(with_device("/dev/x", [](ManagedDevice& d) { return d.preferred_controller_id; }), "nobody.has.this");
}

// Clearing the choice returns to automatic choice, in memory and in the file, although the file
// still named a controller when the rebind read it.
TEST_F(DevicesTest, ClearingTheControllerChoiceReturnsToAutomaticChoice) {
  auto& m = *manager();
  ASSERT_TRUE(manager::add_controller(m, controller("p1", "/dev/x", "a.first"), CandidateOrigin::Inventory));
  ASSERT_TRUE(manager::add_controller(m, controller("p2", "/dev/x", "b.second"), CandidateOrigin::Inventory));
  manager::restore_device_config(m, "/dev/x", events);
  ASSERT_TRUE(manager::set_device_controller(m, "/dev/x", "b.second", events));
  ASSERT_EQ(active("/dev/x"), "p2");

  // Passing nullopt clears the preference; p1 becomes active again because automatic choice picks
  // it, as it did before any choice was made.
  ASSERT_TRUE(manager::set_device_controller(m, "/dev/x", std::nullopt, events));
  EXPECT_EQ(active("/dev/x"), "p1");
  EXPECT_EQ(with_device("/dev/x", [](ManagedDevice& d) { return d.preferred_controller_id; }), std::nullopt);
  const auto stored = store::load_device_config(profile.profile(), id_of("0001")).value();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->device.preferred_controller_id, std::nullopt);

  // A later restore (a rescan, a restart) keeps the automatic choice.
  manager::restore_device_config(m, "/dev/x", events);
  EXPECT_EQ(active("/dev/x"), "p1");
}

}  // namespace
}  // namespace devices_test
