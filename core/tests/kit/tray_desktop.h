#pragma once

// The desktop a tray needs, for tests: a private X server, a private session bus and a stand-in tray
// host on that bus; and the wait for a tray item's menu the way a tray host reads it. Tests skip
// when Xvfb or dbus-daemon is missing.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kit/session_bus.h"
#include "kit/status_notifier_watcher.h"
#include "kit/xvfb.h"

namespace kit {

class TrayDesktop {
 public:
  // A tray item's menu as the host read it: the item's bus name, the menu's object path, and its
  // entries (id, label) in menu order.
  struct Menu {
    std::string bus_name;
    std::string path;
    std::vector<std::pair<std::int32_t, std::string>> entries;
  };

  TrayDesktop() {
    if (!bus_.address().empty()) host_.emplace(bus_.address());
  }

  TrayDesktop(const TrayDesktop&) = delete;
  TrayDesktop& operator=(const TrayDesktop&) = delete;

  // What is missing on this machine for a tray (the test skips with it); empty when nothing is.
  std::string missing() const {
    if (xvfb_.display().empty()) return xvfb_.error();
    if (bus_.address().empty()) return bus_.error();
    return "";
  }

  const std::string& display() const { return xvfb_.display(); }
  const std::string& bus_address() const { return bus_.address(); }

  // The stand-in tray host; there whenever the bus runs (missing() is empty).
  FakeStatusNotifierWatcher& host() { return *host_; }

  // Waits up to 20 s for a tray item to register, then up to 10 s for its menu to hold at least
  // `entries` entries; what went wrong otherwise.
  std::expected<Menu, std::string> wait_for_menu(std::size_t entries) {
    using namespace std::chrono_literals;
    FakeStatusNotifierWatcher& host = *host_;
    if (!host.pump_until([&] { return !host.items().empty(); }, 20s)) {
      return std::unexpected("no tray item registered");
    }
    const auto item = host.items().front();
    const auto path = host.menu_path(item);
    if (!path) return std::unexpected("the tray item names no menu");
    Menu menu{item.bus_name, *path, {}};
    // The item may register before its menu is exported; a tray host reads the layout again then.
    const bool complete = host.pump_until(
        [&] {
          menu.entries = host.menu_items(menu.bus_name, menu.path);
          return menu.entries.size() >= entries;
        },
        10s);
    if (!complete) return std::unexpected("the menu has " + std::to_string(menu.entries.size()) + " entries");
    return menu;
  }

  // Clicks the menu entry at `index` as a tray host does; true once the item took the click.
  bool click(const Menu& menu, std::size_t index) {
    return host_->click(menu.bus_name, menu.path, menu.entries.at(index).first);
  }

 private:
  Xvfb xvfb_{"640x480x24"};
  SessionBus bus_;
  std::optional<FakeStatusNotifierWatcher> host_;
};

}  // namespace kit
