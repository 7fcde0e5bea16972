#pragma once

// A server state for tests of the JSON-RPC server and its methods: a temporary profile, a fresh
// broadcaster, a shortcut controller and a scriptable lighting-operations fake.

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "server/state.h"
#include "kit/files.h"

namespace kit {

// Device records and catalogue answers set by the test; linked control kept in memory.
class FakeLightingOperations final : public server::LightingManagerOperations {
 public:
  void set_devices(std::vector<manager::dto::Device> devices) {
    std::lock_guard lock(mutex_);
    devices_ = std::move(devices);
  }
  void describe(std::string effect_id, std::string key, server::EffectParamDescription description) {
    std::lock_guard lock(mutex_);
    params_[{std::move(effect_id), std::move(key)}] = std::move(description);
  }

  std::optional<manager::dto::Device> get_device(std::string_view port) const override {
    std::lock_guard lock(mutex_);
    for (const auto& device : devices_) {
      if (device.port == port) return device;
    }
    return std::nullopt;
  }
  std::vector<manager::dto::Device> get_devices() const override {
    std::lock_guard lock(mutex_);
    return devices_;
  }
  std::optional<server::EffectParamDescription> describe_effect_param(std::string_view effect_id,
                                                                      std::string_view key) const override {
    std::lock_guard lock(mutex_);
    auto it = params_.find({std::string(effect_id), std::string(key)});
    if (it == params_.end()) return std::nullopt;
    return it->second;
  }

  void apply_linked_control_config(const api::dto::CoreConfigDto& config) override {
    std::lock_guard lock(mutex_);
    linked_config_ = config.linked_control_state;
  }
  void set_linked_control(bool enabled) override {
    std::lock_guard lock(mutex_);
    linked_ = enabled;
  }
  bool is_linked_control() const override {
    std::lock_guard lock(mutex_);
    return linked_;
  }
  api::dto::LinkedControlConfigDto linked_control_config() const override {
    std::lock_guard lock(mutex_);
    return linked_config_;
  }
  void set_linked_control_config(api::dto::LinkedControlConfigDto config) {
    std::lock_guard lock(mutex_);
    linked_config_ = std::move(config);
  }

 private:
  mutable std::mutex mutex_;
  std::vector<manager::dto::Device> devices_;
  std::map<std::pair<std::string, std::string>, server::EffectParamDescription> params_;
  bool linked_ = false;
  api::dto::LinkedControlConfigDto linked_config_;
};

// The capture sampling limits in memory; `set_max_pixels` stores the value as given.
class FakeCaptureLimits final : public server::CaptureSamplingLimits {
 public:
  bool locked() const override { return locked_.load(); }
  std::uint32_t max_pixels() const override { return max_pixels_.load(); }
  std::uint8_t fps() const override { return fps_.load(); }
  void set_max_pixels(std::uint32_t value) override { max_pixels_ = value; }
  void set_fps(std::uint8_t value) override { fps_ = value; }
  bool is_known_method(std::string_view name) const override { return name == api::dto::DEFAULT_CAPTURE_METHOD; }

  // Locking fixes the values as the simple profile does.
  void set_locked(bool locked) {
    locked_ = locked;
    if (locked) {
      max_pixels_ = api::dto::DEFAULT_CAPTURE_MAX_PIXELS;
      fps_ = api::dto::DEFAULT_CAPTURE_FPS;
    }
  }

 private:
  std::atomic<bool> locked_ = false;
  std::atomic<std::uint32_t> max_pixels_ = api::dto::DEFAULT_CAPTURE_MAX_PIXELS;
  std::atomic<std::uint8_t> fps_ = api::dto::DEFAULT_CAPTURE_FPS;
};

struct ServerStateParts {
  test_support::TempDir profile;  // holds "config" (profile) and "shared" (app.json)
  std::shared_ptr<server::WsEventBroadcaster> broadcaster = server::WsEventBroadcaster::create();
  std::shared_ptr<FakeLightingOperations> lighting = std::make_shared<FakeLightingOperations>();
  std::shared_ptr<FakeCaptureLimits> capture_limits = std::make_shared<FakeCaptureLimits>();
  std::shared_ptr<shortcut::ShortcutController> shortcuts = std::make_shared<shortcut::ShortcutController>();
  server::SharedStartupStatus startup_status =
      std::make_shared<util::Synchronized<api::dto::CoreStartupStatusInfo>>("Startup status lock");

  std::filesystem::path config_dir() const { return profile.path() / "config"; }
  std::filesystem::path shared_config_dir() const { return profile.path() / "shared"; }

  server::SharedServerState make_state(api::dto::RuntimeProfile runtime_profile = api::dto::RuntimeProfile::Advanced) {
    std::filesystem::create_directories(config_dir());
    std::filesystem::create_directories(shared_config_dir());
    auto manager = manager::LightingManager::new_with_paths(config_dir(), shared_config_dir(), nullptr);
    return std::make_shared<const server::ServerState>(server::ServerState{
        .manager = manager,
        .broadcaster = broadcaster,
        .extension_manager = nullptr,
        .shortcuts = shortcuts,
        .member_auth = nullptr,
        .startup_status = startup_status,
        .plugin_mode = false,
        .runtime_profile = runtime_profile,
        .lighting = lighting,
        .capture_limits = capture_limits,
    });
  }
};

}  // namespace kit
