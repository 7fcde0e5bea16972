/*
 * Loads and saves the profile's "core.json" and "plugins.json" and holds write_config_file, the
 * shared write rule that device files also use. Every save takes the file's ConfigFileLock, then
 * runs write_config_file. That reads any existing file and lets a check refuse to overwrite it,
 * then serializes and replaces the target through a temporary sibling, giving each failing step
 * its own message text. Plug-in saves are read-modify-write: the check callback stores the parsed
 * existing state and the serialize callback applies the change to it. The PluginsStateDto codec
 * keeps unknown top-level members so that a save writes them back.
 */
#include "manager/store/store.h"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "manager/store/persisted.h"
#include "record/error.h"
#include "util/try.h"
#include "util/utf8.h"

namespace store {

namespace fs = std::filesystem;
using api::dto::CoreConfigDto;

namespace {

// failure_text is a runtime format string with two placeholders, the quoted directory and then the
// OS error text.
std::expected<void, std::string> ensure_dir(const fs::path& dir, std::string_view failure_text) {
  if (auto made = util::create_dir_all(dir); !made) {
    return std::unexpected(fmt::format(fmt::runtime(failure_text), quoted_path(dir), util::os_error_text(made.error())));
  }
  return {};
}

std::string unsupported_version_text(const fs::path& path, std::uint32_t version) {
  return fmt::format("Core config '{}' uses unsupported schema version {}; this Core supports up to {}",
                     quoted_path(path), version, SUPPORTED_CORE_SCHEMA_VERSION);
}

// A file whose metadata cannot be read counts as absent and yields the platform defaults instead
// of an error.
std::expected<CoreConfigDto, std::string> load_core_config_at(const fs::path& path) {
  if (!util::metadata_readable(path)) return CoreConfigDto::default_for_platform();
  auto text = read_text_file(path);
  if (!text) return std::unexpected(fmt::format("Failed to read core config '{}': {}", quoted_path(path), text.error()));
  return parse_supported_core_config(*text, path);
}

// Steps 3 to 9 of the write rule for "core.json"; the caller holds the file's lock and has checked
// the record's own version.
Status write_core_config_at(const fs::path& path, const CoreConfigDto& config) {
  // The check keeps an existing "core.json" that does not parse, or that has a schema version
  // above the supported one, from being replaced.
  return write_config_file(
      path, CORE_CONFIG_TEXTS,
      [&](std::string_view existing) -> Status {
        if (auto parsed = parse_supported_core_config(existing, path); !parsed) {
          return std::unexpected(parsed.error() + "; refusing to overwrite the existing core config");
        }
        return {};
      },
      [&] { return record::to_text(config); });
}

std::expected<PluginsStateDto, std::string> parse_plugins_state(std::string_view text) {
  return record::from_text<PluginsStateDto>(text);
}

// The member pointer picks one of the three maps. The other two maps and the unknown members come
// from the existing file, because save_plugins_state_with parses it first.
Status save_plugin_map(const fs::path& config_dir, PluginsStateField field, const PluginEnabledMap& map) {
  return save_plugins_state_with(config_dir, [&](PluginsStateDto& state) { state.*field = map; });
}

}  // namespace

// ---- paths -------------------------------------------------------------------------------------------

std::expected<fs::path, std::string> core_config_file_path(const fs::path& config_dir) {
  TRY(ensure_dir(config_dir, "Failed to create config dir '{}': {}"));
  return config_dir / "core.json";
}

std::expected<fs::path, std::string> plugins_state_file_path(const fs::path& config_dir) {
  TRY(ensure_dir(config_dir, "Failed to create app config dir '{}': {}"));
  return config_dir / "plugins.json";
}

std::expected<fs::path, std::string> devices_dir_path(const fs::path& config_dir) {
  fs::path dir = config_dir / "devices";
  TRY(ensure_dir(dir, "Failed to create devices dir '{}': {}"));
  return dir;
}

// ---- core settings -------------------------------------------------------------------------------

std::expected<CoreConfigDto, std::string> load_core_config(const fs::path& config_dir) {
  return load_core_config_at(TRY(core_config_file_path(config_dir)));
}

std::expected<CoreConfigDto, std::string> parse_supported_core_config(std::string_view text, const fs::path& path) {
  auto config = record::from_text<CoreConfigDto>(text);
  if (!config) {
    return std::unexpected(fmt::format("Failed to parse core config '{}': {}", quoted_path(path), config.error()));
  }
  if (config->schema_version > SUPPORTED_CORE_SCHEMA_VERSION) {
    return std::unexpected(unsupported_version_text(path, config->schema_version));
  }
  return config;
}

// The version is checked before the lock is taken, so a refused record locks nothing and writes
// nothing.
Status save_core_config(const fs::path& config_dir, const CoreConfigDto& config) {
  const fs::path path = TRY(core_config_file_path(config_dir));
  if (config.schema_version > SUPPORTED_CORE_SCHEMA_VERSION) {
    return std::unexpected(unsupported_version_text(path, config.schema_version));
  }
  ConfigFileLock lock(path);
  return write_core_config_at(path, config);
}

// The lock is taken before the load, so no other holder of this lock can write between the read
// and the write. The version is checked after change, since change may raise it.
Status update_core_config(const fs::path& config_dir, const std::function<void(CoreConfigDto&)>& change) {
  const fs::path path = TRY(core_config_file_path(config_dir));
  ConfigFileLock lock(path);
  CoreConfigDto config = TRY(load_core_config_at(path));
  change(config);
  if (config.schema_version > SUPPORTED_CORE_SCHEMA_VERSION) {
    return std::unexpected(unsupported_version_text(path, config.schema_version));
  }
  return write_core_config_at(path, config);
}

// ---- plug-in states --------------------------------------------------------------------------------

std::expected<PluginEnabledMap, std::string> load_plugin_enabled_field(const fs::path& config_dir,
                                                                       PluginsStateField field) {
  // A missing or unreadable file yields an empty map, which is the same as nothing being enabled
  // or disabled.
  const fs::path path = TRY(plugins_state_file_path(config_dir));
  if (!util::metadata_readable(path)) return PluginEnabledMap{};
  auto text = read_text_file(path);
  if (!text) return std::unexpected(fmt::format("Failed to read plugins state '{}': {}", quoted_path(path), text.error()));
  auto state = parse_plugins_state(*text);
  if (!state) {
    return std::unexpected(fmt::format("Failed to parse plugins state '{}': {}", quoted_path(path), state.error()));
  }
  return std::move(*state).*field;
}

std::expected<PluginEnabledMap, std::string> load_controller_plugin_enabled_map(const fs::path& config_dir) {
  return load_plugin_enabled_field(config_dir, &PluginsStateDto::controller_plugins);
}

std::expected<PluginEnabledMap, std::string> load_extension_plugin_enabled_map(const fs::path& config_dir) {
  return load_plugin_enabled_field(config_dir, &PluginsStateDto::extension_plugins);
}

std::expected<PluginEnabledMap, std::string> load_effect_plugin_enabled_map(const fs::path& config_dir) {
  return load_plugin_enabled_field(config_dir, &PluginsStateDto::effect_plugins);
}

// state starts as the default record. If the file exists, the check replaces state with the parsed
// content. serialize runs after the check, so change always sees the stored state, or the default
// when there is no file.
Status save_plugins_state_with(const fs::path& config_dir, const std::function<void(PluginsStateDto&)>& change) {
  const fs::path path = TRY(plugins_state_file_path(config_dir));
  ConfigFileLock lock(path);
  PluginsStateDto state;
  return write_config_file(
      path, PLUGINS_STATE_TEXTS,
      [&](std::string_view existing) -> Status {
        auto parsed = parse_plugins_state(existing);
        if (!parsed) {
          return std::unexpected(fmt::format("Failed to parse existing plugins state '{}'; refusing to overwrite it: {}",
                                             quoted_path(path), parsed.error()));
        }
        state = std::move(*parsed);
        return {};
      },
      [&] {
        change(state);
        return record::to_text(state);
      });
}

Status save_controller_plugin_enabled_map(const fs::path& config_dir, const PluginEnabledMap& map) {
  return save_plugin_map(config_dir, &PluginsStateDto::controller_plugins, map);
}

Status save_extension_plugin_enabled_map(const fs::path& config_dir, const PluginEnabledMap& map) {
  return save_plugin_map(config_dir, &PluginsStateDto::extension_plugins, map);
}

Status save_effect_plugin_enabled_map(const fs::path& config_dir, const PluginEnabledMap& map) {
  return save_plugin_map(config_dir, &PluginsStateDto::effect_plugins, map);
}

// ---- the write rule ------------------------------------------------------------------------------

Status write_config_file(const fs::path& target, const FileKindTexts& texts,
                         const std::function<Status(std::string_view existing_text)>& check_existing,
                         const std::function<std::expected<std::string, std::string>()>& serialize) {
  // A read or check failure returns before serialize runs, so nothing is written and the change is
  // not applied.
  if (util::metadata_readable(target)) {
    auto existing = read_text_file(target);
    if (!existing) {
      return std::unexpected(fmt::format(fmt::runtime(texts.read_existing), quoted_path(target), existing.error()));
    }
    TRY(check_existing(*existing));
  }
  auto text = serialize();
  // texts.serialize takes a single placeholder, the error. The target is not named.
  if (!text) return std::unexpected(fmt::format(fmt::runtime(texts.serialize), text.error()));

  // The temporary file sits in the same directory as the target, so the final rename stays within
  // one directory.
  const fs::path temp = temp_path_for(target);
  auto replaced = util::replace_file(temp, target, *text);
  if (!replaced) {
    const auto& failure = replaced.error();
    // Write and Sync share one message, so a failed fsync reads like a failed write of the
    // temporary file.
    switch (failure.step) {
      case util::ReplaceStep::Create:
        return std::unexpected(fmt::format(fmt::runtime(texts.create), quoted_path(temp), failure.error));
      case util::ReplaceStep::Write:
      case util::ReplaceStep::Sync:
        return std::unexpected(fmt::format(fmt::runtime(texts.write), quoted_path(temp), failure.error));
      case util::ReplaceStep::Rename:
        return std::unexpected(
            fmt::format(fmt::runtime(texts.move), quoted_path(temp), quoted_path(target), failure.error));
    }
  }
  return {};
}

// Only the last extension is replaced. For example, "core.json" becomes "core.json.tmp" and
// "devices/ab.json" becomes "devices/ab.json.tmp".
fs::path temp_path_for(const fs::path& target) {
  fs::path temp = target;
  temp.replace_extension("json.tmp");
  return temp;
}


}  // namespace store

