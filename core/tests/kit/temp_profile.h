#pragma once

// A lighting manager on a private profile directory, with a kit effect catalogue whose effects the
// test chooses, and a way to put fake controllers into its device table as a scan would.

#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include "kit/fake_controller.h"
#include "kit/fake_effect_catalog.h"
#include "kit/files.h"
#include "manager/device/device_runner.h"
#include "manager/lighting_manager.h"
#include "manager/scope/config.h"

namespace test_support {

// Adds the controller as the first candidate of a new device under its trimmed device path, with
// the next discovery order, as a scan would; gives the device's port.
inline std::string add_fake_device(manager::LightingManager& m,
                                   std::unique_ptr<interface::test_support::FakeController> controller,
                                   manager::CandidateOrigin origin = manager::CandidateOrigin::Inventory) {
  const auto order = m.candidate_sequence.fetch_add(1);
  auto [candidate, outputs] = manager::ControllerCandidate::from_controller(std::move(controller), origin, order).value();
  std::string port = candidate.device_path;
  auto device = manager::ManagedDevice::create(port, std::move(candidate), std::move(outputs), *m.catalog);
  m.devices->with_lock([&](manager::DeviceTable& table) { table.insert_or_assign(port, std::move(device)); }).value();
  return port;
}

class TempProfile {
 public:
  TempProfile() : catalog(std::make_shared<FakeEffectCatalog>()) {}
  ~TempProfile() { release_devices(); }

  TempProfile(const TempProfile&) = delete;
  TempProfile& operator=(const TempProfile&) = delete;

  std::filesystem::path profile() const { return dir.path(); }

  // The manager, made on first use so that a test can write device files and add effects first.
  std::shared_ptr<manager::LightingManager> manager() {
    if (!manager_) manager_ = manager::LightingManager::new_with_paths(profile(), profile() / "shared", catalog);
    return manager_;
  }

  // Adds the controller as a new device (see add_fake_device); gives the device's port.
  std::string add_device(std::unique_ptr<interface::test_support::FakeController> controller,
                         manager::CandidateOrigin origin = manager::CandidateOrigin::Inventory) {
    return add_fake_device(*manager(), std::move(controller), origin);
  }

  // Runs `fn` on the configuration of the device at `port` under the device's lock and gives what
  // `fn` gives. A poisoned lock or an unknown port throws, which fails the test.
  template <class F>
  auto configure(const std::string& port, F&& fn) {
    return manager()
        ->devices->with_lock([&](manager::DeviceTable& table) {
          return table.at(port).config->with_lock([&](config::DeviceConfig& config) { return fn(config); }).value();
        })
        .value();
  }

  // Empties the device table and waits until every render thread it held has ended, so that no
  // thread of one test runs into the next. The destructor does this; a fixture whose other
  // members the threads use calls it first.
  void release_devices() {
    if (!manager_) return;
    (void)manager_->devices->with_lock([](manager::DeviceTable& table) { table.clear(); });
    manager::wait_for_released_runners();
  }

  TempDir dir;
  std::shared_ptr<FakeEffectCatalog> catalog;

 private:
  std::shared_ptr<manager::LightingManager> manager_;
};

}  // namespace test_support
