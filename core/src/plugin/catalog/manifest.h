#pragma once

// Records of a plug-in's "manifest.json".

#include <string>
#include <vector>

namespace plugin::catalog {

// The manifest's "native" object; every list is empty when its key is missing, and a manifest
// without the object has all lists empty.
struct PluginNativeManifest {
  // Directories, relative to the plug-in directory, that hold native Lua modules.
  std::vector<std::string> module_dirs;
  std::vector<std::string> dll_dirs;
  std::vector<std::string> preload_dlls;

  bool operator==(const PluginNativeManifest&) const = default;
};

}  // namespace plugin::catalog
