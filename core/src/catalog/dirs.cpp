/*
 * Forms the paths where plug-ins are installed, keep their data and ship preinstalled. It also
 * lists directories in a stable order and checks paths written relative to a plug-in. Install and
 * data directories are both named by the install hash of the plug-in id, so one id maps to the
 * same name under plugins and under data.
 */
#include "catalog/dirs.h"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "interface/identity.h"
#include "util/atomic_file.h"
#include "util/hashing.h"

namespace plugin::catalog {

PluginDirs PluginDirs::resolve(const std::filesystem::path& base) {
  const auto plugins = base / "plugins";
  return PluginDirs{plugins, plugins / "dev", base / "data"};
}

std::filesystem::path resolve_plugin_install_dir(const std::filesystem::path& plugins_dir, std::string_view plugin_id) {
  return plugins_dir / hashing::plugin_install_hash(plugin_id);
}

std::filesystem::path resolve_plugin_runtime_data_dir(const std::filesystem::path& base, std::string_view plugin_id,
                                                      const std::filesystem::path& plugin_dir, PluginSourceKind source) {
  // Development plug-ins keep their data beside their code; user and preinstalled ones use the
  // hashed directory, e.g. <base>/data/<hash>.
  if (source == PluginSourceKind::Dev) return plugin_dir / "data";
  return hashing::resolve_plugin_data_dir(base, plugin_id);
}

std::optional<std::filesystem::path> resolve_bundled_plugin_root_for(const std::filesystem::path& executable) {
  // A bare file name has no parent, so no root can be formed.
  if (!executable.has_parent_path()) return std::nullopt;
  const auto dir = executable.parent_path();
  auto candidate = dir / ".." / "lib" / "Corvane" / "plugins";
  // The library path wins only if its metadata can be read; the fallback is returned without any
  // check.
  if (util::metadata_readable(candidate)) return candidate;
  return dir / "plugins";
}

std::optional<std::filesystem::path> resolve_bundled_plugin_root() {
  std::error_code ec;
  // Reads the running executable through /proc/self/exe, a Linux path; any failure yields no root.
  const auto executable = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return resolve_bundled_plugin_root_for(executable);
}

std::expected<std::vector<std::filesystem::path>, std::string> list_dir_sorted(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::directory_iterator listing(dir, ec);
  if (ec) return std::unexpected(util::os_error_text(ec.value()));
  std::vector<std::filesystem::path> entries;
  for (auto it = std::filesystem::begin(listing); it != std::filesystem::end(listing); it.increment(ec)) {
    // A failed step ends the listing and keeps the entries gathered so far instead of failing.
    if (ec) break;
    entries.push_back(it->path());
  }
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    return a.filename().native() < b.filename().native();
  });
  return entries;
}

}  // namespace plugin::catalog

namespace hashing {

std::filesystem::path resolve_plugin_data_dir(const std::filesystem::path& base, std::string_view plugin_id) {
  return base / "data" / plugin_install_hash(plugin_id);
}

}  // namespace hashing

namespace registry {

std::expected<std::filesystem::path, std::string> resolve_plugin_subpath(const std::filesystem::path& plugin_dir,
                                                                         std::string_view relative,
                                                                         std::string_view label) {
  const std::string_view trimmed = interface::trim_white_space(relative);
  if (trimmed.empty()) return std::unexpected(fmt::format("{} path cannot be empty", label));
  const std::filesystem::path path(trimmed);
  // The root, when there is one, is the first component and so decides before any "..".
  if (path.has_root_directory()) {
    return std::unexpected(fmt::format("{} path '{}' must stay relative to the plugin directory", label, trimmed));
  }
  // Any ".." component rejects the path, even one that would stay inside, such as "a/../b".
  for (const auto& component : path) {
    if (component == "..") {
      return std::unexpected(fmt::format("{} path '{}' cannot escape the plugin directory", label, trimmed));
    }
  }
  // Joins the trimmed text, so " a/b " under /p gives /p/a/b.
  return plugin_dir / path;
}

}  // namespace registry
