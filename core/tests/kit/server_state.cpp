/*
 * Makes the lighting manager on first use inside the temporary profile and bundles it, with the
 * other shared parts, into a const server state. Teardown empties the device table and waits on
 * released runners in the destructor body, so every member, the profile among them, is still alive
 * while that happens.
 */
#include "kit/server_state.h"

namespace kit {

ServerStateParts::ServerStateParts() = default;

ServerStateParts::~ServerStateParts() {
  // No manager was ever made, so no device can be running.
  if (!manager_) return;
  (void)manager_->devices->with_lock([](manager::DeviceTable& table) { table.clear(); });
  manager::wait_for_released_runners();
}

std::shared_ptr<manager::LightingManager> ServerStateParts::manager() {
  // Both directories are created before new_with_paths, so the manager always receives existing
  // paths, and files a test wrote there earlier are already in place.
  if (!manager_) {
    std::filesystem::create_directories(config_dir());
    std::filesystem::create_directories(shared_config_dir());
    manager_ = manager::LightingManager::new_with_paths(config_dir(), shared_config_dir());
    manager_->set_hardware_enumerator(enumerator);
  }
  return manager_;
}

std::string ServerStateParts::add_device(std::unique_ptr<interface::test_support::FakeController> controller) {
  return test_support::add_fake_device(*manager(), std::move(controller));
}

server::SharedServerState ServerStateParts::make_state(profile::RuntimeProfile runtime_profile) {
  // plugin_mode is true only for the Simple profile, and no extension manager is given.
  return std::make_shared<const server::ServerState>(server::ServerState{
      .manager = manager(),
      .broadcaster = broadcaster,
      .extension_manager = nullptr,
      .shortcuts = shortcuts,
      .member_auth = member_auth,
      .startup_status = startup_status,
      .plugin_mode = runtime_profile == profile::RuntimeProfile::Simple,
      .runtime_profile = runtime_profile,
      .capture_limits = capture_limits,
  });
}

}  // namespace kit
