#pragma once

// The directories that hold a plug-in's native Lua modules.

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "catalog/manifest.h"

namespace native {

// ".", "lib", then every "module_dirs" entry in manifest order, each resolved inside the plug-in
// directory (label "Native module"; the first refusal ends the call with its text) and joined as
// written, not normalised ("." gives "<dir>/."). A directory whose text equals an earlier one's
// apart from letter case and "\" versus "/" is dropped. Nothing checks that they exist.
std::expected<std::vector<std::filesystem::path>, std::string> resolve_native_module_dirs(
    const std::filesystem::path& plugin_dir, const plugin::catalog::PluginNativeManifest& native_section);

}  // namespace native
