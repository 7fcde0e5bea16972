#pragma once

// "manifest.json": what a plug-in directory declares. The text is read by several independent
// readers, each of which skips the keys it does not know: the kind alone (to recognise packs), the
// pack manifest, the common manifest below, and the kind-specific sections (controller match
// rules, effect parameters). Every reader is strict: keys are exact, a key given twice is an error
// (under any of its names), and errors end with " at line L column C".

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "record/record.h"
#include "record/untagged.h"

namespace plugin::catalog {

// The runtime a manifest's "language" selects. Only Lua and NativeC have runtimes here; StableAbi
// is reserved for plug-ins built against the stable native interface of another language.
enum class PluginRuntime : std::uint8_t { Lua, NativeC, Wasm, Process, Unknown, StableAbi };

// The language trimmed and ASCII lower-cased, looked up among the spellings ("lua"; "native-c",
// "native", "c-abi"; "wasm", "webassembly"; "stable-abi", "abi-stable"; "process"); anything else,
// the empty text included, is Unknown. Never fails.
PluginRuntime runtime_from_language(std::string_view language);

// "lua", "native-c", "wasm", "stable-abi", "process" or "unknown".
std::string_view runtime_text(PluginRuntime runtime);

// The platform key an "entry" object is looked up under before "default".
inline constexpr std::string_view current_platform_key = "linux-x86_64";

// "entry": one path for every platform, or paths by platform key (a key given twice keeps its
// later value; keys held sorted).
struct PluginEntrySpec : std::variant<std::string, record::LaterWinsMap<std::string>> {
  using variant::variant;

  // The entry path text for this platform: the text form as it stands, else the value of this
  // platform's key, else of "default"; otherwise "No plugin entry for platform '...' (available:
  // ...)" listing every key.
  std::expected<std::string, std::string> resolve_for_current_platform() const;
};

// "native": directories for a Lua extension's native modules, and two lists carried for other
// platforms.
struct PluginNativeManifest {
  std::vector<std::string> module_dirs;
  std::vector<std::string> dll_dirs;
  std::vector<std::string> preload_dlls;
  bool operator==(const PluginNativeManifest&) const = default;
};

struct PluginManifest {
  std::string id;
  std::string version;
  std::string name;  // plain text or a translation key
  std::string publisher;
  std::optional<std::string> description;  // plain text or a translation key
  std::optional<std::string> repository;
  std::optional<std::string> license;
  std::string type;      // "controller", "effect", "extension", "pack" or anything else
  std::string language;  // as written; runtime() selects from it
  std::optional<std::string> abi;
  PluginEntrySpec entry;
  std::vector<std::string> permissions;  // not validated; order and repeats kept
  // Inline translations, locale code to translation tree; a key given twice keeps its later value.
  record::LaterWinsMap<nlohmann::json> locales;
  PluginNativeManifest native;
  std::optional<std::string> page;      // extensions: a page file inside the plug-in directory
  std::optional<std::string> page_url;  // extensions: a page address

  PluginRuntime runtime() const { return runtime_from_language(language); }
};

// Only "type", to tell a pack from a plug-in.
struct ManifestKind {
  std::string type;
};

// One plug-in directory of a pack: a path text, or an object with a "path".
struct PluginPackEntryObject {
  std::string path;
};

struct PluginPackEntry : std::variant<std::string, PluginPackEntryObject> {
  using Object = PluginPackEntryObject;
  using variant::variant;
  const std::string& path() const;
};

struct PluginPackManifest {
  std::string id;
  std::string name;
  std::string publisher;
  std::vector<PluginPackEntry> plugins;
};

std::expected<PluginManifest, std::string> read_plugin_manifest(std::string_view text);
std::expected<ManifestKind, std::string> read_manifest_kind(std::string_view text);
std::expected<PluginPackManifest, std::string> read_pack_manifest(std::string_view text);

}  // namespace plugin::catalog

template <>
struct record::Untagged<plugin::catalog::PluginEntrySpec> {
  static constexpr std::string_view name = "PluginEntrySpec";
  using Forms = std::variant<std::string, record::LaterWinsMap<std::string>>;
};

template <>
struct record::Record<plugin::catalog::PluginNativeManifest> {
  using M = plugin::catalog::PluginNativeManifest;
  static constexpr std::string_view name = "PluginNativeManifest";
  static constexpr auto fields = std::tuple{
      field("module_dirs", &M::module_dirs).defaulted(),
      field("dll_dirs", &M::dll_dirs).defaulted(),
      field("preload_dlls", &M::preload_dlls).defaulted(),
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
      field("locales", &M::locales).defaulted().also_accepts("i18n", "translations"),
      field("native", &M::native).defaulted(),
      field("page", &M::page),
      field("page_url", &M::page_url),
  };
};

template <>
struct record::Record<plugin::catalog::ManifestKind> {
  static constexpr std::string_view name = "ManifestKind";
  static constexpr auto fields = std::tuple{field("type", &plugin::catalog::ManifestKind::type)};
};

template <>
struct record::Record<plugin::catalog::PluginPackEntryObject> {
  static constexpr std::string_view name = "Object";
  // Only an object is the object form: an array is no pack entry.
  static constexpr bool positional = false;
  static constexpr auto fields = std::tuple{field("path", &plugin::catalog::PluginPackEntryObject::path)};
};

template <>
struct record::Untagged<plugin::catalog::PluginPackEntry> {
  static constexpr std::string_view name = "PluginPackEntry";
  using Forms = std::variant<std::string, plugin::catalog::PluginPackEntryObject>;
};

template <>
struct record::Record<plugin::catalog::PluginPackManifest> {
  using M = plugin::catalog::PluginPackManifest;
  static constexpr std::string_view name = "PluginPackManifest";
  static constexpr auto fields = std::tuple{
      field("id", &M::id),
      field("name", &M::name),
      field("publisher", &M::publisher),
      field("plugins", &M::plugins).defaulted(),
  };
};
