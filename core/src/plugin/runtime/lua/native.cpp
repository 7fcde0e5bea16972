#include "plugin/runtime/lua/native.h"

#include <algorithm>

#include "catalog/dirs.h"

namespace native {
namespace {

std::string dedup_key(const std::filesystem::path& path) {
  // The path's own bytes: a key is compared, never shown, and replacing bytes that are not UTF-8
  // would make different directories one.
  std::string key = path.native();
  for (char& c : key) {
    if (c == '\\') c = '/';
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return key;
}

}  // namespace

std::expected<std::vector<std::filesystem::path>, std::string> resolve_native_module_dirs(
    const std::filesystem::path& plugin_dir, const plugin::catalog::PluginNativeManifest& native_section) {
  std::vector<std::string_view> entries{".", "lib"};
  for (const auto& dir : native_section.module_dirs) entries.push_back(dir);

  std::vector<std::filesystem::path> dirs;
  std::vector<std::string> seen;
  for (const auto entry : entries) {
    auto resolved = registry::resolve_plugin_subpath(plugin_dir, entry, "Native module");
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    std::string key = dedup_key(*resolved);
    if (std::ranges::find(seen, key) != seen.end()) continue;
    seen.push_back(std::move(key));
    dirs.push_back(std::move(*resolved));
  }
  return dirs;
}

}  // namespace native
