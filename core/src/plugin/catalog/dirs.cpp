/*
 * Resolves a manifest-declared path under a plug-in directory. It checks the trimmed text for
 * emptiness, then for a root or prefix, then for a ".." step, and only then joins it to the
 * directory.
 */
#include "plugin/catalog/dirs.h"

#include <fmt/format.h>

#include "interface/identity.h"

namespace registry {

std::expected<std::filesystem::path, std::string> resolve_plugin_subpath(const std::filesystem::path& plugin_dir,
                                                                         std::string_view path,
                                                                         std::string_view label) {
  const std::string_view trimmed = interface::trim_white_space(path);
  if (trimmed.empty()) return std::unexpected(fmt::format("{} path cannot be empty", label));
  const std::filesystem::path relative(trimmed);
  // A root or prefix can only be the first component, so it is checked first.
  if (relative.has_root_name() || relative.has_root_directory()) {
    return std::unexpected(fmt::format("{} path '{}' must stay relative to the plugin directory", label, trimmed));
  }
  // Only a component that is exactly ".." is refused. "a/../b" fails even though it would stay
  // inside, while "..cfg" passes.
  for (const auto& component : relative) {
    if (component == "..") {
      return std::unexpected(fmt::format("{} path '{}' cannot escape the plugin directory", label, trimmed));
    }
  }
  // The join keeps the trimmed text as written, so "img/" stays "<plugin_dir>/img/".
  return plugin_dir / relative;
}

}  // namespace registry
