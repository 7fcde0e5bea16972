#pragma once

// The configuration files of a profile directory: "core.json" (core settings), "plugins.json"
// (enabled state of every plug-in) and the "devices" directory.
//
// Every writer follows one rule (write_config_file): read the existing file back and refuse to
// overwrite it when it cannot be read or parsed, write the new text to "<stem>.json.tmp", sync it,
// rename it over the target. Writers of one file are serialised by a process-wide lock on the file
// (ConfigFileLock), taken from the read-back to the rename; read-modify-write callers hold it across
// the whole change (update_core_config, save_plugins_state_with), so their `change` must not save
// the same file again (the lock is not recursive). Loads take no lock: the rename makes a reader
// see the old file or the new one. The lock is per process; two processes writing one profile are
// not serialised.
//
// Operations keep no state between calls and never log; failures are error texts that name the
// file in its quoted form.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "api/dto/core_config.h"
#include "record/record.h"
#include "util/quoted_path.h"
#include "record/text_file.h"
#include "util/atomic_file.h"

namespace store {

using Status = std::expected<void, std::string>;

// The highest "schemaVersion" of "core.json" this service reads or writes.
inline constexpr std::uint32_t SUPPORTED_CORE_SCHEMA_VERSION = 3;

// Plug-in id to enabled, sorted by id.
using PluginEnabledMap = std::map<std::string, bool>;

// The content of "plugins.json". Members this program does not know are kept and written back.
struct PluginsStateDto {
  PluginEnabledMap controller_plugins;
  PluginEnabledMap extension_plugins;
  PluginEnabledMap effect_plugins;
  nlohmann::json extra = nlohmann::json::object();  // every other top-level member, sorted by key
  bool operator==(const PluginsStateDto&) const = default;
};

// Takes one of the three maps out of the state.
using PluginsStateField = PluginEnabledMap PluginsStateDto::*;

// ---- paths (each creates the directory it needs) -----------------------------------------------

std::expected<std::filesystem::path, std::string> core_config_file_path(const std::filesystem::path& config_dir);
std::expected<std::filesystem::path, std::string> plugins_state_file_path(const std::filesystem::path& config_dir);
std::expected<std::filesystem::path, std::string> devices_dir_path(const std::filesystem::path& config_dir);

// ---- core settings -------------------------------------------------------------------------------

// The stored settings; the platform defaults when there is no "core.json" (nothing is written).
std::expected<api::dto::CoreConfigDto, std::string> load_core_config(const std::filesystem::path& config_dir);

// Reads the text of "core.json" and refuses a newer schema version; `path` only names the file in
// messages.
std::expected<api::dto::CoreConfigDto, std::string> parse_supported_core_config(std::string_view text,
                                                                              const std::filesystem::path& path);

Status save_core_config(const std::filesystem::path& config_dir, const api::dto::CoreConfigDto& config);

// Loads the settings (the defaults when there are none), applies `change` and saves them, holding
// the file's lock throughout so that a concurrent change is never lost.
Status update_core_config(const std::filesystem::path& config_dir,
                          const std::function<void(api::dto::CoreConfigDto&)>& change);

// ---- plug-in states --------------------------------------------------------------------------------

// One map of "plugins.json"; empty when the file does not exist.
std::expected<PluginEnabledMap, std::string> load_plugin_enabled_field(const std::filesystem::path& config_dir,
                                                                       PluginsStateField field);
std::expected<PluginEnabledMap, std::string> load_controller_plugin_enabled_map(const std::filesystem::path& config_dir);
std::expected<PluginEnabledMap, std::string> load_extension_plugin_enabled_map(const std::filesystem::path& config_dir);
std::expected<PluginEnabledMap, std::string> load_effect_plugin_enabled_map(const std::filesystem::path& config_dir);

// Applies `change` to the stored state (empty when there is no file) and saves it; members that
// `change` does not touch, unknown ones included, stay as the file had them.
Status save_plugins_state_with(const std::filesystem::path& config_dir,
                               const std::function<void(PluginsStateDto&)>& change);
// Replace the file's map of one kind.
Status save_controller_plugin_enabled_map(const std::filesystem::path& config_dir, const PluginEnabledMap& map);
Status save_extension_plugin_enabled_map(const std::filesystem::path& config_dir, const PluginEnabledMap& map);
Status save_effect_plugin_enabled_map(const std::filesystem::path& config_dir, const PluginEnabledMap& map);

// ---- the write rule, shared by every kind of configuration file -----------------------------------

// What the messages of one file kind say at each step of the write rule. Each text has the
// placeholders its step fills: the quoted path, then the OS or serialiser error ("move" has the
// temporary path, the target path, then the error; "serialize" only the error).
struct FileKindTexts {
  std::string_view read_existing;
  std::string_view serialize;
  std::string_view create;
  std::string_view write;
  std::string_view move;
};

inline constexpr FileKindTexts CORE_CONFIG_TEXTS{
    .read_existing = "Failed to read existing core config '{}': {}",
    .serialize = "Failed to serialize core config: {}",
    .create = "Failed to create core config '{}': {}",
    .write = "Failed to write core config '{}': {}",
    .move = "Failed to move core config '{}' -> '{}': {}",
};
inline constexpr FileKindTexts PLUGINS_STATE_TEXTS{
    .read_existing = "Failed to read plugins state '{}': {}",
    .serialize = "Failed to serialize plugins state: {}",
    .create = "Failed to create plugins state '{}': {}",
    .write = "Failed to write plugins state '{}': {}",
    .move = "Failed to move plugins state '{}' -> '{}': {}",
};
inline constexpr FileKindTexts DEVICE_CONFIG_TEXTS{
    .read_existing = "Failed to read existing device config '{}': {}",
    .serialize = "Failed to serialize device config: {}",
    .create = "Failed to create device config '{}': {}",
    .write = "Failed to write device config '{}': {}",
    .move = "Failed to move device config '{}' -> '{}': {}",
};

// Serialises the writers of one configuration file within the process; hold it from before the
// existing file is read back until write_config_file returns.
using ConfigFileLock = util::PathLock;

// Writes `target` (whose directory exists) by the write rule. When the target exists, its text is
// read (a failure gives the kind's read text) and handed to `check_existing`, whose error (the
// kind's refusal text) stops the write. Then `serialize` builds the new text (its error is wrapped
// in the kind's serialise text), which goes to the temporary sibling "<stem>.json.tmp", is synced
// and renamed over the target. The caller holds the target's ConfigFileLock.
Status write_config_file(const std::filesystem::path& target, const FileKindTexts& texts,
                         const std::function<Status(std::string_view existing_text)>& check_existing,
                         const std::function<std::expected<std::string, std::string>()>& serialize);

// The temporary sibling of a configuration file: its extension replaced by "json.tmp".
std::filesystem::path temp_path_for(const std::filesystem::path& target);

using record::read_text_file;

using util::quoted_path;

}  // namespace store

// "plugins.json": an object (no positional form); the three maps hold booleans, and a plug-in id
// given twice keeps its later value; any other member is kept, and given twice keeps its later value.
template <>
struct record::Codec<store::PluginsStateDto> {
  static std::string expecting() { return "struct PluginsStateDto"; }
  static Status read(NodeRef node, store::PluginsStateDto& out);
  static nlohmann::ordered_json write(const store::PluginsStateDto& value);
};
