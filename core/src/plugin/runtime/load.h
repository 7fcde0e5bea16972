#pragma once

// Loading the registries with the runtimes that the runtime lists hold for each kind.

#include <expected>
#include <span>
#include <string>

#include "catalog/scan.h"

namespace plugin {

std::expected<void, std::string> load_effect_plugins_from_packages(std::span<const catalog::PluginPackage> packages,
                                                                   bool force);
std::expected<void, std::string> load_controller_plugins_from_packages(
    std::span<const catalog::PluginPackage> packages, bool force);
std::expected<void, std::string> load_extension_plugins_from_packages(
    std::span<const catalog::PluginPackage> packages, bool force);

}  // namespace plugin
