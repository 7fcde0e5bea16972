/*
 * Helpers that keep a device file's matching metadata, meaning its identity aliases and device
 * path history, in a form that compares stably. merge_identity_aliases and remember_device_path
 * only append, and normalize_matching_metadata later trims, sorts and deduplicates the result.
 * Both vectors live in the device section, and no step touches the effects section.
 */
#include "manager/store/persisted.h"

#include <algorithm>
#include <utility>

namespace persisted {

PersistedIdentityAlias PersistedIdentityAlias::from_identity(const interface::DeviceIdentity& identity) {
  return {
      .device_id = interface::build_device_identity(identity.manufacturer, identity.model, identity.serial_id),
      .manufacturer = identity.manufacturer,
      .model = identity.model,
      .serial_id = identity.serial_id,
  };
}

// Identities repeated within the span are added once, because each appended alias is found by the
// later lookups.
void PersistedDeviceConfig::merge_identity_aliases(std::span<const interface::DeviceIdentity> identities) {
  auto& aliases = device.identity_aliases;
  for (const auto& identity : identities) {
    auto alias = PersistedIdentityAlias::from_identity(identity);
    if (std::find(aliases.begin(), aliases.end(), alias) == aliases.end()) aliases.push_back(std::move(alias));
  }
}

// A path whose physical device is already in the history still becomes the last seen path, in its
// new spelling, while the history keeps the older spelling.
void PersistedDeviceConfig::remember_device_path(std::string_view path) {
  const std::string_view trimmed = interface::trim_white_space(path);
  if (trimmed.empty()) return;
  auto& history = device.device_path_history;
  const bool known = std::any_of(history.begin(), history.end(),
                                 [&](const std::string& entry) { return interface::device_paths_match(entry, trimmed); });
  if (!known) history.emplace_back(trimmed);
  device.last_seen_device_path = std::string(trimmed);
}

// The fallback alias is added before blank ids are dropped, so a blank device_id leaves the alias
// list empty.
void PersistedDeviceConfig::normalize_matching_metadata(std::string_view device_id) {
  auto& aliases = device.identity_aliases;
  if (aliases.empty()) {
    PersistedIdentityAlias fallback;
    fallback.device_id = device_id;
    aliases.push_back(std::move(fallback));
  }
  std::erase_if(aliases, [](const PersistedIdentityAlias& alias) {
    return interface::trim_white_space(alias.device_id).empty();
  });
  // The sort looks only at device_id, but unique compares all four texts, so aliases with the same
  // id and different texts are all kept.
  std::stable_sort(aliases.begin(), aliases.end(),
                   [](const auto& a, const auto& b) { return a.device_id < b.device_id; });
  aliases.erase(std::unique(aliases.begin(), aliases.end()), aliases.end());

  // Each kept path with its match key, so that the key is computed once per path.
  std::vector<std::pair<std::string, std::string>> kept;
  // Only the first path of each match key survives. For example, " /dev/a " followed by "/dev/a"
  // with the same key keeps just "/dev/a".
  for (const auto& entry : device.device_path_history) {
    const std::string_view trimmed = interface::trim_white_space(entry);
    if (trimmed.empty()) continue;
    std::string key = interface::device_path_match_key(trimmed);
    const bool seen = std::any_of(kept.begin(), kept.end(), [&](const auto& k) { return k.first == key; });
    if (!seen) kept.emplace_back(std::move(key), std::string(trimmed));
  }
  // Pairs sort by match key first and by path only between equal keys.
  std::stable_sort(kept.begin(), kept.end());
  device.device_path_history.clear();
  for (auto& [key, path] : kept) device.device_path_history.push_back(std::move(path));

  if (device.last_seen_device_path) {
    const std::string_view trimmed = interface::trim_white_space(*device.last_seen_device_path);
    if (trimmed.empty()) {
      device.last_seen_device_path.reset();
    } else {
      device.last_seen_device_path = std::string(trimmed);
    }
  }
}

}  // namespace persisted
