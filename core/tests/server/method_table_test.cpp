// The method table answers exactly the API's 78 methods, no more and no fewer.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/method_table.h"

namespace server {
namespace {

// Compares the whole list from registered_method_names with a hand-kept one. Adding, renaming or
// dropping a handler in the table fails here until this list changes with it, and a duplicate
// registration fails as well, because the vectors then differ in length.
TEST(MethodTable, HoldsExactlyTheApisMethods) {
  // Sorted, as registered_method_names gives them.
  const std::vector<std::string> api = {
      "begin_led_edit_preview",
      "cancel_plugin_import",
      "delete_plugin",
      "end_led_edit_preview",
      "ext_page_send",
      "flip_scope_layout",
      "get_audio_devices",
      "get_capture_access_status",
      "get_capture_fps",
      "get_capture_max_pixels",
      "get_capture_method",
      "get_core_config_dir",
      "get_device",
      "get_device_config",
      "get_device_diagnostics",
      "get_devices",
      "get_displays",
      "get_effects",
      "get_led_locks",
      "get_linked_control",
      "get_plugin_dir",
      "get_plugins",
      "get_runtime_profile",
      "get_scope_audio_device_index",
      "get_scope_audio_processing_settings",
      "get_scope_screen_state",
      "get_shortcuts_config",
      "get_startup_status",
      "get_system_info",
      "get_telemetry_enabled",
      "get_telemetry_status",
      "import_plugin_package",
      "install_plugins",
      "keepalive_led_edit_preview",
      "member_auth_get_state",
      "member_auth_logout",
      "member_auth_poll_login",
      "member_auth_start_login",
      "open_core_config_dir",
      "open_plugin_data_dir",
      "open_plugin_dir",
      "refresh_plugins",
      "report_frontend_exception",
      "request_capture_access",
      "reset_plugin",
      "reset_scope_audio_processing_settings",
      "reset_scope_effect_params",
      "scan_devices",
      "set_all_devices_power",
      "set_brightness",
      "set_capture_fps",
      "set_capture_max_pixels",
      "set_capture_method",
      "set_controller_plugins_enabled",
      "set_device_conflict_warning_ignored",
      "set_device_controller",
      "set_device_nickname",
      "set_effect",
      "set_effect_plugins_enabled",
      "set_extension_plugins_enabled",
      "set_linked_control",
      "set_locale",
      "set_output_nickname",
      "set_output_segments",
      "set_scope_audio_device_index",
      "set_scope_audio_processing_settings",
      "set_scope_brightness",
      "set_scope_effect",
      "set_scope_mode_paused",
      "set_scope_power",
      "set_scope_screen_index",
      "set_scope_screen_region",
      "set_shortcuts_config",
      "set_telemetry_enabled",
      "update_device_settings",
      "update_effect_params",
      "update_led_edit_preview",
      "update_scope_effect_params",
  };
  // This guards the literal list itself. An entry added to or removed from it without updating the
  // expected count fails here, and ASSERT ends the test before the comparison runs against a list
  // of the wrong size.
  ASSERT_EQ(api.size(), 78u);
  // Vector equality is order-sensitive. The list above must therefore stay in the exact order
  // registered_method_names returns, not merely hold the same names.
  EXPECT_EQ(registered_method_names(), api);
}

} // namespace
} // namespace server
