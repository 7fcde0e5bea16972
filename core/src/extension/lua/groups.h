#pragma once

// The groups of `ext` that this runtime fills itself; each installs its functions in its fixed
// order through the installer and fails with the interpreter's error text.

#include <expected>
#include <string>

#include "extension/lua/host_api.h"
#include "extension/lua/install.h"

namespace lua_extension {

// The information fields, the log functions, sleep, the JSON texts and the page messages; the
// settings and plug-in administration functions keep their places among them.
std::expected<void, std::string> register_base(const Installer& ext, const ExtensionThreadContext& thread,
                                               const ExtensionApiContext& context);
// The settings functions of the base group: get_startup_status, get_shortcuts_config,
// set_shortcuts_config, get_telemetry_enabled, set_locale, then the capture functions.
std::expected<void, std::string> register_settings(const Installer& ext);
// notify, notify_persistent, dismiss_persistent.
std::expected<void, std::string> register_notifications(const Installer& ext);
// get_media_session and get_current_media, one function under two names.
std::expected<void, std::string> register_media(const Installer& ext);
// The device queries and settings, output layouts, registered devices and LED edit previews.
std::expected<void, std::string> register_devices(const Installer& ext);
// lock_leds, unlock_leds, set_leds, get_led_locks.
std::expected<void, std::string> register_leds(const Installer& ext);
// get_effects, get_effect_params, get_displays, get_audio_devices, then the plug-in enable functions.
std::expected<void, std::string> register_catalog(const Installer& ext);
// list_system_state_topics, get_system_state.
std::expected<void, std::string> register_system_state(const Installer& ext);
// The scope changes and reads, linked control, in their fixed order (scopes.cpp).
std::expected<void, std::string> register_scopes(const Installer& ext);
// ext.net.tcp and the flat TCP functions, over a new TCP table stored in `table`.
std::expected<void, std::string> register_tcp(const Installer& ext, const Installer& net, SharedNetwork& table);
// ext.net.http and the flat HTTP functions, over a new HTTP table stored in `table`.
std::expected<void, std::string> register_http(const Installer& ext, const Installer& net, SharedHttp& table);
// spawn_process, is_process_alive, kill_process, over a new process table stored into `table`.
std::expected<void, std::string> register_processes(const Installer& ext, SharedProcesses& table);
// The eight raw HID functions over a new HID table (on `options.hid_api`) that lives with the
// interpreter state; fails when the HID layer cannot start.
std::expected<void, std::string> register_hid(const Installer& ext, const InjectOptions& options);

}  // namespace lua_extension
