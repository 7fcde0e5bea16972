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

// "lock_leds", "unlock_leds", "set_leds", "get_led_locks".
void add_led_lock_methods(MethodTable& table);

// The TCP methods ("tcp_connect", "tcp_write", "tcp_write_all", "tcp_read", "tcp_read_exact",
// "tcp_close" with their aliases) and the HTTP methods ("http_request", "http_stream", "http_read",
// "http_close" with theirs).
void add_network_methods(MethodTable& table);

}  // namespace plugin::extension::native::methods
