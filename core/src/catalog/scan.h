#pragma once

// Finding plug-ins: every scan source is walked to its depth, each "manifest.json" met is read,
// packs are expanded, and every directory whose entry file exists for this platform becomes a
// package. A scan never fails as a whole: a directory that cannot be used is one warn record
// (target "corvane::plugin::scan") and is left out. Packages keep source order, and within one
// source the walk's order, with directory entries visited in byte order of their names; duplicates
// are kept (the registries decide). Plain synchronous file-system work, no state, any thread.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "catalog/dirs.h"
#include "catalog/manifest.h"

namespace plugin::catalog {

struct PluginScanSource {
  std::filesystem::path path;
  std::uint32_t max_depth = 1;  // deepest level below `path` looked at (0: `path` itself)
  PluginSourceKind kind = PluginSourceKind::User;
  bool operator==(const PluginScanSource&) const = default;
};

// One usable plug-in directory.
struct PluginPackage {
  std::filesystem::path dir;  // holds "manifest.json"
  std::string manifest_raw;   // the whole text, for the kind-specific readers
  PluginManifest manifest;
  std::filesystem::path entry_path;  // a regular file when scanned
  bool bundled = false;              // exactly when `source` is Preinstalled
  PluginSourceKind source = PluginSourceKind::User;
};

// Scans each source alone at its depth, creating user and dev sources when missing, and stamps the
// source's kind on what it finds.
std::vector<PluginPackage> scan_from_sources(std::span<const PluginScanSource> sources);

// Scans the directories in order; their packages come back as User, not bundled.
std::vector<PluginPackage> scan_plugin_packages_with_options(std::span<const std::filesystem::path> dirs,
                                                             std::uint32_t max_depth, bool create_if_missing);

}  // namespace plugin::catalog

namespace plugin {

// The ordered sources of a profile. Advanced: plugins (User), dev (Dev), then the preinstalled
// root (unless it is the plugins directory itself), its "simple" and its "built-in" directory,
// each only when it exists. Simple profile: only the last two. All at depth 1.
std::vector<catalog::PluginScanSource> resolve_scan_sources(const std::filesystem::path& base, bool simple_profile);
// The same with a given preinstalled root (none: there is none).
std::vector<catalog::PluginScanSource> resolve_scan_sources(const std::filesystem::path& base, bool simple_profile,
                                                            const std::optional<std::filesystem::path>& preinstalled_root);

}  // namespace plugin
