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
  LightingManagerTest() { catalog->add("Rainbow"); }

  std::shared_ptr<LightingManager> make_manager() {
    return LightingManager::new_with_paths(profile, profile / "shared", catalog);
  }

  test_support::TempDir dir;
  fs::path profile = dir.path();
  std::shared_ptr<test_support::FakeEffectCatalog> catalog = std::make_shared<test_support::FakeEffectCatalog>();
};

TEST_F(LightingManagerTest, ExportsTheDeviceAtAPortOrReportsItMissing) {
  auto manager = make_manager();
  EXPECT_EQ(manager->export_persisted_device_config("/dev/ttyACM0").error(), "Device not found");

  auto fake = std::make_unique<interface::test_support::FakeController>();
  fake->output_defs = {test_support::output_def("main", 10)};
  auto [candidate, outputs] =
      ControllerCandidate::from_controller(std::move(fake), CandidateOrigin::Inventory, 0).value();
  auto device = ManagedDevice::create("/dev/ttyFAKE0", std::move(candidate), std::move(outputs), *catalog);
  const auto expected = persisted::export_persisted_device_config_inner(*catalog, device).value();
  const std::string device_id = device.device_id;
  ASSERT_TRUE(manager->devices->with_lock([&](DeviceTable& table) { table.emplace(device.port, std::move(device)); }));

  const auto exported = manager->export_persisted_device_config("/dev/ttyFAKE0").value();
  EXPECT_EQ(exported.first, device_id);
  EXPECT_EQ(exported.second, expected);
  EXPECT_EQ(manager->export_persisted_device_config("/dev/ttyFAKE1").error(), "Device not found");
}

TEST_F(LightingManagerTest, PreloadsTheDeviceFilesOfTheProfile) {
  fs::create_directories(profile / "devices");
  std::ofstream(profile / "devices" / "dev-a.json") << R"({"device":{},"effects":{}})";

  auto manager = make_manager();

  const auto keys = manager->device_config_index.with_lock([](const store::DeviceConfigIndex& index) {
    std::vector<std::string> out;
    for (const auto& [key, entry] : index) out.push_back(key);
    return out;
  });
  EXPECT_EQ(keys.value(), std::vector<std::string>{"dev-a"});
}

TEST_F(LightingManagerTest, StartsWithAnEmptyIndexWhenTheDevicesCannotBeRead) {
  std::ofstream(profile / "devices") << "not a directory";
  logging::CaptureSink sink(logging::Level::Warn);

  auto manager = make_manager();

  EXPECT_EQ(manager->device_config_index.with_lock([](const store::DeviceConfigIndex& index) { return index.size(); })
                .value(),
            0u);
  const auto records = sink.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, "failed to preload device configs; starting with an empty in-memory index");
  EXPECT_EQ(records[0].field_text("config_dir"), profile.string());
  EXPECT_TRUE(records[0].field_text("err").value_or("").starts_with("Failed to create devices dir"));
}

}  // namespace
}  // namespace manager
