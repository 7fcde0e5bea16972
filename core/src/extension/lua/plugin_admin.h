#pragma once

// The plug-in administration of a Lua extension: the directory and administration members of the
// base group, and the three enable functions of the catalogue group, installed at their place in
// that group. No permission gates them.

#include <expected>
#include <string>

#include "extension/lua/install.h"

namespace lua_extension {

// get_core_config_dir, get_plugin_dir, open_core_config_dir, open_plugin_dir, open_plugin_data_dir,
// get_plugins, import_plugin_package, cancel_plugin_import, install_plugins, delete_plugin,
// reset_plugin, refresh_plugins, in this order.
std::expected<void, std::string> register_plugin_admin(const Installer& ext);

// set_controller_plugins_enabled, set_effect_plugins_enabled, set_extension_plugins_enabled, each
// (plugin_ids, enabled), in this order.
std::expected<void, std::string> register_plugins_enabled(const Installer& ext);

}  // namespace lua_extension
