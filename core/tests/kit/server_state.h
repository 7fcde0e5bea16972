#pragma once

// A server state for tests of the JSON-RPC server and its methods: a temporary profile, a real
// lighting manager over the real effect catalogue (tests add compiled-in effects), a fresh
// broadcaster, a shortcut controller and capture limits in memory. Its parts are made in
// server_state.cpp (library corvane_test_kit_server).

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include "kit/files.h"
#include "kit/scripted_enumerator.h"
#include "kit/temp_profile.h"
#include "manager/device/device_runner.h"
#include "member_auth/service.h"
#include "server/state.h"

namespace kit {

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
  ServerStateParts();
  ServerStateParts(const ServerStateParts&) = delete;
  ServerStateParts& operator=(const ServerStateParts&) = delete;
  // Devices stop their render threads before the profile goes.
  ~ServerStateParts();

  test_support::TempDir profile;  // holds "config" (profile) and "shared" (app.json)
  std::shared_ptr<server::WsEventBroadcaster> broadcaster = server::WsEventBroadcaster::create();
  std::shared_ptr<FakeCaptureLimits> capture_limits = std::make_shared<FakeCaptureLimits>();
  std::shared_ptr<shortcut::ShortcutController> shortcuts = std::make_shared<shortcut::ShortcutController>();
  std::shared_ptr<member_auth::MemberAuthService> member_auth;  // none unless the test sets one
  server::SharedStartupStatus startup_status =
      std::make_shared<util::Synchronized<api::dto::CoreStartupStatusInfo>>("Startup status lock");

  // The buses that scans see; empty unless the test fills them.
  std::shared_ptr<test_support::ScriptedEnumerator> enumerator = std::make_shared<test_support::ScriptedEnumerator>();

  std::filesystem::path config_dir() const { return profile.path() / "config"; }
  std::filesystem::path shared_config_dir() const { return profile.path() / "shared"; }

  // The manager, made on first use so that a test can write device files first.
  std::shared_ptr<manager::LightingManager> manager();

  // Adds a kit controller as a device, as a scan would; gives its port.
  std::string add_device(std::unique_ptr<interface::test_support::FakeController> controller);

  server::SharedServerState make_state(profile::RuntimeProfile runtime_profile = profile::RuntimeProfile::Advanced);

 private:
  std::shared_ptr<manager::LightingManager> manager_;
};

}  // namespace kit
