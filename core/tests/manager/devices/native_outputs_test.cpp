// Scans that reach the native test controller plug-in: the outputs it adds while it is created
// keep its order in the device configuration, the device file, the client records and the frames,
// after a new scan too, and whatever order a stored device file lists them in.

#include <gtest/gtest.h>

#include <algorithm>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "kit/eventually.h"
#include "kit/fake_serial_device.h"
#include "kit/files.h"
#include "kit/recording_broadcaster.h"
#include "kit/scripted_enumerator.h"
#include "kit/temp_profile.h"
#include "manager/devices/reconcile.h"
#include "manager/operations/device_records.h"
#include "manager/runner_lifecycle.h"
#include "manager/store/device_store.h"
#include "plugin/runtime/native_c/controller_support.h"
#include "record/record.h"

namespace {

using nlohmann::json;
using Ids = std::vector<std::string>;

// What the plug-in adds for the product "ordered": "ring" (6 LEDs), "edge" (2), "strip" (4), in
// an order that neither their ids nor their LED counts sort into.
const Ids PLUGIN_ORDER{"ring", "edge", "strip"};
const std::map<std::string, std::size_t> LEDS{{"ring", 6}, {"edge", 2}, {"strip", 4}};

// The wire split into its messages: "BYE" for a disconnect, or the output ids of one complete frame
// joined by ",". The plug-in writes a frame as "F", then per output its id, ':' and 3 bytes per LED.
std::vector<std::string> wire_messages(const std::string& wire) {
  std::vector<std::string> messages;
  std::size_t at = 0;
  while (at < wire.size()) {
    if (wire.compare(at, 3, "BYE") == 0) {
      messages.emplace_back("BYE");
      at += 3;
      continue;
    }
    if (wire[at] != 'F') {
      ADD_FAILURE() << "no frame starts at byte " << at;
      break;
    }
    std::string ids;
    std::size_t next = at + 1;
    for (std::size_t i = 0; i < LEDS.size() && next <= wire.size(); ++i) {
      const std::size_t colon = wire.find(':', next);
      if (colon == std::string::npos) return messages;  // the rest is still arriving
      const std::string id = wire.substr(next, colon - next);
      const auto leds = LEDS.find(id);
      if (leds == LEDS.end()) {
        ADD_FAILURE() << "unknown output '" << id << "' at byte " << next;
        return messages;
      }
      ids += (ids.empty() ? "" : ",") + id;
      next = colon + 1 + 3 * leds->second;
    }
    if (next > wire.size()) break;
    messages.push_back(std::move(ids));
    at = next;
  }
  return messages;
}

class NativeScanTest : public ::testing::Test, public native_c::testing_support::NativeControllerFixture {
 protected:
  NativeScanTest() {
    profile.catalog->add("Rainbow");
    auto port = test_support::usb_port(device.port(), 0x1A86, 0x7523);
    port.product = "ordered";
    machine->set_serial({port});
    drivers.add(inventory::ControllerMetadata{
        .id = "native-test",
        .create = [this](const interface::HardwareCandidate& candidate)
            -> std::expected<std::unique_ptr<interface::Controller>, std::string> {
          auto outcome = create(candidate);
          if (auto* error = std::get_if<std::string>(&outcome)) return std::unexpected(*error);
          if (auto* made = std::get_if<std::unique_ptr<interface::Controller>>(&outcome)) return std::move(*made);
          return std::unique_ptr<interface::Controller>{};
        }});
  }
  ~NativeScanTest() override {
    (void)profile.manager()->devices->with_lock([](manager::DeviceTable& table) { table.clear(); });
    manager::wait_for_released_runners();
  }

  // The manager is made at the first scan, so that a test can store a device file first.
  manager::LightingManager& m() {
    auto& lighting = *profile.manager();
    lighting.set_hardware_enumerator(machine);
    return lighting;
  }

  std::filesystem::path device_file() const {
    return store::device_file_path(profile.profile(), interface::build_device_identity("Tester", "ordered", "")).value();
  }

  Ids config_order() {
    return m().devices->with_lock([&](manager::DeviceTable& table) {
      Ids ids;
      (void)table.at(device.port()).config->with_lock([&](const config::DeviceConfig& config) {
        for (const auto& output : config.outputs) ids.push_back(output.id);
      });
      return ids;
    }).value();
  }

  Ids controller_order() {
    return m().devices->with_lock([&](manager::DeviceTable& table) {
      Ids ids;
      (void)table.at(device.port()).active_candidate().controller->with_lock(
          [&](std::unique_ptr<interface::Controller>& controller) {
            for (const auto& output : controller->outputs()) ids.push_back(output.id);
          });
      return ids;
    }).value();
  }

