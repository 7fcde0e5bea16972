/*
 * Tests how serial ports and HID devices are turned into hardware candidates and how controllers
 * are then created from those candidates. A ScriptedEnumerator, or the system enumerator in the
 * last test, feeds enumerate_inventory_candidates, which lists serial candidates before HID ones
 * and reports a success flag per bus. Candidates also collapse into a presence set and go to
 * try_create_inventory_controllers. That function offers each candidate outside the skip set to
 * the registered drivers in order, and reports the ones no driver took through telemetry. Log
 * output is captured with CaptureSink, and telemetry is switched on only around the calls under
 * test.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "kit/fake_controller_driver.h"
#include "kit/scripted_enumerator.h"
#include "logging/logging.h"
#include "manager/inventory/hardware_candidates.h"
#include "telemetry/telemetry.h"
#include "telemetry/unknown_candidate.h"

namespace {

using interface::HardwareCandidate;
using interface::HidDeviceCandidate;
using interface::SerialPortCandidate;
using test_support::ScriptedEnumerator;

// Counts only records at the given level whose target starts with the manager's prefix, so
// warnings from other modules do not count.
std::vector<std::string> messages(const logging::CaptureSink& sink, logging::Level level) {
  std::vector<std::string> out;
  for (const auto& record : sink.records()) {
    if (record.level == level && record.target.starts_with("corvane::manager")) out.push_back(record.message);
  }
  return out;
}

TEST(HardwareCandidates, SerialCandidatesCarryUsbFieldsOnlyForUsbPortsAndNeverTheSerialNumber) {
  // The last argument is the interface number; the helper fills in the manufacturer and product
  // texts the expected candidate repeats.
  auto usb = test_support::usb_port("/dev/ttyACM0", 0x1a86, 0x7523, 2);
  auto uart = test_support::plain_port("/dev/ttyS0");
  // Another kind with stray USB-like fields set still carries none of them.
  auto pci = test_support::usb_port("/dev/ttyS4", 0x8086, 0x1234);
  // The kind alone decides: a PCI port carrying USB ids still yields a bare candidate.
  pci.kind = inventory::SerialPortInfo::Kind::Pci;

  // The serial number the helper sets is not among the expected fields, so the candidate does not
  // carry it.
  EXPECT_EQ(inventory::serial_candidate(usb), (HardwareCandidate{SerialPortCandidate{
                                                  .port_name = "/dev/ttyACM0",
                                                  .vendor_id = 0x1a86,
                                                  .product_id = 0x7523,
                                                  .interface_number = 2,
                                                  .manufacturer = "Maker",
                                                  .product = "LED Strip",
                                              }}));
  // Builds a candidate with only a port name and every other field at its default.
  const auto bare = [](std::string name) {
    SerialPortCandidate candidate;
    candidate.port_name = std::move(name);
    return HardwareCandidate{candidate};
  };
  EXPECT_EQ(inventory::serial_candidate(uart), bare("/dev/ttyS0"));
  EXPECT_EQ(inventory::serial_candidate(pci), bare("/dev/ttyS4"));
}

TEST(HardwareCandidates, HidCandidatesKeepTheRawPathAndDropEmptyOrUndecodableTexts) {
  using Texts = std::optional<std::string>;
  const auto expect = [](std::string id, std::string path, std::uint16_t vid, std::uint16_t pid,
                         std::optional<std::int32_t> interface_number, Texts serial, Texts manufacturer, Texts product) {
    return HidDeviceCandidate{std::move(id), std::move(path), vid, pid, interface_number,
                              std::move(serial), std::move(manufacturer), std::move(product)};
  };
  // The literal is split so the hex escape ends after ff, and the length 12 is 8 for "/dev/hid", 1
  // for the raw byte and 3 for "raw".
  const std::string bad_path("/dev/hid\xff" "raw", 12);
  const struct {
    const char* name;
    hid::DeviceInfo info;
    HidDeviceCandidate expected;
  } cases[] = {
      {"interface -1 is absent", test_support::hid_device("/dev/hidraw0", 0x046d, 0xc33c, -1),
       expect("/dev/hidraw0", "/dev/hidraw0", 0x046d, 0xc33c, std::nullopt, "HID-1", "Maker", "Keyboard")},
      {"interface 0 is kept", test_support::hid_device("/dev/hidraw1", 1, 2, 0),
       expect("/dev/hidraw1", "/dev/hidraw1", 1, 2, 0, "HID-1", "Maker", "Keyboard")},
      {"path bytes that are not UTF-8",
       [&] {
         // The id gets the invalid byte replaced by the undecodable-text mark, while path keeps
         // the raw bytes. A reset serial and empty texts all become empty optionals.
         auto d = test_support::hid_device(bad_path, 3, 4, 1);
         d.serial_number.reset();
         d.manufacturer.clear();
         d.product.clear();
         return d;
       }(),
       expect("/dev/hid\xEF\xBF\xBDraw", bad_path, 3, 4, 1, std::nullopt, std::nullopt, std::nullopt)},
      {"undecodable and non-ASCII texts",
       [] {
         auto d = test_support::hid_device("/dev/hidraw2", 0, 0);
         // A text that contains the mark is dropped whole, as is one that is only the mark. The
         // valid non-ASCII manufacturer is kept unchanged.
         d.serial_number = "A\xEF\xBF\xBD";  // the HID layer's mark of a text it could not decode
         d.manufacturer = "Gr\xC3\xBCn \xF0\x9F\x98\x80";
         d.product = "\xEF\xBF\xBD";
         return d;
       }(),
       expect("/dev/hidraw2", "/dev/hidraw2", 0, 0, std::nullopt, std::nullopt, "Gr\xC3\xBCn \xF0\x9F\x98\x80",
              std::nullopt)},
  };
  // Each case compares the full candidate, so any stray field also fails.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(inventory::hid_candidate(c.info), HardwareCandidate{c.expected});
  }
}

TEST(HardwareCandidates, EnumerationListsSerialThenHidAndABusFailureCostsOnlyThatBus) {
  ScriptedEnumerator machine;
  machine.set_serial({test_support::plain_port("/dev/ttyS0"), test_support::usb_port("/dev/ttyUSB0", 1, 2)});
  // A composite device: three interfaces, three candidates.
  machine.set_hid({test_support::hid_device("/dev/hidraw0", 5, 6, 0), test_support::hid_device("/dev/hidraw1", 5, 6, 1),
                   test_support::hid_device("/dev/hidraw2", 5, 6, 2)});

  // Keeps candidate order, so the comparisons below also check that serial candidates come before
  // HID ones.
  auto ids = [](const inventory::InventoryEnumeration& found) {
    std::vector<std::string> out;
    for (const auto& candidate : found.candidates) out.push_back(candidate.id());
    return out;
  };
  {
    logging::CaptureSink sink;
    // Each interface of the composite device becomes its own candidate, after both serial ports.
    const auto found = inventory::enumerate_inventory_candidates(machine);
    EXPECT_EQ(ids(found), (std::vector<std::string>{"/dev/ttyS0", "/dev/ttyUSB0", "/dev/hidraw0", "/dev/hidraw1",
                                                    "/dev/hidraw2"}));
    EXPECT_TRUE(found.serial_ok && found.hid_ok);
    EXPECT_TRUE(messages(sink, logging::Level::Warn).empty());
  }
  {
    // Only the HID bus fails: the serial candidates are still listed and one warning is logged.
    machine.fail_hid("hidraw unavailable");
    logging::CaptureSink sink;
    const auto found = inventory::enumerate_inventory_candidates(machine);
    EXPECT_EQ(ids(found), (std::vector<std::string>{"/dev/ttyS0", "/dev/ttyUSB0"}));
    EXPECT_TRUE(found.serial_ok);
    EXPECT_FALSE(found.hid_ok);
    const auto records = sink.records();
    ASSERT_EQ(messages(sink, logging::Level::Warn), (std::vector<std::string>{"failed to initialize hidapi"}));
  }
  {
    machine.set_hid({test_support::hid_device("/dev/hidraw0", 5, 6, 0)});
    // The HID list is reset to one device, so this round shows that a serial failure still lets
    // HID candidates through.
    machine.fail_serial("udev gone");
    logging::CaptureSink sink;
    const auto found = inventory::enumerate_inventory_candidates(machine);
    EXPECT_EQ(ids(found), (std::vector<std::string>{"/dev/hidraw0"}));
    EXPECT_FALSE(found.serial_ok);
    EXPECT_EQ(messages(sink, logging::Level::Warn), (std::vector<std::string>{"failed to enumerate serial ports"}));
    // The warning is taken as the first record, and its "err" field carries the enumerator's error
    // text.
    const auto warning = sink.records().front();
    EXPECT_EQ(warning.field_text("err"), "udev gone");
  }
  {
    // With nothing scripted, the result is an empty list.
    ScriptedEnumerator empty;
    EXPECT_TRUE(inventory::enumerate_inventory_candidates(empty).candidates.empty());
  }
}

TEST(HardwareCandidates, PresenceSetCollapsesDuplicates) {
  // The padded name and the plain one end up as one entry, so the set has two members.
  const std::vector<HardwareCandidate> candidates{
      inventory::serial_candidate(test_support::plain_port(" /dev/ttyS0 ")),
      inventory::serial_candidate(test_support::plain_port("/dev/ttyS0")),
      inventory::hid_candidate(test_support::hid_device("/dev/hidraw3", 1, 1)),
  };
  EXPECT_EQ(inventory::candidates_to_presence_set(candidates), (inventory::PresenceSet{"/dev/ttyS0", "/dev/hidraw3"}));
}

// Of four candidates, /dev/ttyS1 is skipped. The failing driver is tried first on each of the
// other three and logs three debug failures. The second driver accepts only ttyACM ports, so one
// controller is created. ttyS0 and hidraw0, indices 0 and 2, are reported as unknown.
TEST(HardwareCandidates, DriversAreTriedInOrderThenPluginsAndUnknownHardwareIsReported) {
  const std::vector<HardwareCandidate> candidates{
      inventory::serial_candidate(test_support::plain_port("/dev/ttyS0")),
      inventory::serial_candidate(test_support::usb_port("/dev/ttyACM0", 1, 2)),
      inventory::hid_candidate(test_support::hid_device("/dev/hidraw0", 3, 4)),
      inventory::serial_candidate(test_support::plain_port("/dev/ttyS1")),
  };
  std::vector<std::string> offered;
  inventory::ScopedControllerDrivers drivers;
  drivers.add(test_support::failing_driver("broken", "probe timed out"))
      .add(test_support::fake_driver("acm-only", [&](const HardwareCandidate& candidate)
                                                      -> std::unique_ptr<interface::test_support::FakeController> {
        offered.push_back(candidate.id());
        if (!candidate.id().starts_with("/dev/ttyACM")) return nullptr;
        return test_support::controller_for(candidate);
      }));

  logging::CaptureSink sink;
  telemetry::TrackCapture analytics;
  // Telemetry is switched on and the set of reported unknown devices starts empty, so these
  // reports do not depend on earlier tests.
  telemetry::testing::set_enabled(true);
  telemetry::reset_reported_unknown_devices();
  const inventory::PresenceSet skip{"/dev/ttyS1"};
  const auto created = inventory::try_create_inventory_controllers(candidates, skip);

  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0]->controller_port(), "/dev/ttyACM0");
  // The skipped candidate is neither offered nor reported.
  EXPECT_EQ(offered, (std::vector<std::string>{"/dev/ttyS0", "/dev/ttyACM0", "/dev/hidraw0"}));
  // Switched off right after the call, so nothing past the call under test can add events.
  telemetry::testing::set_enabled(false);
  std::vector<std::pair<std::string, nlohmann::json>> expected_reports;
  // The expected events are built by the same props function, with the reason
  // "no_matching_controller".
  for (std::size_t index : {0u, 2u}) {
    expected_reports.emplace_back("unknown_device_report", telemetry::events::unknown_device_report_props(
                                                               candidates[index], "no_matching_controller"));
  }
  EXPECT_EQ(analytics.events(), expected_reports);

  std::size_t driver_failures = 0;
  for (const auto& record : sink.records()) {
    if (record.message != "driver failed to create controller") continue;
    ++driver_failures;
    EXPECT_EQ(record.level, logging::Level::Debug);
    EXPECT_EQ(record.field_text("driver"), "broken");
    EXPECT_EQ(record.field_text("err"), "probe timed out");
  }
  // One failure per offered candidate: three, since the skipped one never reaches a driver.
  EXPECT_EQ(driver_failures, 3u);
}

// No drivers are registered here, so both candidates are offered, neither is taken, and each
// yields one report.
TEST(HardwareCandidates, WithAnEmptySkipSetEveryCandidateIsOffered) {
  const std::vector<HardwareCandidate> candidates{
      inventory::serial_candidate(test_support::plain_port("/dev/ttyS0")),
      inventory::serial_candidate(test_support::plain_port("/dev/ttyS1")),
  };
  telemetry::TrackCapture analytics;
  telemetry::testing::set_enabled(true);
  telemetry::reset_reported_unknown_devices();
  EXPECT_TRUE(inventory::try_create_inventory_controllers(candidates, {}).empty());
  telemetry::testing::set_enabled(false);
  EXPECT_EQ(analytics.events().size(), 2u);
}

TEST(HardwareCandidates, ProbableSerialPorts) {
  const struct {
    const char* path;
    bool serial;
  } cases[] = {
      {"/dev/ttyUSB0", true},       {" /dev/ttyACM3 ", true},   {"/dev/serial/by-id/usb-x", true},
      {"/dev/cu.usbserial", true},  {"/dev/tty.usbmodem1", true}, {"/dev/ttyUSB", true},
      {"COM3", true},               {"com12", true},            {"", false},
      {"   ", false},               {"COM", false},             {"COM1a", false},
      {"/dev/ttyS0", false},        {"/dev/hidraw0", false},    {"/dev/TTYUSB0", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(inventory::is_probable_serial_port(c.path), c.serial);
  }
}

// The real buses of this machine: libudev and hidapi work, serial ports name existing device
// nodes, and there may well be no HID device at all.
TEST(HardwareCandidates, SystemEnumerationWorksOnThisMachine) {
  logging::CaptureSink sink;
  // Unlike the scripted tests, this one reads the real buses of the machine it runs on.
  auto machine = inventory::system_hardware_enumerator();
  const auto found = inventory::enumerate_inventory_candidates(*machine);
  EXPECT_TRUE(found.serial_ok);
  EXPECT_TRUE(found.hid_ok);
  EXPECT_TRUE(messages(sink, logging::Level::Warn).empty());
  // Each serial candidate must name a path that exists on disk.
  for (const auto& candidate : found.candidates) {
    if (const auto* serial = std::get_if<SerialPortCandidate>(&candidate.kind)) {
      SCOPED_TRACE(serial->port_name);
      EXPECT_TRUE(std::filesystem::exists(serial->port_name));
    }
  }
  // A second enumeration works as well (the HID library is initialised once).
  EXPECT_TRUE(inventory::enumerate_inventory_candidates(*machine).hid_ok);
}

}  // namespace
