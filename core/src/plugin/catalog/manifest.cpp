/*
 * Turns manifest text into typed values. The PluginEntrySpec codec accepts "entry" either as one
 * path or as a map from platform keys to paths. runtime_from_language and runtime_text convert
 * between the "language" text and PluginRuntime. The two readers decode either a whole
 * PluginManifest or only its "type", which lets callers tell packs from plug-ins before reading
 * the full manifest.
 */
#include "plugin/catalog/manifest.h"

#include <fmt/format.h>

#include "interface/identity.h"
#include "plugin/catalog/text.h"
#include "record/error.h"

namespace plugin::catalog {
namespace {

// Decoding target holding only "type"; read_manifest_kind uses it in place of PluginManifest.
struct KindOnly {
  std::string type;
};

}  // namespace
}  // namespace plugin::catalog

template <>
struct record::Record<plugin::catalog::KindOnly> {
  static constexpr std::string_view name = "ManifestKind";
  static constexpr auto fields = std::tuple{field("type", &plugin::catalog::KindOnly::type)};
};

record::Status record::Codec<plugin::catalog::PluginEntrySpec>::read(NodeRef node,
                                                                     plugin::catalog::PluginEntrySpec& out) {
  // A bare string is the one path for every platform.
  if (node.kind() == Kind::String) {
    out.value = std::string(node.text());
    return {};
  }
  std::map<std::string, std::string> by_platform;
  if (node.kind() == Kind::Object) {
    // An object qualifies only if every member is a string. An empty object qualifies and gives an
    // empty map, which resolve_for_current_platform then reports with an empty available list.
    bool all_texts = true;
    for (const auto& member : node.members()) {
      if (member.value.kind() != Kind::String) {
        all_texts = false;
        break;
      }
      by_platform[std::string(member.key)] = std::string(member.value.text());  // a later key wins
    }
    if (all_texts) {
      out.value = std::move(by_platform);
      return {};
    }
  }
  // Numbers, arrays, null and objects with a non-string member all end here; the error is
  // positioned at the node's end.
  return std::unexpected(
      with_position("data did not match any variant of untagged enum PluginEntrySpec", node.end()));
}

namespace plugin::catalog {

PluginRuntime runtime_from_language(std::string_view language) {
  // The text is trimmed and lower-cased first, so " Native " becomes "native" and selects NativeC.
  // Any unlisted text gives Unknown rather than an error.
  const std::string lower = ascii_lower(interface::trim_white_space(language));
  if (lower == "lua") return PluginRuntime::Lua;
  if (lower == "native-c" || lower == "native" || lower == "c-abi") return PluginRuntime::NativeC;
  if (lower == "wasm" || lower == "webassembly") return PluginRuntime::Wasm;
  if (lower == "stable-abi" || lower == "abi-stable") return PluginRuntime::StableAbi;
  if (lower == "process") return PluginRuntime::Process;
  return PluginRuntime::Unknown;
}

std::string_view runtime_text(PluginRuntime runtime) {
  switch (runtime) {
    case PluginRuntime::Lua: return "lua";
    case PluginRuntime::NativeC: return "native-c";
    case PluginRuntime::Wasm: return "wasm";
    case PluginRuntime::Process: return "process";
    case PluginRuntime::StableAbi: return "stable-abi";
    case PluginRuntime::Unknown: break;
  }
  // Reached by Unknown and by any value outside the listed enumerators.
  return "unknown";
}

std::expected<std::string, std::string> PluginEntrySpec::resolve_for_current_platform() const {
  if (const auto* path = std::get_if<std::string>(&value)) return *path;
  const auto& by_platform = std::get<std::map<std::string, std::string>>(value);
  // The platform key is fixed. For {"linux-x86_64": "a.so", "default": "b"} the result is "a.so";
  // for {"windows": "x.dll"} the error lists "windows".
  constexpr std::string_view platform = "linux-x86_64";
  if (auto it = by_platform.find(std::string(platform)); it != by_platform.end()) return it->second;
  if (auto it = by_platform.find("default"); it != by_platform.end()) return it->second;
  std::string available;
  // std::map iterates in key order, so the available list comes out sorted.
  for (const auto& [key, _] : by_platform) {
    if (!available.empty()) available += ", ";
    available += key;
  }
  return std::unexpected(fmt::format("No plugin entry for platform '{}' (available: {})", platform, available));
}

std::expected<PluginManifest, std::string> read_plugin_manifest(std::string_view text) {
  return record::from_text<PluginManifest>(text);
}

std::expected<std::string, std::string> read_manifest_kind(std::string_view text) {
  auto kind = record::from_text<KindOnly>(text);
  if (!kind) return std::unexpected(std::move(kind).error());
  return std::move(kind->type);
}

}  // namespace plugin::catalog
