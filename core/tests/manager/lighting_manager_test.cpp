/*
 * Exercises how a LightingManager is built over a temporary profile directory. Each test calls
 * make_manager, which roots the manager's config in the temp dir and its shared data in a "shared"
 * subfolder, backed by a fake catalog holding one effect. The tests cover looking up a device by
 * port for export, and the flags, runner demands and one-shot channel receivers of a fresh
 * manager. They also cover how the constructor preloads the profile's devices folder into the
 * in-memory config index, or logs one warning and starts empty when that folder cannot be read.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "kit/fake_controller.h"
#include "logging/logging.h"
#include "manager/store/apply.h"
#include "manager/config_support.h"
#include "kit/fake_effect_catalog.h"
#include "manager/lighting_manager.h"
#include "kit/files.h"

namespace manager {
namespace {

namespace fs = std::filesystem;

class LightingManagerTest : public ::testing::Test {
 protected:
  // Registers "Rainbow" before any manager exists, so every manager made by make_manager sees a
  // catalog holding that one effect.
  LightingManagerTest() { catalog->add("Rainbow"); }

  std::shared_ptr<LightingManager> make_manager() {
    // Builds a fresh manager on each call, so files written under profile before this call are
    // what the constructor preloads.
    return LightingManager::new_with_paths(profile, profile / "shared", catalog);
  }

  test_support::TempDir dir;
  // Reads dir, so dir must stay declared above this member; members are initialised in declaration
  // order, and swapping the two would read an unconstructed TempDir.
  fs::path profile = dir.path();
  std::shared_ptr<test_support::FakeEffectCatalog> catalog = std::make_shared<test_support::FakeEffectCatalog>();
};

TEST_F(LightingManagerTest, ExportsTheDeviceAtAPortOrReportsItMissing) {
  auto manager = make_manager();
  // An empty device table answers any port with this error text rather than an empty config.
  EXPECT_EQ(manager->export_persisted_device_config("/dev/ttyACM0").error(), "Device not found");

  auto fake = std::make_unique<interface::test_support::FakeController>();
  fake->output_defs = {test_support::output_def("main", 10)};
  // Turns the fake controller into a candidate plus its outputs; .value() throws and fails the
  // test if the conversion reports an error.
  auto [candidate, outputs] =
      ControllerCandidate::from_controller(std::move(fake), CandidateOrigin::Inventory, 0).value();
  auto device = ManagedDevice::create("/dev/ttyFAKE0", std::move(candidate), std::move(outputs), *catalog);
  // Computed before the device is moved into the table, so the expected export comes from the same
  // device state the manager will hold.
  const auto expected = persisted::export_persisted_device_config_inner(*catalog, device).value();
  // Copied out now because the device is moved away in the next step.
  const std::string device_id = device.device_id;
  // Puts the device straight into the table under the manager's lock, skipping discovery; the
  // lookups below key on its port "/dev/ttyFAKE0".
  ASSERT_TRUE(manager->devices->with_lock([&](DeviceTable& table) { table.emplace(device.port, std::move(device)); }));

  const auto exported = manager->export_persisted_device_config("/dev/ttyFAKE0").value();
  EXPECT_EQ(exported.first, device_id);
  EXPECT_EQ(exported.second, expected);
  // A port differing by one character still misses, because lookup is by exact port key.
  EXPECT_EQ(manager->export_persisted_device_config("/dev/ttyFAKE1").error(), "Device not found");
}

TEST_F(LightingManagerTest, ANewManagerHasItsLocksDemandsChannelsAndFlags) {
  auto manager = make_manager();
  EXPECT_FALSE(manager->is_linked_control());
  // Pause mode starts enabled, and the setter below flips the same atomic that the test reads.
  EXPECT_TRUE(manager->pause_mode_enabled.load());
  manager->set_pause_mode_enabled(false);
  EXPECT_FALSE(manager->pause_mode_enabled.load());
  // fetch_add returns the old value, so 0 shows the candidate sequence starts at zero; after this
  // call it is 1.
  EXPECT_EQ(manager->candidate_sequence.fetch_add(1), 0u);

  // There are three demands in a fixed order: a ConfigDemand, then the LED lock manager, then the
  // edit preview. The last two are compared by pointer, which shows the list shares the manager's
  // own objects.
  ASSERT_EQ(manager->runner_demands.size(), 3u);
  EXPECT_NE(dynamic_cast<const ConfigDemand*>(manager->runner_demands[0].get()), nullptr);
  EXPECT_EQ(manager->runner_demands[1].get(), manager->led_locks.get());
  EXPECT_EQ(manager->runner_demands[2].get(), manager->led_edit_preview.get());
  EXPECT_FALSE(manager->led_edit_preview->session("p", "main"));
  EXPECT_TRUE(manager->led_locks->snapshot(std::nullopt, std::nullopt).empty());

  // Each receiver can be taken only once and a second take comes back empty, so only one worker
  // can own each channel's receiving end.
  auto input = manager->take_controller_input_receiver();
  ASSERT_TRUE(input);
  EXPECT_FALSE(manager->take_controller_input_receiver()) << "the receiving end comes out once";
  auto recovery = manager->take_controller_recovery_receiver();
  ASSERT_TRUE(recovery);
  EXPECT_FALSE(manager->take_controller_recovery_receiver());

  // The last two positional fields are the reason and the discovery order, which are checked
  // unchanged after receipt.
  ASSERT_TRUE(manager->controller_recovery_tx.send({"p", "serial:1", "broken pipe", 3}));
  const auto request = recovery->try_recv();
  ASSERT_TRUE(request);
  EXPECT_EQ(request->reason, "broken pipe");
  EXPECT_EQ(request->discovery_order, 3u);
  ASSERT_TRUE(manager->controller_input_tx.send({"p", {}}));
  EXPECT_TRUE(input->try_recv());

  // A worker that has ended leaves the runners' sends refused, never blocked.
  recovery.reset();
  EXPECT_FALSE(manager->controller_recovery_tx.send({"p", "serial:1", "again", 3}));
}

TEST_F(LightingManagerTest, PreloadsTheDeviceFilesOfTheProfile) {
  // One file, dev-a.json, in devices/ should yield a single index key: the file name without
  // ".json".
  fs::create_directories(profile / "devices");
  std::ofstream(profile / "devices" / "dev-a.json") << R"({"device":{},"effects":{}})";

  auto manager = make_manager();

  // Collects the keys while holding the index lock; the wrapper that with_lock returns is
  // unwrapped with .value() below.
  const auto keys = manager->device_config_index.with_lock([](const store::DeviceConfigIndex& index) {
    std::vector<std::string> out;
    for (const auto& [key, entry] : index) out.push_back(key);
    return out;
  });
  EXPECT_EQ(keys.value(), std::vector<std::string>{"dev-a"});
}

TEST_F(LightingManagerTest, StartsWithAnEmptyIndexWhenTheDevicesCannotBeRead) {
  // A regular file named "devices" blocks creating that directory, and the constructor reports
  // this through the warning checked below.
  std::ofstream(profile / "devices") << "not a directory";
  // Captures records at Warn and above while in scope, so the one expected record comes from the
  // constructor.
  logging::CaptureSink sink(logging::Level::Warn);

  auto manager = make_manager();

  EXPECT_EQ(manager->device_config_index.with_lock([](const store::DeviceConfigIndex& index) { return index.size(); })
                .value(),
            0u);
  const auto records = sink.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, "failed to preload device configs; starting with an empty in-memory index");
  EXPECT_EQ(records[0].field_text("config_dir"), profile.string());
  // Only the prefix is checked, so any detail appended after it does not matter; value_or("")
  // makes a missing field fail the check instead of throwing.
  EXPECT_TRUE(records[0].field_text("err").value_or("").starts_with("Failed to create devices dir"));
}

}  // namespace
}  // namespace manager
