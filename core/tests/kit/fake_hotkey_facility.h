#pragma once

// A global hotkey facility without a display: a shared "desktop" records which combinations this
// process holds, lets a test mark combinations as held by another program, scripts failures, and
// presses combinations by calling the handler the way a facility thread would.

#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>

#include "shortcut/hotkey_facility.h"

namespace kit {

class FakeHotKeyDesktop {
 public:
  // A factory for shortcut::ShortcutRuntime::create; the created facility acts on this desktop.
  shortcut::HotKeyFacilityFactory factory();

  // The next register/unregister calls fail with these texts, in order.
  void fail_next_register(std::string error) {
    std::lock_guard lock(mutex_);
    register_failures_.push_back(std::move(error));
  }
  void fail_next_unregister(std::string error) {
    std::lock_guard lock(mutex_);
    unregister_failures_.push_back(std::move(error));
  }
  // Another program holds the combination: registering it fails.
  void take(const shortcut::HotKey& key) {
    std::lock_guard lock(mutex_);
    taken_.insert(key.id());
  }
  // The creation of a facility fails with this text.
  void fail_creation(std::string error) {
    std::lock_guard lock(mutex_);
    creation_failure_ = std::move(error);
  }

  std::set<std::uint32_t> held() const {
    std::lock_guard lock(mutex_);
    return held_;
  }

  // Delivers a key event to the facility's handler, as its thread would.
  void press(const shortcut::HotKey& key) { deliver(key.id(), shortcut::HotKeyState::Pressed); }
  void release(const shortcut::HotKey& key) { deliver(key.id(), shortcut::HotKeyState::Released); }

 private:
  class Facility;

  void deliver(std::uint32_t id, shortcut::HotKeyState state) {
    shortcut::HotKeyHandler handler;
    {
      std::lock_guard lock(mutex_);
      if (!held_.contains(id)) return;  // the desktop sends nothing for combinations not held
      handler = handler_;
    }
    if (handler) handler(id, state);
  }

  mutable std::mutex mutex_;
  shortcut::HotKeyHandler handler_;
  std::set<std::uint32_t> held_;
  std::set<std::uint32_t> taken_;
  std::deque<std::string> register_failures_;
  std::deque<std::string> unregister_failures_;
  std::string creation_failure_;
};

class FakeHotKeyDesktop::Facility : public shortcut::HotKeyFacility {
 public:
  explicit Facility(FakeHotKeyDesktop& desktop) : desktop_(desktop) {}
  ~Facility() override {
    std::lock_guard lock(desktop_.mutex_);
    desktop_.handler_ = nullptr;
  }

  std::expected<void, std::string> register_all(std::span<const shortcut::HotKey> keys) override {
    std::lock_guard lock(desktop_.mutex_);
    if (!desktop_.register_failures_.empty()) {
      std::string error = std::move(desktop_.register_failures_.front());
      desktop_.register_failures_.pop_front();
      return std::unexpected(std::move(error));
    }
    // Claims in order, stopping at the first taken one: what came before stays claimed.
    for (const auto& key : keys) {
      if (desktop_.taken_.contains(key.id())) return std::unexpected(key.text() + " is held by another program");
      desktop_.held_.insert(key.id());
    }
    return {};
  }

  std::expected<void, std::string> unregister_all(std::span<const shortcut::HotKey> keys) override {
    std::lock_guard lock(desktop_.mutex_);
    if (!desktop_.unregister_failures_.empty()) {
      std::string error = std::move(desktop_.unregister_failures_.front());
      desktop_.unregister_failures_.pop_front();
      return std::unexpected(std::move(error));
    }
    for (const auto& key : keys) desktop_.held_.erase(key.id());
    return {};
  }

 private:
  FakeHotKeyDesktop& desktop_;
};

inline shortcut::HotKeyFacilityFactory FakeHotKeyDesktop::factory() {
  return [this](shortcut::HotKeyHandler handler)
             -> std::expected<std::unique_ptr<shortcut::HotKeyFacility>, std::string> {
    std::lock_guard lock(mutex_);
    if (!creation_failure_.empty()) return std::unexpected(creation_failure_);
    handler_ = std::move(handler);
    return std::make_unique<Facility>(*this);
  };
}

}  // namespace kit
