/*
 * Tests binding a device to its stored file, saving it, and rebinding it to another controller.
 * Binding sets the device's key to its live identity and loads that key's file, or writes a
 * fallback on first sight. It logs a summary and leaves a running render thread alone. Saves merge
 * into what the store's index already holds, so gathered aliases and paths survive. Concurrent
 * saves end with the newest live state on disk. Fixture helpers come from devices_support.h.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "devices_support.h"
#include "manager/store/device_store.h"

namespace devices_test {
namespace {

// The store's key for a device from the fixture's controller(), whose vendor and product are
// "Acme" and "Strip".
std::string id_of(const std::string& serial) { return interface::build_device_identity("Acme", "Strip", serial); }

// Loading yields a result wrapping an optional, and both layers must hold a value. On failure an
// empty config comes back, so callers fail on their own checks rather than crash.
persisted::PersistedDeviceConfig stored_file(const std::filesystem::path& profile, const std::string& key) {
  auto loaded = store::load_device_config(profile, key);
  EXPECT_TRUE(loaded.has_value());
  EXPECT_TRUE(loaded.has_value() && loaded->has_value()) << "no device file for " << key;
  return loaded.value_or(std::nullopt).value_or(persisted::PersistedDeviceConfig{});
}

// The device id starts as "provisional" and binding replaces it with the live identity. Without a
// file the first restore uses the fallback and starts a runner for Rainbow over the one "strip"
// output.
TEST_F(DevicesTest, ABindingWritesTheDeviceFileUnderTheStoresKeyAndLogsTheRestoredState) {
  auto& m = *manager();
  ASSERT_TRUE(manager::add_controller(m, controller("p1", "/dev/x"), CandidateOrigin::Inventory));
  with_device("/dev/x", [](ManagedDevice& d) { d.device_id = "provisional"; });

  logging::CaptureSink sink;
  manager::restore_device_config(m, "/dev/x", events);
  const std::string key = with_device("/dev/x", [](ManagedDevice& d) { return d.device_id; });
  EXPECT_EQ(key, id_of("0001")) << "the store's key: the live identity";
  EXPECT_TRUE(std::filesystem::exists(profile.profile() / "devices" / (key + ".json")));
  EXPECT_EQ(fields(sink, "device lighting state restore completed", "config_source"), (std::vector<std::string>{"fallback"}));
  EXPECT_EQ(fields(sink, "device lighting state restore completed", "selected_effect"), (std::vector<std::string>{"Rainbow"}));
  EXPECT_EQ(fields(sink, "device lighting state restore completed", "runner_active"), (std::vector<std::string>{"true"}));
  EXPECT_EQ(fields(sink, "device lighting state restore completed", "output_count"), (std::vector<std::string>{"1"}));

  // Bound again: the stored file is found, and the running thread is left alone.
  sink.clear();
  // The second binding reads the file written by the first one.
  manager::restore_device_config(m, "/dev/x", events);
  EXPECT_EQ(fields(sink, "device lighting state restore completed", "config_source"), (std::vector<std::string>{"persisted"}));
  EXPECT_TRUE(fields(sink, "device runner started", "port").empty());
  EXPECT_TRUE(fields(sink, "device runner stopped", "port").empty());

  // A port without a device: nothing at all.
  sink.clear();
  // An unknown port produces no log records at all.
  manager::restore_device_config(m, "/dev/none", events);
  EXPECT_TRUE(sink.records().empty());
}

// With no effect in the catalog, nothing is selected, and no runner is active.
TEST_F(DevicesTest, ADeviceWithoutAnyEffectLogsNone) {
  profile.catalog->remove("Rainbow");
  auto& m = *manager();
  ASSERT_TRUE(manager::add_controller(m, controller("p1", "/dev/x"), CandidateOrigin::Inventory));
  logging::CaptureSink sink;
  manager::restore_device_config(m, "/dev/x", events);
  EXPECT_EQ(fields(sink, "device lighting state restore completed", "selected_effect"), (std::vector<std::string>{"none"}));
  EXPECT_EQ(fields(sink, "device lighting state restore completed", "runner_active"), (std::vector<std::string>{"false"}));
}

// The choice of "b.second" is saved, and removing both candidates removes the device. When they
// return in the same order, binding reads the stored choice and activates p2, not the earlier p1.
TEST_F(DevicesTest, TheStoredControllerChoiceBeatsTheEarlierCandidate) {
  auto& m = *manager();
  ASSERT_TRUE(manager::add_controller(m, controller("p1", "/dev/x", "a.first"), CandidateOrigin::Inventory));
  ASSERT_TRUE(manager::add_controller(m, controller("p2", "/dev/x", "b.second"), CandidateOrigin::Inventory));
  ASSERT_TRUE(manager::set_device_controller(m, "/dev/x", "b.second", events));
  ASSERT_TRUE(manager::remove_controller_candidate(m, "p1", events));
  ASSERT_TRUE(manager::remove_controller_candidate(m, "p2", events));
  ASSERT_FALSE(has_device("/dev/x"));

  // The device comes back; its file names the controller of the later candidate.
  ASSERT_TRUE(manager::add_controller(m, controller("p1", "/dev/x", "a.first"), CandidateOrigin::Inventory));
  ASSERT_TRUE(manager::add_controller(m, controller("p2", "/dev/x", "b.second"), CandidateOrigin::Inventory));
  manager::restore_device_config(m, "/dev/x", events);
  EXPECT_EQ(active("/dev/x"), "p2");
  EXPECT_EQ(with_device("/dev/x", [](ManagedDevice& d) { return d.preferred_controller_id; }), "b.second");
}

// p2 calls its output "zone-1" where p1 said "strip". After the switch, one output id is remapped,
// and the nickname saved under "strip" is found under "zone-1", live and on disk.
TEST_F(DevicesTest, SwitchingToAControllerWithOtherOutputIdsKeepsTheStoredOutputSettings) {
  auto& m = *manager();
  ASSERT_TRUE(manager::add_controller(m, controller("p1", "/dev/x", "a.first"), CandidateOrigin::Inventory));
  auto renamed = controller("p2", "/dev/x", "b.second");
  renamed->output_defs = {interface::test_support::fake_output("zone-1", 8)};
  ASSERT_TRUE(manager::add_controller(m, std::move(renamed), CandidateOrigin::Inventory));
  manager::restore_device_config(m, "/dev/x", events);
  with_device("/dev/x", [](ManagedDevice& d) {
    (void)d.config->with_lock([](config::DeviceConfig& c) { c.output_mut("strip")->nickname = "Desk"; });
  });
  manager::save_device_config(m, "/dev/x");

  logging::CaptureSink sink;
  ASSERT_TRUE(manager::set_device_controller(m, "/dev/x", "b.second", events));
  EXPECT_EQ(fields(sink, "remapped persisted output ids after device rebind", "remapped_outputs"),
            (std::vector<std::string>{"1"}));
  const auto nickname = with_device("/dev/x", [](ManagedDevice& d) {
    return d.config->with_lock([](config::DeviceConfig& c) { return c.output_mut("zone-1")->nickname; }).value();
  });
  EXPECT_EQ(nickname, "Desk");
  const auto stored = stored_file(profile.profile(), id_of("0001"));
  ASSERT_TRUE(stored.device.layout.contains("zone-1"));
  EXPECT_EQ(stored.device.layout.at("zone-1").nickname, "Desk");
}

// A save of an unknown port only logs a warning, with "Device not found" as the error.
TEST_F(DevicesTest, SavingAnUnknownPortWritesNothing) {
  logging::CaptureSink sink(logging::Level::Warn);
  manager::save_device_config(*manager(), "/dev/none");
  EXPECT_EQ(fields(sink, "failed to export device config for saving", "err"), (std::vector<std::string>{"Device not found"}));
  EXPECT_FALSE(std::filesystem::exists(profile.profile() / "devices") &&
               !std::filesystem::is_empty(profile.profile() / "devices"));
}

// What earlier merges gathered under the device's key (identities it was seen under, paths it had)
// survives a later save and a later binding, although the live device knows none of it.
TEST_F(DevicesTest, GatheredAliasesAndPathsSurviveLaterWrites) {
  // An alias and an old path are pushed straight into the index entry and saved. The live device
  // never sees them, yet later saves and bindings must keep them while adding "/dev/x" as the last
  // path seen.
  auto& m = *manager();
  ASSERT_TRUE(manager::add_controller(m, controller("p1", "/dev/x"), CandidateOrigin::Inventory));
  manager::restore_device_config(m, "/dev/x", events);
  const std::string key = id_of("0001");

  const persisted::PersistedIdentityAlias old_alias{"Acme-Strip_v1-0001", "Acme", "Strip v1", "0001"};
  ASSERT_TRUE(m.device_config_index.with_lock([&](store::DeviceConfigIndex& index) {
    auto gathered = index.at(key).config;
    gathered.device.identity_aliases.push_back(old_alias);
    gathered.device.device_path_history.push_back("/dev/ttyUSB7");
    return store::save_device_config_indexed(m.config_dir, index, key, gathered);
  }));

  const auto check = [&](const char* after) {
    SCOPED_TRACE(after);
    const auto stored = stored_file(profile.profile(), key);
    const auto& aliases = stored.device.identity_aliases;
    EXPECT_NE(std::find(aliases.begin(), aliases.end(), old_alias), aliases.end());
    const auto& paths = stored.device.device_path_history;
    EXPECT_NE(std::find(paths.begin(), paths.end(), "/dev/ttyUSB7"), paths.end());
    EXPECT_NE(std::find(paths.begin(), paths.end(), "/dev/x"), paths.end());
    EXPECT_EQ(stored.device.last_seen_device_path, "/dev/x");
  };
  manager::save_device_config(m, "/dev/x");
  check("a save");
  manager::restore_device_config(m, "/dev/x", events);
  check("a binding");
}

// Saves racing on real threads: whatever order their writes take, the file ends with the newest
// live state, never an older export written last.
TEST_F(DevicesTest, RacingSavesLeaveTheNewestLiveStateOnDisk) {
  // Four threads run twelve rounds each. Each round writes a unique brightness, 1 to 48 (so it
  // fits a uint8), under the config lock and then saves. After all joins, the stored brightness
  // must equal whatever the live config ended with.
  auto& m = *manager();
  ASSERT_TRUE(manager::add_controller(m, controller("p1", "/dev/x"), CandidateOrigin::Inventory));
  manager::restore_device_config(m, "/dev/x", events);

  constexpr int threads = 4;
  constexpr int rounds = 12;
  std::atomic<int> next{1};
  std::vector<std::thread> savers;
  for (int t = 0; t < threads; ++t) {
    savers.emplace_back([&] {
      for (int r = 0; r < rounds; ++r) {
        const int value = next.fetch_add(1);
        (void)m.devices->with_lock([&](DeviceTable& table) {
          return table.at("/dev/x").config->with_lock(
              [&](config::DeviceConfig& c) { c.brightness = static_cast<std::uint8_t>(value); });
        });
        manager::save_device_config(m, "/dev/x");
      }
    });
  }
  for (auto& saver : savers) saver.join();

  const auto live = with_device("/dev/x", [](ManagedDevice& d) {
    return d.config->with_lock([](config::DeviceConfig& c) { return c.brightness; }).value();
  });
  EXPECT_EQ(stored_file(profile.profile(), id_of("0001")).effects.brightness, live);
}

}  // namespace
}  // namespace devices_test
