/*
 * Forwards each kind's load to its registry along with the runtimes the lists currently hold for
 * that kind. The packages and the force flag pass through unchanged, and so does the registry's
 * result.
 */
#include "plugin/runtime/load.h"

#include "catalog/registry.h"
#include "plugin/runtime/lists.h"

namespace plugin {

std::expected<void, std::string> load_effect_plugins_from_packages(std::span<const catalog::PluginPackage> packages,
                                                                   bool force) {
  // The runtime list is copied at call time, so a runtime registered afterwards does not take part
  // in this load.
  return registry::load_effect_registry(packages, force, runtime::effect_supported_runtimes());
}

std::expected<void, std::string> load_controller_plugins_from_packages(
    std::span<const catalog::PluginPackage> packages, bool force) {
  return registry::load_controller_registry(packages, force, runtime::controller_supported_runtimes());
}

std::expected<void, std::string> load_extension_plugins_from_packages(
    std::span<const catalog::PluginPackage> packages, bool force) {
  return registry::load_extension_registry(packages, force, runtime::extension_supported_runtimes());
}

}  // namespace plugin
