#pragma once

// A plug-in's "manifest.json": the fields every plug-in kind shares, the runtime its "language"
// selects and the entry file for this platform. Kind-specific sections ("match", "params") are read
// from the same text by their own readers.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "record/record.h"

namespace plugin::catalog {

enum class PluginRuntime { Lua, NativeC, Wasm, Process, Unknown, StableAbi };

// The runtime a manifest's "language" selects: trimmed and ASCII-lower-cased, then matched exactly.
PluginRuntime runtime_from_language(std::string_view language);
// "lua", "native-c", "wasm", "process", "unknown", "stable-abi".
std::string_view runtime_text(PluginRuntime runtime);

// The manifest's "native" object; every list is empty when its key is missing, and a manifest
// without the object has all lists empty.
struct PluginNativeManifest {
  // Directories, relative to the plug-in directory, that hold native Lua modules.
  std::vector<std::string> module_dirs;
  std::vector<std::string> dll_dirs;
  std::vector<std::string> preload_dlls;

  bool operator==(const PluginNativeManifest&) const = default;
};

// "entry": one path for every platform, or a path per platform key.
struct PluginEntrySpec {
  std::variant<std::string, std::map<std::string, std::string>> value;

  // The path for "linux-x86_64", else "default", else "No plugin entry for platform ...".
  std::expected<std::string, std::string> resolve_for_current_platform() const;
};

struct PluginManifest {
  std::string id;
  std::string version;
  std::string name;
  std::string publisher;
  std::optional<std::string> description;
  std::optional<std::string> repository;
  std::optional<std::string> license;
  std::string type;
  std::string language;
  std::optional<std::string> abi;
  PluginEntrySpec entry;
  std::vector<std::string> permissions;
  nlohmann::json locales = nlohmann::json::object();  // inline translations, locale code to tree
  PluginNativeManifest native;
  std::optional<std::string> page;
  std::optional<std::string> page_url;
};

std::expected<PluginManifest, std::string> read_plugin_manifest(std::string_view text);
// Only "type", to tell packs from plug-ins.
std::expected<std::string, std::string> read_manifest_kind(std::string_view text);

}  // namespace plugin::catalog

template <>
struct record::Codec<plugin::catalog::PluginEntrySpec> {
  static std::string expecting() { return "untagged enum PluginEntrySpec"; }
  static Status read(NodeRef node, plugin::catalog::PluginEntrySpec& out);
};

template <>
struct record::Record<plugin::catalog::PluginNativeManifest> {
  static constexpr std::string_view name = "PluginNativeManifest";
  static constexpr auto fields = std::tuple{
      field("module_dirs", &plugin::catalog::PluginNativeManifest::module_dirs).defaulted(),
      field("dll_dirs", &plugin::catalog::PluginNativeManifest::dll_dirs).defaulted(),
      field("preload_dlls", &plugin::catalog::PluginNativeManifest::preload_dlls).defaulted(),
  };
};

template <>
struct record::Record<plugin::catalog::PluginManifest> {
  using M = plugin::catalog::PluginManifest;
  static constexpr std::string_view name = "PluginManifest";
  static constexpr auto fields = std::tuple{
      field("id", &M::id),
      field("version", &M::version),
      field("name", &M::name),
      field("publisher", &M::publisher),
      field("description", &M::description),
      field("repository", &M::repository),
      field("license", &M::license),
      field("type", &M::type),
      field("language", &M::language),
      field("abi", &M::abi),
      field("entry", &M::entry),
      field("permissions", &M::permissions).defaulted(),
      field("locales", &M::locales).defaulted().also_accepts("i18n"),
      field("native", &M::native).defaulted(),
      field("page", &M::page),
      field("page_url", &M::page_url),
  };
};