  Ids file_order() {
    Ids ids;
    const json stored = json::parse(test_support::read_file(device_file()));
    for (const auto& entry : stored.at("effects").at("outputs")) ids.push_back(entry.at("id"));
    return ids;
  }

  // As the client receives them.
  json client_outputs() {
    const json devices = record::to_value(manager::get_devices(m()));
    EXPECT_EQ(devices.size(), 1u);
    return devices.empty() ? json::array() : devices[0].at("outputs");
  }

  Ids client_order() {
    Ids ids;
    for (const auto& output : client_outputs()) ids.push_back(output.at("id"));
    return ids;
  }

  void expect_plugin_order_everywhere() {
    EXPECT_EQ(controller_order(), PLUGIN_ORDER);
    EXPECT_EQ(config_order(), PLUGIN_ORDER);
    EXPECT_EQ(file_order(), PLUGIN_ORDER);
    EXPECT_EQ(client_order(), PLUGIN_ORDER);
  }

  // Waits until `count` frames have arrived since the last disconnect; every frame so far must
  // carry the outputs in the plug-in's order.
  void expect_frames_in_plugin_order(std::size_t count) {
    std::vector<std::string> messages;
    const bool arrived = test_support::eventually([&] {
      messages = wire_messages(device.received());
      const auto last_bye = std::find(messages.rbegin(), messages.rend(), "BYE");
      return static_cast<std::size_t>(last_bye - messages.rbegin()) >= count;
    });
    EXPECT_TRUE(arrived) << "no frames reached the device";
    for (const auto& message : messages) {
      if (message != "BYE") {
        EXPECT_EQ(message, "ring,edge,strip");
      }
    }
  }

  test_support::FakeSerialDevice device{""};
  test_support::TempProfile profile;
  std::shared_ptr<test_support::ScriptedEnumerator> machine = std::make_shared<test_support::ScriptedEnumerator>();
  inventory::ScopedControllerDrivers drivers;
  std::shared_ptr<event::test_support::RecordingBroadcaster> events =
      std::make_shared<event::test_support::RecordingBroadcaster>();
};

TEST_F(NativeScanTest, OutputsKeepThePluginsOrderThroughScansFilesAndFrames) {
  const auto first = manager::reconcile_inventory(m(), events);
  ASSERT_EQ(first.added.size(), 1u);
  expect_plugin_order_everywhere();
  expect_frames_in_plugin_order(2);

  // Scanned anew: the controller is made again and the device file read back.
  const auto again = manager::reconcile_inventory_manual(m(), true, false, events);
  ASSERT_EQ(again.added.size(), 1u);
  ASSERT_EQ(again.removed.size(), 1u);
  expect_plugin_order_everywhere();
  expect_frames_in_plugin_order(2);
}

// A stored file lists the entries in its own order: they are applied by id, and the device keeps
// the plug-in's order, also in the file written back.
TEST_F(NativeScanTest, AStoredFileInAnotherOrderLoadsAndTakesThePluginsOrder) {
  const json stored = {
      {"device",
       {{"layout", {{"strip", {{"nickname", "Shelf"}}}, {"edge", {{"nickname", "Rim"}}}}},
        {"identityAliases", {{{"deviceId", interface::build_device_identity("Tester", "ordered", "")},
                              {"manufacturer", "Tester"},
                              {"model", "ordered"}}}}}},
      {"effects",
       {{"selected", "Rainbow"},
        {"params", {{"Rainbow", json::object()}}},
        {"brightness", 100},
        {"powerOff", false},
        {"outputs",
         {{{"id", "strip"}, {"brightness", 70}, {"powerOff", false}, {"selected", nullptr}, {"params", json::object()}},
          {{"id", "edge"}, {"brightness", 30}, {"powerOff", false}, {"selected", nullptr}, {"params", json::object()}},
          {{"id", "ring"}, {"powerOff", false}, {"selected", nullptr}, {"params", json::object()}}}}}}};
  test_support::write_file(device_file(), stored.dump(2));

  const auto first = manager::reconcile_inventory(m(), events);
  ASSERT_EQ(first.added.size(), 1u);
  expect_plugin_order_everywhere();
  struct Expected {
    std::string id;
    json nickname;
    int brightness;
  };
  const std::vector<Expected> expected = {{"ring", nullptr, 100}, {"edge", "Rim", 30}, {"strip", "Shelf", 70}};
  const json outputs = client_outputs();
  ASSERT_EQ(outputs.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].id);
    EXPECT_EQ(outputs[i].at("id"), expected[i].id);
    EXPECT_EQ(outputs[i].value("nickname", json()), expected[i].nickname);
    EXPECT_EQ(outputs[i].at("brightness").at("value"), expected[i].brightness);
  }
  expect_frames_in_plugin_order(1);
}

}  // namespace
