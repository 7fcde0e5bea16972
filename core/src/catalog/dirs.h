#pragma once

// Where plug-ins live: the plug-in directories of a profile, each plug-in's install and data
// directory (named by the install hash of its id), the preinstalled root next to the executable,
// and the one rule by which a path written in a manifest becomes a path inside the plug-in.
// These only form paths: nothing here creates or checks anything, except where said.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plugin::catalog {

// Where a scanned plug-in came from.
enum class PluginSourceKind : std::uint8_t { User, Dev, Preinstalled };

// The plug-in directories of one base directory (the profile directory in the running service).
struct PluginDirs {
  std::filesystem::path plugins;  // <base>/plugins: user-installed plug-ins, one directory each
  std::filesystem::path dev;      // <base>/plugins/dev: development plug-ins
  std::filesystem::path data;     // <base>/data: one data directory per plug-in

  static PluginDirs resolve(const std::filesystem::path& base);
};

// <plugins>/<install hash of the id>
std::filesystem::path resolve_plugin_install_dir(const std::filesystem::path& plugins_dir, std::string_view plugin_id);

// A development plug-in keeps its data in its own directory ("<plugin dir>/data"); every other
// plug-in in its data directory under the base.
std::filesystem::path resolve_plugin_runtime_data_dir(const std::filesystem::path& base, std::string_view plugin_id,
                                                      const std::filesystem::path& plugin_dir, PluginSourceKind source);

// The preinstalled plug-in root: "../lib/Corvane/plugins" from the executable's directory when that
// exists (whatever it is), else "plugins" beside the executable; none when the executable's path is
// unknown.
std::optional<std::filesystem::path> resolve_bundled_plugin_root();
// The same rule from a given executable path (the running one's in the service).
std::optional<std::filesystem::path> resolve_bundled_plugin_root_for(const std::filesystem::path& executable);

// The entries of a directory in byte order of their names (so that no result depends on the file
// system's order), entries that cannot be read left out; the OS error text when it cannot be listed.
std::expected<std::vector<std::filesystem::path>, std::string> list_dir_sorted(const std::filesystem::path& dir);

}  // namespace plugin::catalog

namespace hashing {

// <base>/data/<install hash of the id>
std::filesystem::path resolve_plugin_data_dir(const std::filesystem::path& base, std::string_view plugin_id);

}  // namespace hashing

namespace registry {

// A path from a manifest inside the plug-in directory: trimmed, not empty ("<label> path cannot be
// empty"), relative ("<label> path '<text>' must stay relative to the plugin directory") and without
// ".." ("<label> path '<text>' cannot escape the plugin directory"); the first offending component
// decides. The test is textual: links inside the plug-in are its own business.
std::expected<std::filesystem::path, std::string> resolve_plugin_subpath(const std::filesystem::path& plugin_dir,
                                                                         std::string_view relative,
                                                                         std::string_view label);

}  // namespace registry
