#pragma once

// The plug-in root: loading the registries at start-up and after administration, and the listing
// clients receive. The runtimes register at program entry (extension/runtimes).

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "api/dto/plugin_info.h"
#include "catalog/scan.h"

namespace plugin {

// Scans the sources and loads the effect, controller and extension registries, in this order.
// `init` keeps a registry that already holds entries; `reload` always rebuilds all three.
std::expected<void, std::string> init(const std::vector<catalog::PluginScanSource>& sources);
std::expected<void, std::string> reload(const std::vector<catalog::PluginScanSource>& sources);

// Every registered plug-in, enabled or not, in registry order. `base_dir` is the profile
// directory, under which "data" holds the plug-ins' data directories.
api::dto::PluginsResponse plugin_response(const std::filesystem::path& base_dir);

}  // namespace plugin
