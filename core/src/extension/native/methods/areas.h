#pragma once

// One function per area of native methods; each adds its rows to the method table. A new area
// gets a file of its own here and one line in `method_table()`.

#include "extension/native/dispatch/method_table.h"

namespace plugin::extension::native::methods {

// "system" (with "system.info", "get_system_info"), "plugin.info", "data_dir" (with
// "plugin.data_dir"), "resource_dir" (with "plugin.resource_dir"), "page_emit", "ext_page_send".
void add_basic_methods(MethodTable& table);

// "notify", "notify_persistent", "dismiss_persistent".
void add_notification_methods(MethodTable& table);

// "get_media_session" (with "get_current_media"), "list_system_state_topics", "get_system_state".
void add_media_state_methods(MethodTable& table);

// The device queries and settings, output layouts, registered devices and LED edit previews:
// "get_devices", "get_device" (with "get_device_info"), "get_device_config", "scan_devices",
// "set_device_nickname", "set_output_nickname", "set_device_controller",
// "set_device_conflict_warning_ignored", "update_device_settings", "set_output_leds_count",
// "update_output", "set_output_segments", "register_device", "remove_extension_device",
// "begin_led_edit_preview", "update_led_edit_preview", "keepalive_led_edit_preview",
// "end_led_edit_preview".
void add_device_methods(MethodTable& table);

// "lock_leds", "unlock_leds", "set_leds", "get_led_locks".
void add_led_lock_methods(MethodTable& table);

// The plug-in administration: "get_plugins", "import_plugin_package", "cancel_plugin_import",
// "install_plugins", "delete_plugin", "reset_plugin", "refresh_plugins", the three
// "set_*_plugins_enabled", "get_core_config_dir", "get_plugin_dir", "open_core_config_dir",
// "open_plugin_dir", "open_plugin_data_dir".
void add_plugin_admin_methods(MethodTable& table);

// Effect selection and tuning, power, brightness, layout flips, screen and audio sources of
// scopes, and linked control ("get_linked_control", "set_linked_control").
void add_scope_methods(MethodTable& table);

// "get_effects", "get_effect_params", "get_displays", "get_audio_devices".
void add_catalog_methods(MethodTable& table);

// "get_capture_config", "get_capture_max_pixels", "set_capture_max_pixels", "get_capture_fps",
// "set_capture_fps", "get_capture_method", "set_capture_method", "get_shortcuts_config",
// "set_shortcuts_config", "set_locale", "get_telemetry_enabled", "get_startup_status".
void add_settings_methods(MethodTable& table);

// "spawn_process", "is_process_alive", "kill_process".
void add_process_methods(MethodTable& table);

// "hid_enumerate", "hid_open", "hid_open_path", "hid_write", "hid_read", "hid_send_feature_report",
// "hid_get_feature_report", "hid_close".
void add_hid_methods(MethodTable& table);

// The TCP methods ("tcp_connect", "tcp_write", "tcp_write_all", "tcp_read", "tcp_read_exact",
// "tcp_close" with their aliases) and the HTTP methods ("http_request", "http_stream", "http_read",
// "http_close" with theirs).
void add_network_methods(MethodTable& table);

}  // namespace plugin::extension::native::methods
