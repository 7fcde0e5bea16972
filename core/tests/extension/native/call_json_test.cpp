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
  return "call " + method + " status=" + std::to_string(status) + " len=" + std::to_string(reply.size()) +
         " reply=" + (written ? reply : "");
}

std::string unknown(const std::string& name) {
  return nlohmann::json{{"error", "unknown native extension host method '" + name + "'"}}.dump();
}

class NativeCallJson : public ::testing::Test {
 protected:
  ~NativeCallJson() override { services.profile.release_devices(); }

  // Runs the script's start lines and gives the lines written after "start".
  Lines run(const std::string& id, const Lines& script) {
    ExtensionThread thread(root.add(id, script), services);
    EXPECT_TRUE(wrote(root, id, "start"));
    thread.stop();
    Lines out = root.out(id);
    const auto start = std::find(out.begin(), out.end(), "start");
    const auto stop = std::find(out.begin(), out.end(), "stop");
    return Lines(start + 1, stop);
  }

  ExtensionFixtureRoot root;
  Services services;
};

TEST_F(NativeCallJson, ReplyBufferProtocolByBufferSize) {
  const std::string missing_port = nlohmann::json{{"error", "missing string field 'port'"}}.dump();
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
  std::atomic<int> changes{0};
  services.locks()->set_on_change([&](const std::vector<std::string>&) { ++changes; });
  const std::string args = R"({"port":"p","output_id":"o","indices":[1,2]})";
  const Lines out = run("ext.retry", {"start retry lock_leds null " + args, "start retry lock_leds 3 " + args});
  const std::string reply = R"({"locked":2,"rejected":0})";
  EXPECT_EQ(out, (Lines{call_line("lock_leds", 1, reply, false), call_line("lock_leds", 0, reply, true),
                        call_line("lock_leds", 1, reply, false), call_line("lock_leds", 0, reply, true)}));
  // One lock per retried pair: two changes, not four (the stop's release adds one more).
  EXPECT_EQ(changes.load(), 3);
  services.locks()->set_on_change(nullptr);
}

TEST_F(NativeCallJson, CallsFromAThreadOfTheExtensionAreAnswered) {
  const Lines out = run("ext.thread", {"start thread call lock_leds 64 {\"port\":\"p\",\"output_id\":\"o\",\"indices\":[0]}",
                                       "start thread call get_led_locks null -"});
  ASSERT_EQ(out.size(), 6u);
  EXPECT_EQ(out[1], call_line("lock_leds", 0, R"({"locked":1,"rejected":0})", true));
  EXPECT_EQ(out[4].substr(0, 30), "call get_led_locks status=1 le");
}

TEST_F(NativeCallJson, CallsAfterTheCleanUpAreRefused) {
  ExtensionThread thread(root.add("ext.late", {"destroy call get_led_locks 256 -", "destroy thread call get_led_locks 256 -"}),
                         services);
  ASSERT_TRUE(wrote(root, "ext.late", "start"));
  thread.stop();
  const std::string stopping = R"({"error":"extension is stopping"})";
  const Lines out = root.out("ext.late");
  EXPECT_EQ(Lines(out.end() - 4, out.end()),
            (Lines{call_line("get_led_locks", -3, stopping, true), "thread begin",
                   call_line("get_led_locks", -3, stopping, true), "thread end"}));
}

TEST(NativeCallJsonContext, ANullContextIsRefusedWithoutWriting) {
  std::uint8_t buffer[8] = {};
  std::size_t length = 77;
  EXPECT_EQ(extension_call_json(nullptr, "get_led_locks", 13, nullptr, 0, buffer, sizeof buffer, &length), -1);
  EXPECT_EQ(length, 77u);
  EXPECT_EQ(buffer[0], 0);
}

TEST(NativeMethodTable, ListsItsNamesAndMatchesByteForByte) {
  const auto& table = method_table();
  const auto names = table.names();
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  for (const char* name : {"lock_leds", "unlock_leds", "set_leds", "get_led_locks"}) {
    EXPECT_NE(table.find(name), nullptr) << name;
  }
  for (const char* name : {"Lock_leds", "lock_leds ", " lock_leds", "lock", "leds.lock", ""}) {
    EXPECT_EQ(table.find(name), nullptr) << name;
  }
  for (const auto& name : names) {
    EXPECT_GE(name.size(), 6u) << name;
    EXPECT_LE(name.size(), 37u) << name;
  }
}

}  // namespace
}  // namespace plugin::extension::native
