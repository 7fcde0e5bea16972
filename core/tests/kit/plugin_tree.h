#pragma once

// Plug-in fixture trees: a plug-in directory with its "manifest.json" and entry file, and a clean
// slate for the process-wide registries and enabled maps.

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "catalog/enabled.h"
#include "catalog/registry.h"
#include "kit/files.h"

namespace test_support {

// A manifest with every required field; `extra` members are merged over it.
inline nlohmann::json plugin_manifest(const std::string& id, const std::string& type,
                                      const std::string& language = "lua",
                                      const nlohmann::json& extra = nlohmann::json::object()) {
  nlohmann::json manifest = {{"id", id},           {"version", "1.0.0"},  {"name", id + " name"},
                             {"publisher", "Test"}, {"type", type},        {"language", language},
                             {"entry", "main.lua"}};
  for (const auto& [key, value] : extra.items()) manifest[key] = value;
  return manifest;
}

// Writes <dir>/manifest.json and the entry file it names (when it names one as a text).
inline std::filesystem::path write_plugin(const std::filesystem::path& dir, const nlohmann::json& manifest) {
  write_file(dir / "manifest.json", manifest.dump(2));
  if (manifest.contains("entry") && manifest["entry"].is_string()) {
    write_file(dir / manifest["entry"].get<std::string>(), "-- entry\n");
  }
  return dir;
}

// Empties the registries and the enabled maps on construction and destruction.
struct CleanPluginState {
  CleanPluginState() { reset(); }
  ~CleanPluginState() { reset(); }
  CleanPluginState(const CleanPluginState&) = delete;
  CleanPluginState& operator=(const CleanPluginState&) = delete;
  static void reset() {
    plugin::registry::clear_registries();
    plugin::controller::set_controller_plugin_enabled_map({});
    plugin::effect::set_effect_plugin_enabled_map({});
    plugin::extension::set_extension_plugin_enabled_map({});
  }
};

}  // namespace test_support
