#pragma once

// How `require` finds a plug-in's own Lua files, and the `package.cpath` of its native modules.

#include <lua.hpp>

#include <expected>
#include <filesystem>
#include <string>
#include <variant>

#include "catalog/manifest.h"

namespace value {

// The file to load.
struct ModuleFound {
  std::filesystem::path path;
};
// No candidate is a file: one "\n\tno file '<path>'" piece per path tried.
struct ModuleNotFound {
  std::string message;
};
// A candidate path was refused.
struct ModuleSearchFailed {
  std::string error;
};
using PluginModuleSearch = std::variant<ModuleFound, ModuleNotFound, ModuleSearchFailed>;

// The name trimmed of Unicode white space, "." and "\" made "/", "/" trimmed from both ends; then,
// in order, <m>.lua, <m>/init.lua, lib/<m>.lua and lib/<m>/init.lua inside the plug-in directory
// (label "Lua module"); the first regular file (links followed) wins. An empty name finds nothing
// with an empty message.
PluginModuleSearch search_plugin_lua_module(const std::filesystem::path& plugin_dir, std::string_view name);

// Inserts the plug-in's searcher into `package.searchers` at 2, after the preload searcher: a
// found file is loaded (not run) as chunk "@<path>", a miss is reported back to `require` as the
// message, a refused path raises.
std::expected<void, std::string> install_plugin_module_searcher(lua_State* state,
                                                                const std::filesystem::path& plugin_dir) noexcept;

// Puts "<dir>/?.so" for every native module directory, joined with ";", in front of the current
// `package.cpath`.
std::expected<void, std::string> prepend_package_cpath(
    lua_State* state, const std::filesystem::path& plugin_dir,
    const plugin::catalog::PluginNativeManifest& native_section) noexcept;

}  // namespace value
