#pragma once

// The registered global shortcuts. Lives on the tray thread, which alone registers and releases
// combinations; the facility's own thread only reads the routes table to find a pressed
// combination's action.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "api/dto/core_config.h"
#include "shortcut/accelerator.h"
#include "shortcut/hotkey_facility.h"
#include "util/synchronized.h"

namespace shortcut {

using api::dto::ShortcutAction;

// Hotkey id to action; rewritten by the runtime, read by the hotkey callback.
using RoutesTable = util::Synchronized<std::unordered_map<std::uint32_t, ShortcutAction>>;

std::shared_ptr<RoutesTable> make_routes_table();

// "turn_all_lights_on", ...: the action's name in messages and logs.
std::string_view action_name(ShortcutAction action);

// The hotkey callback's decision: the action to run for a press of a routed combination; nothing
// for releases, unknown ids and an unusable table.
std::optional<ShortcutAction> route_hotkey_event(RoutesTable& routes, std::uint32_t id, HotKeyState state);

class ShortcutRuntime {
 public:
  // Creates the facility with `handler`; "Failed to initialize global hotkey manager: {}".
  static std::expected<std::unique_ptr<ShortcutRuntime>, std::string> create(std::shared_ptr<RoutesTable> routes,
                                                                             const HotKeyFacilityFactory& factory,
                                                                             HotKeyHandler handler);

  // Releases every registered combination.
  ~ShortcutRuntime();
  ShortcutRuntime(const ShortcutRuntime&) = delete;
  ShortcutRuntime& operator=(const ShortcutRuntime&) = delete;

  // Makes the effective form of `config` the registered set. On a failed registration the
  // previous set is registered again as far as possible.
  std::expected<void, std::string> apply_config(const api::dto::ShortcutConfigDto& config);

  // Replaces the whole routes table.
  void set_routes(std::span<const std::pair<std::uint32_t, ShortcutAction>> pairs);

  // The combinations registered now, each with its action.
  const std::vector<std::pair<HotKey, ShortcutAction>>& registered() const { return registered_; }

 private:
  ShortcutRuntime(std::shared_ptr<RoutesTable> routes, std::unique_ptr<HotKeyFacility> facility);

  std::shared_ptr<RoutesTable> routes_;
  std::unique_ptr<HotKeyFacility> facility_;
  std::vector<std::pair<HotKey, ShortcutAction>> registered_;
};

}  // namespace shortcut
