/*
 * Holds the fixed table of host events forwarded to extensions, with lookups by exact name and a
 * permission check. Each row gives the event name, an optional callback, an optional required
 * permission and an optional topic.
 */
#include "catalog/broadcast.h"

#include <algorithm>
#include <array>

namespace plugin::extension {
namespace {

using E = ExtensionBroadcastEvent;
// Lookups scan the rows in this order and return the first exact match, so a duplicate name would
// shadow the later row.
constexpr std::array<E, 7> TABLE = {
    E{"devices-changed", "on_devices_changed", std::nullopt, std::nullopt},
    E{"led-locks-changed", "on_led_locks_changed", std::nullopt, std::nullopt},
    E{"system.process.changed", std::nullopt, "system:process", "process"},
    E{"system.focus.changed", std::nullopt, "system:window-focus", "window_focus"},
    E{"system.media.changed", "on_system_media_changed", "media:session", std::nullopt},
    E{"system.media.playback_changed", "on_system_media_playback_changed", "media:session", std::nullopt},
    E{"system.media.timeline_changed", "on_system_media_timeline_changed", "media:session", std::nullopt},
};

}  // namespace

std::span<const ExtensionBroadcastEvent> extension_broadcast_events() { return TABLE; }

std::optional<ExtensionBroadcastEvent> extension_broadcast_event(std::string_view event) {
  for (const auto& row : TABLE) {
    if (row.event == event) return row;
  }
  return std::nullopt;
}

bool is_extension_broadcast_event(std::string_view event) { return extension_broadcast_event(event).has_value(); }

bool extension_has_permission(std::span<const std::string> permissions, std::optional<std::string_view> required) {
  if (!required) return true;
  // An empty permission list fails any requirement; matching is by whole string, with no prefix or
  // case folding.
  return std::any_of(permissions.begin(), permissions.end(), [&](const std::string& p) { return p == *required; });
}

}  // namespace plugin::extension
