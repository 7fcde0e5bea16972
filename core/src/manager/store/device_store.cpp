#include "manager/store/device_store.h"

#include <sys/stat.h>

#include <algorithm>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "logging/logging.h"
#include "record/error.h"
#include "util/atomic_file.h"
#include "util/try.h"
#include "util/utf8.h"

namespace store {

namespace fs = std::filesystem;
using ::persisted::PersistedDeviceConfig;

namespace {

constexpr std::string_view LOG_TARGET = "corvane::manager::store";

bool is_file_name_char(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

// The bytes of the character starting at `text[0]`; a byte that starts no well-formed sequence
// counts as a character of its own.
std::size_t utf8_char_length(std::string_view text) {
  const auto lead = static_cast<unsigned char>(text[0]);
  const std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  if (length == 1 || length > text.size() || !util::is_valid_utf8(text.substr(0, length))) return 1;
  return length;
}

std::optional<ModifiedTime> modified_time(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return ModifiedTime(std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
}

bool same_file_name(const fs::path& a, const fs::path& b) { return a.lexically_normal() == b.lexically_normal(); }

std::expected<PersistedDeviceConfig, std::string> parse_device_config(std::string_view text) {
  return record::from_text<PersistedDeviceConfig>(text);
}

// The write rule for one device file; refuses to overwrite a file that cannot be parsed.
Status write_device_file(const fs::path& path, const PersistedDeviceConfig& config) {
  ConfigFileLock lock(path);
  return write_config_file(
      path, DEVICE_CONFIG_TEXTS,
      [&](std::string_view existing) -> Status {
        if (auto parsed = parse_device_config(existing); !parsed) {
          return std::unexpected(fmt::format("Failed to parse existing device config '{}'; refusing to overwrite it: {}",
                                             quoted_path(path), parsed.error()));
        }
        return {};
      },
      [&] { return record::to_text(config); });
}

// An indexed save that may take over the file of the index entries in `absorbed` (superseded
// files that share the target's file name); any other key's file is refused.
Status save_indexed(const fs::path& config_dir, DeviceConfigIndex& index, std::string_view key,
                    const PersistedDeviceConfig& config, const std::vector<std::string>& absorbed) {
  const fs::path path = TRY(device_file_path(config_dir, key));
  for (const auto& [other_key, entry] : index) {
    if (other_key == key || !same_file_name(entry.path, path)) continue;
    if (std::find(absorbed.begin(), absorbed.end(), other_key) != absorbed.end()) continue;
    return std::unexpected(fmt::format("Failed to save device config '{}': it is the file of device key '{}'",
                                       quoted_path(path), other_key));
  }
  TRY(write_device_file(path, config));
  const ModifiedTime modified = modified_time(path).value_or(
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
  index.insert_or_assign(std::string(key), StoredDeviceConfig{std::string(key), path, config, modified});
  return {};
}

bool has_identity_match(const PersistedDeviceConfig& config, const std::vector<std::string>& live_ids) {
  return std::any_of(config.device.identity_aliases.begin(), config.device.identity_aliases.end(),
                     [&](const auto& alias) {
                       return std::find(live_ids.begin(), live_ids.end(), alias.device_id) != live_ids.end();
                     });
}

bool has_path_match(const PersistedDeviceConfig& config, std::string_view live_path_key) {
  const auto& history = config.device.device_path_history;
  if (std::any_of(history.begin(), history.end(),
                  [&](const std::string& path) { return interface::device_path_match_key(path) == live_path_key; })) {
    return true;
  }
  const auto& last_seen = config.device.last_seen_device_path;
  return last_seen && interface::device_path_match_key(*last_seen) == live_path_key;
}

// What a superseded file gives to the merged one: its aliases and its device paths, nothing else.
void merge_superseded(PersistedDeviceConfig& working, const PersistedDeviceConfig& superseded) {
  auto& aliases = working.device.identity_aliases;
  for (const auto& alias : superseded.device.identity_aliases) {
    if (std::find(aliases.begin(), aliases.end(), alias) == aliases.end()) aliases.push_back(alias);
  }
  auto& history = working.device.device_path_history;
  for (const auto& path : superseded.device.device_path_history) {
    const bool known = std::any_of(history.begin(), history.end(),
                                   [&](const std::string& entry) { return interface::device_paths_match(entry, path); });
    if (!known) history.push_back(path);
  }
}

std::uint64_t seconds_since_epoch_now() {
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

// How a superseded file reaches the archive: moved, or copied when the merged file is about to be
// written over it (its key shares the merged key's file name).
enum class ArchiveBy { Move, Copy };

// Puts one superseded file into "devices/archive" as "<secs>-<stem>.json", or with "-<n>" before
// ".json" when that name is taken. The stem is the key's file-name form, so no key can place the
// file outside "archive".
Status archive_device_file(const fs::path& config_dir, const StoredDeviceConfig& superseded, ArchiveBy how) {
  const fs::path archive_dir = TRY(devices_dir_path(config_dir)) / "archive";
  if (auto made = util::create_dir_all(archive_dir); !made) {
    return std::unexpected(fmt::format("Failed to create devices archive dir '{}': {}", quoted_path(archive_dir),
                                       util::os_error_text(made.error())));
  }
  const std::string base = fmt::format("{}-{}", seconds_since_epoch_now(), device_file_stem(superseded.key));
  fs::path target = archive_dir / (base + ".json");
  for (std::uint64_t n = 1; util::metadata_readable(target); ++n) {
    target = archive_dir / fmt::format("{}-{}.json", base, n);
  }
  std::error_code ec;
  if (how == ArchiveBy::Move) {
    fs::rename(superseded.path, target, ec);
  } else {
    fs::copy_file(superseded.path, target, fs::copy_options::none, ec);
  }
  if (ec) {
    return std::unexpected(fmt::format("Failed to archive device config '{}' -> '{}': {}",
                                       quoted_path(superseded.path), quoted_path(target),
                                       util::os_error_text(ec.value())));
  }
  return {};
}

}  // namespace

std::string device_file_stem(std::string_view key) {
  std::string stem;
  stem.reserve(key.size());
  for (std::size_t i = 0; i < key.size();) {
    const auto byte = static_cast<unsigned char>(key[i]);
    if (byte < 0x80) {
      stem += is_file_name_char(byte) ? static_cast<char>(byte) : '_';
      ++i;
    } else {
      stem += '_';
      i += utf8_char_length(key.substr(i));
    }
  }
  return stem;
}

std::expected<fs::path, std::string> device_file_path(const fs::path& config_dir, std::string_view key) {
  if (key.empty()) return std::unexpected(std::string("Device key must not be empty"));
  return TRY(devices_dir_path(config_dir)) / (device_file_stem(key) + ".json");
}

std::expected<std::optional<PersistedDeviceConfig>, std::string> load_device_config(const fs::path& config_dir,
                                                                                     std::string_view key) {
  const fs::path path = TRY(device_file_path(config_dir, key));
  if (!util::metadata_readable(path)) return std::nullopt;
  auto text = read_text_file(path);
  if (!text) return std::unexpected(fmt::format("Failed to read device config '{}': {}", quoted_path(path), text.error()));
  auto config = parse_device_config(*text);
  if (!config) {
    return std::unexpected(fmt::format("Failed to parse device config '{}': {}", quoted_path(path), config.error()));
  }
  config->normalize_matching_metadata(key);
  return std::optional(std::move(*config));
}

Status save_device_config(const fs::path& config_dir, std::string_view key, const PersistedDeviceConfig& config) {
  return write_device_file(TRY(device_file_path(config_dir, key)), config);
}

Status save_device_config_indexed(const fs::path& config_dir, DeviceConfigIndex& index, std::string_view key,
                                  const PersistedDeviceConfig& config) {
  return save_indexed(config_dir, index, key, config, {});
}

std::expected<std::vector<StoredDeviceConfig>, std::string> load_all_device_configs(const fs::path& config_dir) {
  const fs::path dir = TRY(devices_dir_path(config_dir));
  std::error_code ec;
  fs::directory_iterator entries(dir, ec);
  if (ec) {
    return std::unexpected(
        fmt::format("Failed to read devices dir '{}': {}", quoted_path(dir), util::os_error_text(ec.value())));
  }
  std::vector<StoredDeviceConfig> configs;
  for (; entries != fs::directory_iterator(); entries.increment(ec)) {
    if (ec) break;
    const fs::path& path = entries->path();
    std::error_code status_ec;
    if (!fs::is_regular_file(path, status_ec) || path.extension() != ".json") continue;
    std::string key = path.stem().string();
    if (!util::is_valid_utf8(key)) continue;

    auto text = read_text_file(path);
    if (!text) {
      logging::warn(LOG_TARGET, "skipping unreadable device config", {{"path", path}, {"err", text.error()}});
      continue;
    }
    auto config = parse_device_config(*text);
    if (!config) {
      logging::warn(LOG_TARGET, "skipping incompatible device config", {{"path", path}, {"err", config.error()}});
      continue;
    }
    config->normalize_matching_metadata(key);
    // A file whose time cannot be read ranks below every file that has one.
    const ModifiedTime modified = modified_time(path).value_or(ModifiedTime{});
    configs.push_back(StoredDeviceConfig{std::move(key), path, std::move(*config), modified});
  }
  if (ec) {
    // The listing cannot go on past an entry it failed to read.
    logging::warn(LOG_TARGET, "skipping unreadable device config directory entry",
                  {{"err", util::os_error_text(ec.value())}});
  }
  return configs;
}

DeviceConfigIndex index_device_configs(std::vector<StoredDeviceConfig> configs) {
  DeviceConfigIndex index;
  index.reserve(configs.size());
  for (auto& stored : configs) {
    std::string key = stored.key;
    index.insert_or_assign(std::move(key), std::move(stored));
  }
  return index;
}

std::expected<ResolvedDeviceConfig, std::string> resolve_device_config(const fs::path& config_dir,
                                                                       DeviceConfigIndex& index,
                                                                       const LiveDeviceBinding& binding,
                                                                       std::string_view fallback_key,
                                                                       const PersistedDeviceConfig& fallback) {
  std::vector<std::string> live_ids;
  live_ids.reserve(binding.identities.size());
  for (const auto& identity : binding.identities) {
    live_ids.push_back(interface::build_device_identity(identity.manufacturer, identity.model, identity.serial_id));
  }
  const std::string live_path_key = interface::device_path_match_key(binding.device_path);

  std::vector<const StoredDeviceConfig*> identity_candidates;
  std::vector<const StoredDeviceConfig*> path_candidates;
  for (const auto& [key, entry] : index) {
    if (has_identity_match(entry.config, live_ids)) {
      identity_candidates.push_back(&entry);
    } else if (has_path_match(entry.config, live_path_key)) {
      path_candidates.push_back(&entry);
    }
  }
  const auto& candidates = identity_candidates.empty() ? path_candidates : identity_candidates;

  ResolvedDeviceConfig resolved;
  std::vector<StoredDeviceConfig> superseded;
  if (candidates.empty()) {
    resolved.config = fallback;
    resolved.key = fallback_key;
  } else {
    // The newest wins; of equally new ones, the last met.
    const StoredDeviceConfig* primary = candidates.front();
    for (const auto* candidate : candidates) {
      if (candidate->modified >= primary->modified) primary = candidate;
    }
    for (const auto* candidate : candidates) {
      if (candidate != primary) superseded.push_back(*candidate);
    }
    resolved.config = primary->config;
    resolved.key = primary->key;
    resolved.persisted = true;
  }

  auto& working = resolved.config;
  working.merge_identity_aliases(binding.identities);
  working.remember_device_path(binding.device_path);
  if (binding.preferred_controller_id || binding.preference_chosen_by_user) {
    working.device.preferred_controller_id = binding.preferred_controller_id;
  }
  working.device.last_seen_controller_id = binding.controller_id;
  for (const auto& file : superseded) merge_superseded(working, file.config);
  working.normalize_matching_metadata(resolved.key);

  // A superseded file can be the very file the merge is saved to (its key has the same file-name
  // form as the primary's): the save replaces it with the merge, so a copy of it goes to the
  // archive first and the file itself is not moved afterwards.
  const fs::path target = TRY(device_file_path(config_dir, resolved.key));
  std::vector<std::string> absorbed;
  for (const auto& file : superseded) {
    if (!same_file_name(file.path, target)) continue;
    TRY(archive_device_file(config_dir, file, ArchiveBy::Copy));
    absorbed.push_back(file.key);
  }
  // Without a match, a stored file under the fallback key holds a record that did not match this
  // device: a copy of it goes to the archive before the fallback replaces it.
  if (!resolved.persisted) {
    const auto found = index.find(resolved.key);
    if (found != index.end() && same_file_name(found->second.path, target)) {
      TRY(archive_device_file(config_dir, found->second, ArchiveBy::Copy));
    }
  }
  TRY(save_indexed(config_dir, index, resolved.key, working, absorbed));
  for (const auto& key : absorbed) index.erase(key);

  for (const auto& file : superseded) {
    if (same_file_name(file.path, target)) continue;
    TRY(archive_device_file(config_dir, file, ArchiveBy::Move));
    index.erase(file.key);
  }
  return resolved;
}

}  // namespace store
