/*
 * Checks the JSON call path that a native extension uses to reach the host, by running a scripted
 * extension fixture and comparing the lines it writes. Each script line names a moment ("start",
 * "destroy") and a call with a method, a reply buffer size and arguments. The fixture then records
 * the status, the reported length and, only if it was written, the reply. run() covers one
 * fixture's whole life on an ExtensionThread. The tests without the fixture check the null-context
 * refusal and the method table's names and gates directly.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "extension/native/callbacks.h"
#include "extension/native/dispatch/method_table.h"
#include "extension/native/harness.h"
#include "manager/change_hooks.h"

namespace plugin::extension::native {
namespace {

using ::test_support::ExtensionFixtureRoot;
using test_support::ExtensionThread;
using test_support::Services;
using test_support::wrote;
using Lines = std::vector<std::string>;

// The fixture's line for one call: the stored length is the reply's, and the reply shows only when
// it was written.
std::string call_line(const std::string& method, int status, const std::string& reply, bool written) {
  // len always holds the full reply size, even when the reply was not written. For example,
  // call_line("get_led_locks", 1, "[]", false) gives "call get_led_locks status=1 len=2 reply=".
  return "call " + method + " status=" + std::to_string(status) + " len=" + std::to_string(reply.size()) +
         " reply=" + (written ? reply : "");
}

std::string unknown(const std::string& name) {
  // The error reply the host gives for a name it cannot find in the method table, as dumped JSON
  // text, so it can be compared byte for byte.
  return nlohmann::json{{"error", "unknown native extension host method '" + name + "'"}}.dump();
}

class NativeCallJson : public ::testing::Test {
 protected:
  // Devices that the services' profile still holds are released when each test ends, after the
  // body and its thread have finished.
  ~NativeCallJson() override { services.profile.release_devices(); }

  // Runs the script's start lines and gives the lines written after "start".
  Lines run(const std::string& id, const Lines& script) {
    // The thread starts the fixture at once. wrote() confirms that "start" was written before the
    // thread is stopped, so the start lines have run.
    ExtensionThread thread(root.add(id, script), services);
    EXPECT_TRUE(wrote(root, id, "start"));
    // Stopping first ensures that the "stop" marker and every line before it are in the output
    // that is read next.
    thread.stop();
    Lines out = root.out(id);
    const auto start = std::find(out.begin(), out.end(), "start");
    const auto stop = std::find(out.begin(), out.end(), "stop");
    // Only the lines strictly between the two markers are kept, which is what the script's "start"
    // entries produced.
    return Lines(start + 1, stop);
  }

  ExtensionFixtureRoot root;
  Services services;
};

TEST_F(NativeCallJson, ReplyBufferProtocolByBufferSize) {
  // lock_leds refuses a call that has no string "port", whether it gets no arguments ("-") or an
  // empty object.
  const std::string missing_port = nlohmann::json{{"error", "missing string field 'port'"}}.dump();
  // In each line, "null" as the size means no reply buffer, and "-" means no arguments.
  const Lines out = run("ext.buffers", {
                                           "start call get_led_locks null -",
                                           "start call get_led_locks 1 -",
                                           "start call get_led_locks 2 -",
                                           "start call get_led_locks 64 -",
                                           "start call Get_led_locks 256 -",
                                           "start call net.tcp.nothing 256 -",
                                           "start call '' 256 -",
                                           "start call - 256 -",
                                           "start call get_led_locks 4 {\"port\":",
                                           "start call lock_leds 256 -",
                                           "start call lock_leds 3 -",
                                           "start call lock_leds null {}",
                                       });
  // "[]" is 2 bytes: with no buffer or a 1-byte buffer the status is 1, len=2 and nothing is
  // written, while 2 and 64 bytes give status 0 and the reply. Unknown names, including one
  // differing only in case, give -3 with the error reply. "''" and "-" both reach the host as the
  // empty name. Cut-off argument JSON gives -2 with len=-1. An error reply that does not fit (3
  // bytes, or no buffer) keeps -3 and its full length but is not written.
  EXPECT_EQ(out, (Lines{
                     call_line("get_led_locks", 1, "[]", false),
                     call_line("get_led_locks", 1, "[]", false),
                     call_line("get_led_locks", 0, "[]", true),
                     call_line("get_led_locks", 0, "[]", true),
                     call_line("Get_led_locks", -3, unknown("Get_led_locks"), true),
                     call_line("net.tcp.nothing", -3, unknown("net.tcp.nothing"), true),
                     call_line("''", -3, unknown(""), true),
                     call_line("-", -3, unknown(""), true),
                     "call get_led_locks status=-2 len=-1 reply=",
                     call_line("lock_leds", -3, missing_port, true),
                     call_line("lock_leds", -3, missing_port, false),
                     call_line("lock_leds", -3, missing_port, false),
                 }));
}

TEST_F(NativeCallJson, ARetriedCallIsAnsweredFromTheKeptReplyWithoutRunningTwice) {
  // The counter is atomic because the lock hook fires from calls made on the extension's thread,
  // while the test reads it here.
  std::atomic<int> changes{0};
  services.locks()->set_on_change([&](const std::vector<std::string>&) { ++changes; });
  const std::string args = R"({"port":"p","output_id":"o","indices":[1,2]})";
  // Each retry line calls once with the given buffer (none, then 3 bytes), both too small for the
  // 25-byte reply, and then calls again with room for the reported length.
  const Lines out = run("ext.retry", {"start retry lock_leds null " + args, "start retry lock_leds 3 " + args});
  const std::string reply = R"({"locked":2,"rejected":0})";
  EXPECT_EQ(out, (Lines{call_line("lock_leds", 1, reply, false), call_line("lock_leds", 0, reply, true),
                        call_line("lock_leds", 1, reply, false), call_line("lock_leds", 0, reply, true)}));
  // One lock per retried pair: two changes, not four (the stop's release adds one more).
  EXPECT_EQ(changes.load(), 3);
  // The hook is cleared before changes goes out of scope, so no later lock change reaches the dead
  // counter.
  services.locks()->set_on_change(nullptr);
}

TEST_F(NativeCallJson, CallsFromAThreadOfTheExtensionAreAnswered) {
  const Lines out = run("ext.thread", {"start thread call lock_leds 64 {\"port\":\"p\",\"output_id\":\"o\",\"indices\":[0]}",
                                       "start thread call get_led_locks null -"});
  // Each "thread call" writes three lines ("thread begin", its call line, "thread end"), so the
  // two call lines sit at indices 1 and 4.
  ASSERT_EQ(out.size(), 6u);
  EXPECT_EQ(out[1], call_line("lock_leds", 0, R"({"locked":1,"rejected":0})", true));
  // Only the prefix is compared: with no buffer the status is 1, and the length depends on the
  // lock list that the earlier call left.
  EXPECT_EQ(out[4].substr(0, 30), "call get_led_locks status=1 le");
}

// Calls made during "destroy", directly or from a thread the extension starts, get status -3 with
// the stopping error rather than a result.
TEST_F(NativeCallJson, CallsAfterTheCleanUpAreRefused) {
  ExtensionThread thread(root.add("ext.late", {"destroy call get_led_locks 256 -", "destroy thread call get_led_locks 256 -"}),
                         services);
  ASSERT_TRUE(wrote(root, "ext.late", "start"));
  thread.stop();
  const std::string stopping = R"({"error":"extension is stopping"})";
  const Lines out = root.out("ext.late");
  // The destroy lines run last, so the four lines they write end the output.
  EXPECT_EQ(Lines(out.end() - 4, out.end()),
            (Lines{call_line("get_led_locks", -3, stopping, true), "thread begin",
                   call_line("get_led_locks", -3, stopping, true), "thread end"}));
}

TEST(NativeCallJsonContext, ANullContextIsRefusedWithoutWriting) {
  // The buffer starts zeroed and the length starts at 77, so any write by the refused call would
  // show.
  std::uint8_t buffer[8] = {};
  std::size_t length = 77;
  // 13 is the length of "get_led_locks". The arguments pointer is null with length 0.
  EXPECT_EQ(extension_call_json(nullptr, "get_led_locks", 13, nullptr, 0, buffer, sizeof buffer, &length), -1);
  EXPECT_EQ(length, 77u);
  EXPECT_EQ(buffer[0], 0);
}

TEST(NativeMethodTable, ListsItsNamesAndMatchesByteForByte) {
  const auto& table = method_table();
  const auto names = table.names();
  // names() comes back in sorted order, which the exact list in the next test also relies on.
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  for (const char* name : {"lock_leds", "unlock_leds", "set_leds", "get_led_locks"}) {
    EXPECT_NE(table.find(name), nullptr) << name;
  }
  // Case changes, surrounding spaces, prefixes, other separators and the empty name all miss, so
  // lookup neither trims, folds case nor matches partly.
  for (const char* name : {"Lock_leds", "lock_leds ", " lock_leds", "lock", "leds.lock", ""}) {
    EXPECT_EQ(table.find(name), nullptr) << name;
  }
  // The bounds match the shortest name, "system" (6), and the longest,
  // "reset_scope_audio_processing_settings" (37).
  for (const auto& name : names) {
    EXPECT_GE(name.size(), 6u) << name;
    EXPECT_LE(name.size(), 37u) << name;
  }
}

// The whole host API that a native extension can call by name, and which of its methods are gated
// ("get_system_state" checks its permission itself, after reading the topic it depends on).
TEST(NativeMethodTable, HoldsExactlyTheHostApiWithItsGates) {
  // The list must stay in sorted order and match names() exactly, so adding a host method means
  // inserting it in its place here and raising the count of 128.
  const std::vector<std::string> all = {
      "begin_led_edit_preview", "cancel_plugin_import", "data_dir", "delete_plugin", "dismiss_persistent",
      "end_led_edit_preview", "ext_page_send", "flip_scope_layout", "get_audio_devices",
      "get_capture_config", "get_capture_fps", "get_capture_max_pixels", "get_capture_method",
      "get_core_config_dir", "get_current_media", "get_device", "get_device_config", "get_device_info",
      "get_devices", "get_displays", "get_effect_params", "get_effects", "get_led_locks",
      "get_linked_control", "get_media_session", "get_plugin_dir", "get_plugins",
      "get_scope_audio_device_index", "get_scope_audio_device_state", "get_scope_audio_processing_settings",
      "get_scope_screen_state", "get_shortcuts_config", "get_startup_status", "get_system_info",
      "get_system_state", "get_telemetry_enabled", "hid_close", "hid_enumerate", "hid_get_feature_report",
      "hid_open", "hid_open_path", "hid_read", "hid_send_feature_report", "hid_write", "http_close",
      "http_open", "http_read", "http_request", "http_stream", "import_plugin_package", "install_plugins",
      "is_process_alive", "keepalive_led_edit_preview", "kill_process", "list_system_state_topics",
      "lock_leds", "net.http.close", "net.http.read", "net.http.request", "net.http.stream", "net.tcp.close",
      "net.tcp.connect", "net.tcp.read", "net.tcp.read_exact", "net.tcp.write", "net.tcp.write_all",
      "notify", "notify_persistent", "open_core_config_dir", "open_plugin_data_dir", "open_plugin_dir",
      "page_emit", "plugin.data_dir", "plugin.info", "plugin.resource_dir", "refresh_plugins",
      "register_device", "remove_extension_device", "reset_plugin", "reset_scope_audio_processing_settings",
      "reset_scope_effect_params", "resource_dir", "scan_devices", "set_all_devices_power", "set_brightness",
      "set_capture_fps", "set_capture_max_pixels", "set_capture_method", "set_controller_plugins_enabled",
      "set_device_conflict_warning_ignored", "set_device_controller", "set_device_nickname", "set_effect",
      "set_effect_plugins_enabled", "set_extension_plugins_enabled", "set_leds", "set_linked_control",
      "set_locale", "set_output_leds_count", "set_output_nickname", "set_output_segments",
      "set_scope_audio_device_index", "set_scope_audio_processing_settings", "set_scope_brightness",
      "set_scope_effect", "set_scope_mode_paused", "set_scope_power", "set_scope_screen_index",
      "set_scope_screen_region", "set_shortcuts_config", "spawn_process", "system", "system.info",
      "tcp_close", "tcp_connect", "tcp_read", "tcp_read_exact", "tcp_recv", "tcp_recv_exact", "tcp_send",
      "tcp_write", "tcp_write_all", "unlock_leds", "update_device_settings", "update_effect_params",
      "update_led_edit_preview", "update_output", "update_scope_effect_params"};
  // A method counts as gated when its table entry has a non-null gate. "get_system_state" is
  // absent here because its permission check lives in its own code.
  const std::vector<std::string> gated = {
      "get_current_media", "get_media_session", "get_system_info", "hid_close",
      "hid_enumerate", "hid_get_feature_report", "hid_open", "hid_open_path", "hid_read",
      "hid_send_feature_report", "hid_write", "http_close", "http_open", "http_read", "http_request",
      "http_stream", "is_process_alive", "kill_process", "net.http.close", "net.http.read",
      "net.http.request", "net.http.stream", "net.tcp.close", "net.tcp.connect", "net.tcp.read",
      "net.tcp.read_exact", "net.tcp.write", "net.tcp.write_all", "spawn_process", "system", "system.info",
      "tcp_close", "tcp_connect", "tcp_read", "tcp_read_exact", "tcp_recv", "tcp_recv_exact", "tcp_send",
      "tcp_write", "tcp_write_all"};
  EXPECT_EQ(all.size(), 128u);
  EXPECT_EQ(method_table().names(), all);
  std::vector<std::string> with_gate;
  for (const auto& name : method_table().names()) {
    // find() cannot return null here, because each name comes from the table itself.
    if (method_table().find(name)->gate != nullptr) with_gate.push_back(name);
  }
  // with_gate is filled in names() order, so the gated list must also stay sorted.
  EXPECT_EQ(with_gate, gated);
}

}  // namespace
}  // namespace plugin::extension::native
