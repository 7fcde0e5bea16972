/*
 * Maps a manifest's language to a runtime and back, and picks the entry path out of its variant
 * forms. The three manifest shapes read from one text are each handed to the generic record
 * reader.
 */
#include "catalog/manifest.h"

#include <fmt/format.h>

#include "catalog/text.h"
#include "interface/identity.h"

namespace plugin::catalog {

PluginRuntime runtime_from_language(std::string_view language) {
  struct Spelling {
    std::string_view text;
    PluginRuntime runtime;
  };
  using enum PluginRuntime;
  static constexpr Spelling spellings[] = {
      {"lua", Lua},         {"native-c", NativeC},   {"native", NativeC},      {"c-abi", NativeC},
      {"wasm", Wasm},       {"webassembly", Wasm},   {"stable-abi", StableAbi}, {"abi-stable", StableAbi},
      {"process", Process},
  };
  // Trimming and lower-casing first lets " Native " and "NATIVE" both reach NativeC.
  const std::string key = ascii_lower(interface::trim_white_space(language));
  for (const auto& spelling : spellings) {
    if (spelling.text == key) return spelling.runtime;
  }
  return PluginRuntime::Unknown;
}

std::string_view runtime_text(PluginRuntime runtime) {
  switch (runtime) {
    case PluginRuntime::Lua: return "lua";
    case PluginRuntime::NativeC: return "native-c";
    case PluginRuntime::Wasm: return "wasm";
    case PluginRuntime::StableAbi: return "stable-abi";
    case PluginRuntime::Process: return "process";
    // Unknown breaks to the shared "unknown" return below. A value outside the enumerators reaches
    // it the same way, because the switch has no default.
    case PluginRuntime::Unknown: break;
  }
  return "unknown";
}

std::expected<std::string, std::string> PluginEntrySpec::resolve_for_current_platform() const {
  if (const auto* path = std::get_if<std::string>(this)) return *path;
  const auto& by_platform = std::get<record::LaterWinsMap<std::string>>(*this);
  // The platform key is tried before "default", so a manifest with both keys uses the platform's
  // path.
  for (std::string_view key : {current_platform_key, std::string_view("default")}) {
    if (auto found = by_platform.find(key); found != by_platform.end()) return found->second;
  }
  std::string available;
  // The listing follows the map's held order and joins keys with ", ". An empty object gives an
  // empty list in the message.
  for (const auto& [key, path] : by_platform) {
    if (!available.empty()) available += ", ";
    available += key;
  }
  return std::unexpected(fmt::format("No plugin entry for platform '{}' (available: {})", current_platform_key, available));
}

const std::string& PluginPackEntry::path() const {
  // The text form is the path itself. Otherwise the object form's member is returned by reference
  // into this variant, so the result lives only as long as the entry.
  if (const auto* path = std::get_if<std::string>(this)) return *path;
  return std::get<Object>(*this).path;
}

std::expected<PluginManifest, std::string> read_plugin_manifest(std::string_view text) {
  return record::from_text<PluginManifest>(text);
}

std::expected<ManifestKind, std::string> read_manifest_kind(std::string_view text) {
  return record::from_text<ManifestKind>(text);
}

std::expected<PluginPackManifest, std::string> read_pack_manifest(std::string_view text) {
  return record::from_text<PluginPackManifest>(text);
}

}  // namespace plugin::catalog
