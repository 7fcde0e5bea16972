#pragma once

// The tray's desktop side without a GUI toolkit: icon creation can be made to fail, and the
// shortcut runtime runs on a FakeHotKeyDesktop (or fails to start).

#include <memory>
#include <string>

#include "kit/fake_hotkey_facility.h"
#include "tray/event_handler.h"

namespace kit {

class FakeTrayPlatform : public tray::TrayPlatform {
 public:
  std::expected<void, std::string> create_tray_icon() override {
    if (!icon_error.empty()) return std::unexpected(icon_error);
    icon_shown = true;
    return {};
  }
  void drop_tray_icon() override { icon_shown = false; }
  std::expected<std::unique_ptr<shortcut::ShortcutRuntime>, std::string> create_shortcut_runtime() override {
    return shortcut::ShortcutRuntime::create(routes, desktop.factory(), handler);
  }

  std::string icon_error;  // set: creating the icon fails with it
  bool icon_shown = false;
  FakeHotKeyDesktop desktop;
  std::shared_ptr<shortcut::RoutesTable> routes = shortcut::make_routes_table();
  shortcut::HotKeyHandler handler;
};

}  // namespace kit
