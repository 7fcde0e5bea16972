#pragma once

// The device files of a profile: one JSON file per device in "devices", named by its device key,
// with superseded files moved into "devices/archive". Besides reading and writing single files this
// keeps the in-memory index of all of them and decides which stored file belongs to a device that
// has just been connected: matched by identity alias first, by device path otherwise, the newest
// match wins, the others are merged into it and archived.
//
// Writes go through the write rule of store.h (read-back check, temporary sibling, fsync, rename,
// per-file lock). Nothing here takes a lock of its own on the index: the caller (the lighting
// manager) holds the index's lock for every call that receives it.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "interface/identity.h"
#include "manager/store/persisted.h"
#include "manager/store/store.h"

namespace store {

// A file's modification time, to the nanosecond, since 1970-01-01 UTC.
using ModifiedTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// One stored device file, as the index holds it.
struct StoredDeviceConfig {
  std::string key;             // the file stem for a preloaded file, else the key it was saved under
  std::filesystem::path path;  // the file itself
  ::persisted::PersistedDeviceConfig config;  // matching metadata already normalised with `key`
  ModifiedTime modified;                      // ranks matching files: the newest is kept
};

// Device key to its stored file; iteration order is unspecified.
using DeviceConfigIndex = std::unordered_map<std::string, StoredDeviceConfig>;

// What is known about the connected device that is to be matched.
struct LiveDeviceBinding {
  std::vector<interface::DeviceIdentity> identities;  // distinct, of every controller of the device
  std::string device_path;
  std::string controller_id;
  std::optional<std::string> preferred_controller_id;
  // The preference was just chosen by the user: an absent one then clears the stored preference
  // (back to automatic choice) instead of letting the stored one fill in.
  bool preference_chosen_by_user = false;
};

struct ResolvedDeviceConfig {
  ::persisted::PersistedDeviceConfig config;  // as saved
  std::string key;                            // the key it was saved under
  bool persisted = false;                     // a stored file matched; false: the fallback was used
};

// The file-name form of a device key: every character that is not an ASCII letter, digit or "-"
// becomes one "_" (one per character, however many bytes it takes). Device ids pass unchanged.
std::string device_file_stem(std::string_view key);

// "devices/<file-name form>.json", after creating "devices". An empty key is refused: its file
// ".json" would never be found again by the preload.
std::expected<std::filesystem::path, std::string> device_file_path(const std::filesystem::path& config_dir,
                                                                   std::string_view key);

// The stored file of the key, normalised with it; none when there is no file.
std::expected<std::optional<::persisted::PersistedDeviceConfig>, std::string> load_device_config(
    const std::filesystem::path& config_dir, std::string_view key);

// Replaces the key's file with the record; an existing file that cannot be parsed is never
// overwritten.
Status save_device_config(const std::filesystem::path& config_dir, std::string_view key,
                          const ::persisted::PersistedDeviceConfig& config);

// save_device_config, then the index holds the record under the key with the new file's time.
// Refuses, writing nothing, when the key's file belongs to the index entry of another key (two keys
// can share one file-name form, "x.y" and "x_y").
Status save_device_config_indexed(const std::filesystem::path& config_dir, DeviceConfigIndex& index,
                                  std::string_view key, const ::persisted::PersistedDeviceConfig& config);

// Every readable device file of "devices", in directory order. Temporary files, other extensions,
// directories and files that cannot be read or parsed are left out (the last two with a warning).
std::expected<std::vector<StoredDeviceConfig>, std::string> load_all_device_configs(
    const std::filesystem::path& config_dir);

// The index of a preload: by key, a later entry replacing an earlier one.
DeviceConfigIndex index_device_configs(std::vector<StoredDeviceConfig> configs);

// Finds the stored files of the connected device (identity matches beat path matches), merges them
// into the newest, updates it with the live facts, saves it under its key and archives the others.
// Without a match the fallback is saved under the fallback key. The disk changes in this order and
// stops at the first failure: the merged file, then one archived file after the other.
std::expected<ResolvedDeviceConfig, std::string> resolve_device_config(
    const std::filesystem::path& config_dir, DeviceConfigIndex& index, const LiveDeviceBinding& binding,
    std::string_view fallback_key, const ::persisted::PersistedDeviceConfig& fallback);

}  // namespace store
