#pragma once

// The host events extensions receive, and the permission test that gates them.

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace plugin::extension {

struct ExtensionBroadcastEvent {
  std::string_view event;
  std::optional<std::string_view> callback;    // the Lua function called with the data
  std::optional<std::string_view> permission;  // needed to receive the event
  std::optional<std::string_view> topic;       // "on_system_state_changed" topic
};

// The whole table, in order.
std::span<const ExtensionBroadcastEvent> extension_broadcast_events();
// The row with exactly this name.
std::optional<ExtensionBroadcastEvent> extension_broadcast_event(std::string_view event);
bool is_extension_broadcast_event(std::string_view event);

// No required permission: true. Otherwise an exact, byte-for-byte member of the list.
bool extension_has_permission(std::span<const std::string> permissions, std::optional<std::string_view> required);

}  // namespace plugin::extension
