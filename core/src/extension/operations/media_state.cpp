/*
 * Answers extension queries about system state topics and the media session. For a listing, a
 * fixed table of topics, each with the permission it needs, is filtered by the extension's
 * permissions. For a read, a topic is looked up by id, its permission is checked, and its snapshot
 * is read from the system state watcher. Errors carry a kind, the topic and the permission, and
 * become text only when asked.
 */
#include "extension/operations/media_state.h"

#include <array>

#include <fmt/format.h>

#include "catalog/broadcast.h"
#include "record/record.h"
#include "resource/desktop/media_watcher.h"
#include "resource/desktop/system_state_watcher.h"

namespace extension_ops {

namespace {

// Each row pairs a topic id with the permission an extension must hold to list or read it.
constexpr std::array<SystemStateTopic, 2> TOPICS = {{
    {"process", "system:process"},
    {"window_focus", "system:window-focus"},
}};

}  // namespace

std::span<const SystemStateTopic> system_state_topics() { return TOPICS; }

nlohmann::json list_system_state_topics(std::span<const std::string> permissions) {
  nlohmann::json rows = nlohmann::json::array();
  for (const auto& topic : TOPICS) {
    if (!plugin::extension::extension_has_permission(permissions, topic.permission)) continue;
    // Every listed topic is reported with "supported" false, whatever the watcher holds.
    rows.push_back({{"id", topic.id}, {"permission", topic.permission}, {"supported", false}});
  }
  return rows;
}

std::string SystemStateError::text() const {
  switch (kind) {
    case Kind::UnknownTopic:
      return fmt::format("unknown system state topic '{}'", topic);
    case Kind::MissingPermission:
      return fmt::format("missing permission '{}'", permission);
    case Kind::NoSnapshot:
      break;
  }
  // NoSnapshot breaks out of the switch and reaches this text.
  return fmt::format("failed to serialize system state topic '{}'", topic);
}

std::expected<nlohmann::json, SystemStateError> get_system_state(std::span<const std::string> permissions,
                                                                 std::string_view topic) {
  const SystemStateTopic* found = nullptr;
  for (const auto& row : TOPICS) {
    // There is no break, so a later matching row would replace an earlier one.
    if (row.id == topic) found = &row;
  }
  if (found == nullptr) {
    return std::unexpected(SystemStateError{SystemStateError::Kind::UnknownTopic, std::string(topic), {}});
  }
  if (!plugin::extension::extension_has_permission(permissions, found->permission)) {
    return std::unexpected(
        SystemStateError{SystemStateError::Kind::MissingPermission, std::string(topic), std::string(found->permission)});
  }
  auto snapshot = system_state::SystemStateWatcher::instance().current_topic_snapshot_json(topic);
  if (!snapshot) return std::unexpected(SystemStateError{SystemStateError::Kind::NoSnapshot, std::string(topic), {}});
  return std::move(*snapshot);
}

nlohmann::json media_session(std::optional<std::uint32_t> max_edge) {
  auto session = media::MediaWatcher::instance().current_session_snapshot_with_artwork(max_edge);
  // With no current session the result is JSON null.
  if (!session) return nullptr;
  return record::to_value(*session);
}

}  // namespace extension_ops
