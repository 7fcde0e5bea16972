/*
 * Checks that installing the Lua host API with a list of permission strings exposes exactly the
 * matching function groups under `ext` and `ext.net`, and returns runtime resources (process
 * table, TCP and HTTP handles) only for the groups granted. Each case swaps a fresh interpreter
 * into the fixture before installing, so one case's globals cannot reach the next. Further tests
 * check that dangerous permissions are logged in the order their groups are installed. They also
 * check that a group that fails to start leaves no `ext` global and an empty Lua stack, and that
 * the resources' cleanup kills spawned processes and may run twice.
 */
#include "extension/lua/host_api.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "extension/lua/ext_support.h"
#include "kit/fake_hid.h"
#include "kit/log_fields.h"
#include "logging/logging.h"

namespace lua_extension::test {
namespace {

using Names = std::set<std::string>;

// Every name `ext` holds when no permission is granted; every expected set in the cases below is
// this set plus the names of the granted groups.
const Names BASE = {"data_dir", "resource_dir", "plugin",   "sleep",       "trace",       "debug",
                    "info",     "log",          "warn",     "error",       "page_emit",   "ext_page_send",
                    "json_encode", "json_decode", "notify", "notify_persistent", "dismiss_persistent",
                    "get_devices", "get_device_info", "get_device_config", "scan_devices", "set_device_nickname",
                    "set_output_nickname", "set_device_controller", "set_device_conflict_warning_ignored",
                    "update_device_settings", "set_output_leds_count", "update_output", "set_output_segments",
                    "register_device", "remove_extension_device", "begin_led_edit_preview",
                    "update_led_edit_preview", "keepalive_led_edit_preview", "end_led_edit_preview",
                    "lock_leds", "unlock_leds", "set_leds", "get_led_locks",
                    "get_effects", "get_effect_params", "get_displays", "get_audio_devices",
                    "get_startup_status", "get_shortcuts_config", "set_shortcuts_config", "get_telemetry_enabled",
                    "set_locale", "get_capture_config", "get_capture_max_pixels", "set_capture_max_pixels",
                    "get_capture_fps", "set_capture_fps", "get_capture_method", "set_capture_method",
                    "list_system_state_topics", "get_system_state",
                    "get_scope_screen_state", "get_scope_audio_device_state", "get_scope_audio_device_index",
                    "get_scope_audio_processing_settings", "get_linked_control", "set_linked_control",
                    "set_all_devices_power", "flip_scope_layout", "set_scope_screen_index", "set_scope_screen_region",
                    "set_scope_audio_device_index", "set_scope_audio_processing_settings",
                    "reset_scope_audio_processing_settings", "set_scope_effect", "update_scope_effect_params",
                    "update_effect_params", "reset_scope_effect_params", "set_scope_mode_paused", "set_scope_power",
                    "set_scope_brightness", "set_brightness", "set_effect",
                    "get_core_config_dir", "get_plugin_dir", "open_core_config_dir", "open_plugin_dir",
                    "open_plugin_data_dir", "get_plugins", "import_plugin_package", "cancel_plugin_import",
                    "install_plugins", "delete_plugin", "reset_plugin", "refresh_plugins",
                    "set_controller_plugins_enabled", "set_effect_plugins_enabled", "set_extension_plugins_enabled"};

// Takes the set by value and returns the enlarged copy, so BASE and the other constants are never
// changed.
Names with(Names names, std::initializer_list<std::string> more) {
  names.insert(more.begin(), more.end());
  return names;
}

// The flat network functions, and the functions of ext.net.tcp and ext.net.http.
const Names TCP_FLAT = {"tcp_connect", "tcp_send", "tcp_recv", "tcp_recv_exact", "tcp_close", "tcp_write_all"};
// With TCP_FLAT, these are the flat `ext` names a network grant adds beside the `ext.net` table.
const Names HTTP_FLAT = {"http_request", "http_open", "http_read", "http_close"};
// The keys expected in each subtable of `ext.net`; in the http group `stream` sits beside `open`.
const std::map<std::string, Names> NET_GROUPS = {
    {"tcp", {"connect", "write", "write_all", "read", "read_exact", "close"}},
    {"http", {"request", "stream", "open", "read", "close"}}};

// Overload for adding a whole set, used to nest TCP_FLAT and HTTP_FLAT onto BASE.
Names with(Names names, const Names& more) {
  names.insert(more.begin(), more.end());
  return names;
}

class HostApiGates : public ExtTest {
 protected:
  // The keys of the table that `expression` gives; none when it is not a table.
  std::optional<Names> keys(const std::string& expression) {
    // Lua joins the keys with commas because `pairs` gives no fixed order; comparing them as a set
    // keeps the result independent of that order.
    auto got = run("local t = " + expression +
                   " if type(t) ~= 'table' then return nil end "
                   "local out = {} for k in pairs(t) do out[#out + 1] = k end return table.concat(out, ',')");
    // A failed chunk or a nil result means the expression was not a table; the stack is emptied
    // either way so the next `run` starts clean.
    if (!got || lua_isnil(L(), -1)) {
      lua_settop(L(), 0);
      return std::nullopt;
    }
    Names names;
    std::string text = lua_tostring(L(), -1);
    lua_settop(L(), 0);
    std::size_t start = 0;
    // The `!text.empty()` test makes an empty table give an empty set rather than a set holding
    // "". For "a,b": the comma at 1 gives "a", start becomes 2, no comma is left, substr(2, npos -
    // 2) gives "b", then the loop breaks.
    while (start <= text.size() && !text.empty()) {
      const auto comma = text.find(',', start);
      names.insert(text.substr(start, comma - start));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    return names;
  }
};

// Names must match exactly: capitalised forms, a trailing space, "hid", "processes", "native" and
// unknown "system:" names grant nothing. "network" grants both tcp and http, the same as listing
// "network:tcp" and "network:http" together.
TEST_F(HostApiGates, EachPermissionListGetsExactlyItsGroups) {
  struct Case {
    std::vector<std::string> permissions;
    Names ext;
    std::optional<Names> net;
    bool processes, tcp, http;
  };
  const std::vector<Case> cases = {
      {{}, BASE, std::nullopt, false, false, false},
      {{"system:info"}, with(BASE, {"system", "get_system_info"}), std::nullopt, false, false, false},
      {{"media:session"}, with(BASE, {"get_media_session", "get_current_media"}), std::nullopt, false, false, false},
      {{"network:tcp"}, with(with(BASE, {"net"}), TCP_FLAT), Names{"tcp"}, false, true, false},
      {{"network:http"}, with(with(BASE, {"net"}), HTTP_FLAT), Names{"http"}, false, false, true},
      {{"network"}, with(with(with(BASE, {"net"}), TCP_FLAT), HTTP_FLAT), Names{"http", "tcp"}, false, true, true},
      {{"network:tcp", "network:http"}, with(with(with(BASE, {"net"}), TCP_FLAT), HTTP_FLAT), Names{"http", "tcp"},
       false, true, true},
      {{"Network", "MEDIA:SESSION", "system:Info", "process "}, BASE, std::nullopt, false, false, false},
      {{"process"}, with(BASE, {"spawn_process", "is_process_alive", "kill_process"}), std::nullopt, true, false, false},
      {{"hardware:hid"},
       with(BASE, {"hid_enumerate", "hid_open", "hid_open_path", "hid_write", "hid_read", "hid_send_feature_report",
                   "hid_get_feature_report", "hid_close"}),
       std::nullopt, false, false, false},
      {{"hardware:HID", "hid", "processes"}, BASE, std::nullopt, false, false, false},
      {{"native", "system:process", "system:window-focus"}, BASE, std::nullopt, false, false, false},
  };
  for (const auto& c : cases) {
    // A new interpreter with the standard libraries replaces the fixture's state for each case;
    // the previous one is left in `fresh`.
    lua::State fresh = lua::new_state();
    luaL_openlibs(fresh.get());
    std::swap(state_, fresh);
    auto installed = install(c.permissions);
    ASSERT_TRUE(installed.has_value()) << installed.error();
    const std::string label = ::testing::PrintToString(c.permissions);
    // Wrapped in an optional so that a missing `ext` table (nullopt) fails the comparison instead
    // of matching.
    EXPECT_EQ(keys("ext"), std::optional<Names>(c.ext)) << label;
    EXPECT_EQ(keys("ext.net"), c.net) << label;
    // The `network` resource follows the tcp grant and `http` follows the http grant, so
    // "network:http" alone leaves `network` null.
    EXPECT_EQ(installed->processes != nullptr, c.processes) << label;
    EXPECT_EQ(installed->network != nullptr, c.tcp) << label;
    EXPECT_EQ(installed->http != nullptr, c.http) << label;
    if (c.ext.contains("get_media_session")) {
      // media:session installs one function under two names, so the two fields must be the very
      // same function value.
      EXPECT_EQ(eval("rawequal(ext.get_media_session, ext.get_current_media)"), "true");
    }
    if (c.net) {
      for (const auto& group : *c.net) {
        EXPECT_EQ(keys("ext.net." + group), NET_GROUPS.at(group)) << label << " " << group;
      }
    }
    // A function of an ungranted group is simply absent.
    if (!c.processes) {
      EXPECT_EQ(eval("ext.spawn_process"), "nil") << label;
    }
    if (!c.ext.contains("hid_open")) {
      EXPECT_EQ(eval("ext.hid_open"), "nil") << label;
    }
  }
}

// Only "process" and "hardware:hid" are logged as dangerous; "media:session" is not. The records
// come out as process before hardware:hid although the list names hid first, so the log follows
// installation order and not the order of the list. Each record carries this extension's id.
TEST_F(HostApiGates, DangerousPermissionsAreLoggedInInstallationOrder) {
  // The fake HID API is handed in through InjectOptions, so no real device enumeration takes
  // place.
  auto hid = std::make_shared<::test_support::FakeHidApi>();
  logging::CaptureSink sink;
  auto installed = install({"hardware:hid", "media:session", "process"}, InjectOptions{hid});
  ASSERT_TRUE(installed.has_value()) << installed.error();
  EXPECT_EQ(::test_support::logged_fields(sink, "dangerous plugin permission enabled", "permission"),
            (std::vector<std::string>{"process", "hardware:hid"}));
  EXPECT_EQ(::test_support::logged_fields(sink, "dangerous plugin permission enabled", "extension_id"),
            (std::vector<std::string>{id, id}));
  // The HID table lives with the interpreter.
  lua_getfield(L(), LUA_REGISTRYINDEX, HID_TABLE_KEY);
  // The registry slot must hold a HidTableBox userdata, which ties the HID table to this
  // interpreter.
  EXPECT_NE(lua::to_userdata<HidTableBox>(L(), -1), nullptr);
  lua_pop(L(), 1);
}

TEST_F(HostApiGates, AGroupThatCannotStartLeavesNoExtAndReleasesWhatWasMade) {
  auto hid = std::make_shared<::test_support::FakeHidApi>();
  // Makes HID enumeration fail, so the hardware:hid group, installed after process and network,
  // cannot start.
  hid->fail_enumeration("no HID here");
  logging::CaptureSink sink;
  auto installed = install({"process", "network", "hardware:hid"}, InjectOptions{hid});
  ASSERT_FALSE(installed.has_value());
  // The enumeration message is passed through inside the install error text.
  EXPECT_EQ(installed.error(), "Failed to initialise HID API: no HID here");
  // The whole install is undone: no partial `ext` is left behind, and nothing is left on the Lua
  // stack either.
  EXPECT_EQ(eval("ext"), "nil");
  EXPECT_EQ(lua_gettop(L()), 0);
  // The record of the group that failed came before its failure.
  EXPECT_EQ(::test_support::logged_fields(sink, "dangerous plugin permission enabled", "permission"),
            (std::vector<std::string>{"process", "hardware:hid"}));
}

// Spawns a long `sleep` under the process table's lock, then cleans up. The first handle is 1, and
// after cleanup that handle is unknown, so the process was removed from the table. A second
// cleanup must still succeed. After a move, the process table pointer is still set, so cleanup
// empties the table without dropping it.
TEST_F(HostApiGates, ResourcesReleaseTheirTablesAndMayDoSoTwice) {
  auto installed = install({"process", "network"});
  ASSERT_TRUE(installed.has_value()) << installed.error();
  auto spawned = installed->processes->with_lock([](plugin::extension::ProcessHandles& table) {
    return table.spawn("sleep", {"3600"}, false, std::nullopt);
  });
  ASSERT_TRUE(spawned.has_value()) << spawned.error();
  const std::uint64_t handle = *spawned;
  installed->cleanup();
  auto alive = installed->processes->with_lock(
      [&](plugin::extension::ProcessHandles& table) { return table.is_alive(handle); });
  ASSERT_FALSE(alive.has_value());  // killed and taken out of the table
  EXPECT_EQ(alive.error(), "Invalid process handle 1");
  installed->cleanup();              // nothing left to do
  // Moving the resources after cleanup must keep the process table pointer non-null.
  ExtensionRuntimeResources moved = std::move(*installed);
  EXPECT_NE(moved.processes, nullptr);
}

}  // namespace
}  // namespace lua_extension::test
