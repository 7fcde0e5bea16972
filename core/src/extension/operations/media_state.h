#pragma once

// The binding-neutral part of the media and system-state reads: the topic table with its
// permissions, the topic rows an extension may see, a topic's snapshot and the media session, all
// as JSON values. The bindings phrase the missing-permission error themselves.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace extension_ops {

inline constexpr std::string_view MEDIA_PERMISSION = "media:session";

struct SystemStateTopic {
  std::string_view id;
  std::string_view permission;
};

// "process" with "system:process", then "window_focus" with "system:window-focus".
std::span<const SystemStateTopic> system_state_topics();

// The rows {"id", "permission", "supported": false} of the topics whose permission is held, in
// table order.
nlohmann::json list_system_state_topics(std::span<const std::string> permissions);

struct SystemStateError {
  enum class Kind { UnknownTopic, MissingPermission, NoSnapshot };
  Kind kind;
  std::string topic;
  std::string permission;  // MissingPermission only
  // "unknown system state topic '{}'" or "failed to serialize system state topic '{}'"; the
  // missing-permission text is the binding's.
  std::string text() const;
};

// The topic's snapshot from the process-wide watcher, after the topic and permission checks.
std::expected<nlohmann::json, SystemStateError> get_system_state(std::span<const std::string> permissions,
                                                                 std::string_view topic);

// The current media session with its artwork at most `max_edge` pixels (none: the watcher's
// default); null when there is none.
nlohmann::json media_session(std::optional<std::uint32_t> max_edge);

}  // namespace extension_ops