// ---- "plugins.json" --------------------------------------------------------------------------------

namespace record {

namespace {

struct PluginMapKey {
  std::string_view key;
  store::PluginsStateField field;
};

// The array order is also the order in which write emits the three maps.
constexpr std::array<PluginMapKey, 3> plugin_map_keys = {{
    {"controllerPlugins", &store::PluginsStateDto::controller_plugins},
    {"extensionPlugins", &store::PluginsStateDto::extension_plugins},
    {"effectPlugins", &store::PluginsStateDto::effect_plugins},
}};

}  // namespace

// A known key given twice is an error that points at the second key. Duplicate plug-in ids inside
// one map keep their last value through LastWinsMap. Members outside the three known keys go into
// extra.
Status Codec<store::PluginsStateDto>::read(NodeRef node, store::PluginsStateDto& out) {
  if (node.kind() != Kind::Object) return std::unexpected(invalid_type(node, expecting()));
  store::PluginsStateDto state;
  std::array<bool, plugin_map_keys.size()> seen{};
  for (const auto& member : node.members()) {
    std::size_t index = 0;
    while (index < plugin_map_keys.size() && plugin_map_keys[index].key != member.key) ++index;
    if (index == plugin_map_keys.size()) {
      // An unknown member's value is converted to JSON, and a value that cannot be converted fails
      // the whole read.
      auto value = member.value.to_json();
      if (!value) return std::unexpected(std::move(value).error());
      state.extra[std::string(member.key)] = std::move(*value);
      continue;
    }
    if (seen[index]) {
      return std::unexpected(with_position(fmt::format("duplicate field `{}`", member.key), member.key_end));
    }
    seen[index] = true;
    persisted::LastWinsMap<bool> map;
    if (auto r = Codec<persisted::LastWinsMap<bool>>::read(member.value, map); !r) return r;
    state.*(plugin_map_keys[index].field) = std::move(map);
  }
  out = std::move(state);
  return {};
}

// The three maps are written first, in plugin_map_keys order, and each is written even when empty.
// Unknown members follow, and any whose key equals one of the three is dropped so it cannot
// replace a map.
nlohmann::ordered_json Codec<store::PluginsStateDto>::write(const store::PluginsStateDto& value) {
  auto out = nlohmann::ordered_json::object();
  for (const auto& [key, field] : plugin_map_keys) {
    out[std::string(key)] = Codec<store::PluginEnabledMap>::write(value.*field);
  }
  // extra is written only when it is a JSON object, so a default or non-object extra adds no
  // members.
  if (value.extra.is_object()) {
    for (const auto& [key, member] : value.extra.items()) {
      if (!out.contains(key)) out[key] = nlohmann::ordered_json(member);
    }
  }
  return out;
}

}  // namespace record
