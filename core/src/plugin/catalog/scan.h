#pragma once

// Where plug-ins live and how they are found: the plug-in directories of a profile, the ordered
// scan sources, and the walk that turns every usable plug-in directory into a `PluginPackage`.
// A scan never fails as a whole: a directory that cannot be used is logged and left out.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plugin/catalog/dirs.h"
#include "plugin/catalog/manifest.h"

namespace plugin::catalog {

enum class PluginSourceKind { User, Dev, Preinstalled };

struct PluginDirs {
  std::filesystem::path plugins;  // <base>/plugins
  std::filesystem::path dev;      // <base>/plugins/dev
  std::filesystem::path data;     // <base>/data

  static PluginDirs resolve(const std::filesystem::path& base_dir);
};

struct PluginScanSource {
  std::filesystem::path path;
  std::uint32_t max_depth = 1;
  PluginSourceKind kind = PluginSourceKind::User;
};

struct PluginPackage {
  std::filesystem::path dir;
  std::string manifest_raw;
  PluginManifest manifest;
  std::filesystem::path entry_path;
  bool bundled = false;
  PluginSourceKind source = PluginSourceKind::User;
};

std::filesystem::path resolve_plugin_install_dir(const std::filesystem::path& plugins_dir, std::string_view id);
std::filesystem::path resolve_plugin_data_dir(const std::filesystem::path& base_dir, std::string_view id);
// A development plug-in keeps its data in its own "data" folder; others in their data directory.
std::filesystem::path resolve_plugin_runtime_data_dir(const std::filesystem::path& base_dir, std::string_view id,
                                                      const std::filesystem::path& plugin_dir,
                                                      PluginSourceKind source);

// Advanced profile: user, dev, then the preinstalled root and its "simple" and "built-in"
// sub-roots when they exist; simple profile: only the two sub-roots.
std::vector<PluginScanSource> resolve_scan_sources(const std::filesystem::path& base_dir, bool simple_profile,
                                                   const std::optional<std::filesystem::path>& preinstalled_root);

std::vector<PluginPackage> scan_from_sources(const std::vector<PluginScanSource>& sources);
std::vector<PluginPackage> scan_plugin_packages_with_options(const std::vector<std::filesystem::path>& dirs,
                                                             std::uint32_t max_depth, bool create_if_missing);

}  // namespace plugin::catalog
