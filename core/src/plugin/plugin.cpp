/*
 * Start-up and reload share one path: the sources are scanned once and the same packages feed all
 * three loaders, which differ only in the force flag.
 */
#include "plugin/plugin.h"

#include "plugin/runtime/load.h"

namespace plugin {
namespace {

std::expected<void, std::string> load_all(const std::vector<catalog::PluginScanSource>& sources, bool force) {
  const auto packages = catalog::scan_from_sources(sources);
  // The first kind that fails stops the run, and the kinds after it are not loaded.
  if (auto r = load_effect_plugins_from_packages(packages, force); !r) return r;
  if (auto r = load_controller_plugins_from_packages(packages, force); !r) return r;
  return load_extension_plugins_from_packages(packages, force);
}

}  // namespace

std::expected<void, std::string> init(const std::vector<catalog::PluginScanSource>& sources) {
  return load_all(sources, false);
}

std::expected<void, std::string> reload(const std::vector<catalog::PluginScanSource>& sources) {
  return load_all(sources, true);
}

}  // namespace plugin
