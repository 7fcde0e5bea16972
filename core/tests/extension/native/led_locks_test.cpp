/*
 * Tests LED locks through the native host's C entries and its JSON methods, using two hosts on one
 * Services so that both share a single lock manager. `call` goes through extension_call_json the
 * way a library would, and `colours` flattens the manager's snapshot for one port and output into
 * index and colour pairs. The fixture connects the lock manager to the recording broadcaster so
 * announcements can be checked, and disconnects it before releasing the profile. The last two
 * tests check the gated methods of the method table and the gate functions directly.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "extension/native/callbacks.h"
#include "extension/native/dispatch/gates.h"
#include "extension/native/dispatch/method_table.h"
#include "extension/native/harness.h"
#include "extension/native/host.h"
#include "manager/change_hooks.h"

namespace plugin::extension::native {
namespace {

using nlohmann::json;
using test_support::make_host;
using test_support::Services;

// A JSON call through the C entry: the status and the reply text.
std::pair<int, std::string> call(NativeExtensionHost& host, const std::string& method, const std::string& args) {
  // A 4096-byte reply buffer, and `length` receives how many bytes the host wrote. Empty args pass
  // a null pointer, which the listing test uses to call with no arguments.
  std::string buffer(4096, '\0');
  std::size_t length = 0;
  const int status = extension_call_json(&host, method.data(), method.size(), args.empty() ? nullptr : args.data(),
                                         args.size(), reinterpret_cast<std::uint8_t*>(buffer.data()), buffer.size(),
                                         &length);
  // The reply text is kept for status 0 and for -3, whose reply is the error object; any other
  // status returns empty text.
  buffer.resize(status == 0 || status == -3 ? length : 0);
  return {status, buffer};
}

std::vector<std::pair<std::size_t, interface::Color>> colours(Services& services, const std::string& port,
                                                              const std::string& output) {
  std::vector<std::pair<std::size_t, interface::Color>> out;
  // Lock groups from every owner that match the port and output are flattened and sorted by LED
  // index, so the comparison does not depend on owner order.
  for (const auto& locks : services.locks()->snapshot(port, output)) {
    for (const auto& led : locks.locked_leds) out.emplace_back(led.led_index, led.color);
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

class NativeLedLocks : public ::testing::Test {
 protected:
  // Connects lock changes to broadcaster events, which the announcement test reads.
  NativeLedLocks() { manager::init_lock_change_callback(services.profile.manager(), services.broadcaster); }
  ~NativeLedLocks() override {
    services.locks()->set_on_change(nullptr);
    services.profile.release_devices();
  }

  Services services;
  // Both hosts share one Services and therefore compete for the same LEDs.
  std::unique_ptr<NativeExtensionHost> first = make_host("ext.first", services);
  std::unique_ptr<NativeExtensionHost> second = make_host("ext.second", services);
};

TEST_F(NativeLedLocks, CountsAndRefusalsBetweenTwoExtensionsThroughBothEntries) {
  const std::size_t one[] = {1};
  std::size_t locked = 9, refused = 9;
  ASSERT_EQ(extension_lock_leds(first.get(), "p", 1, "o", 1, one, 1, &locked, &refused), 0);
  EXPECT_EQ(std::make_pair(locked, refused), (std::pair<std::size_t, std::size_t>(1, 0)));

  // LED 1 belongs to the first host, so the second takes 0 and 2 and is refused 1.
  EXPECT_EQ(call(*second, "lock_leds", R"({"port":"p","output_id":"o","indices":[0,1,2]})"),
            std::make_pair(0, std::string(R"({"locked":2,"rejected":1})")));
  const std::size_t all[] = {0, 1, 2};
  // Locking an LED the caller already holds counts as locked, so the first host gets 1 for its LED
  // 1 and is refused 0 and 2.
  ASSERT_EQ(extension_lock_leds(first.get(), "p", 1, "o", 1, all, 3, &locked, &refused), 0);
  EXPECT_EQ(std::make_pair(locked, refused), (std::pair<std::size_t, std::size_t>(1, 2)));

  // Colours: only the caller's own LEDs take them; locking again keeps a colour.
  EXPECT_EQ(call(*second, "set_leds", R"({"port":"p","output_id":"o","colors":[[255,0,0],[1,2,3],[0,0,255]]})"),
            std::make_pair(0, std::string("null")));
  // The C entry names an index for each colour. Index 2 belongs to the second host, so only LED 1
  // becomes 9,9,9, while the JSON set_leds above coloured by position, skipping position 1.
  const CorvaneLedColor paint[] = {{1, 9, 9, 9}, {2, 7, 7, 7}};
  ASSERT_EQ(extension_set_leds_rgb(first.get(), "p", 1, "o", 1, paint, 2), 0);
  EXPECT_EQ(call(*second, "lock_leds", R"({"port":"p","output_id":"o","indices":[0]})").second,
            R"({"locked":1,"rejected":0})");
  using Colours = std::vector<std::pair<std::size_t, interface::Color>>;
  EXPECT_EQ(colours(services, "p", "o"), (Colours{{0, {255, 0, 0}}, {1, {9, 9, 9}}, {2, {0, 0, 255}}}));

  // Releasing: only the caller's own.
  const std::size_t both[] = {1, 2};
  // The first host asks to unlock 1 and 2 but holds only 1, so LED 2 stays with the second host
  // and keeps its blue.
  ASSERT_EQ(extension_unlock_leds(first.get(), "p", 1, "o", 1, both, 2), 0);
  EXPECT_EQ(colours(services, "p", "o"), (Colours{{0, {255, 0, 0}}, {2, {0, 0, 255}}}));
  EXPECT_EQ(call(*second, "unlock_leds", R"({"port":"p","output_id":"o","indices":[0,2]})").second, "null");
  EXPECT_TRUE(colours(services, "p", "o").empty());
}

// The cases are ordered so that each breaks one rule after the earlier checks pass: a null context
// comes before everything, a null array with a nonzero count comes before empty texts, and a null
// array with count 0 succeeds as an empty request.
TEST_F(NativeLedLocks, CallbackStatusesInTheirOrderChangeNothing) {
  struct Case {
    const char* name;
    bool context;
    bool array;
    std::size_t count;
    const char* port;
    const char* output;
    int status;
  };
  const std::vector<Case> cases = {
      {"no context before all", false, false, 3, "", "", -1},
      {"null array before empty texts", true, false, 3, "", "", -2},
      {"empty port", true, true, 1, "", "o", -3},
      {"null port", true, true, 1, nullptr, "o", -3},
      {"empty output", true, true, 1, "p", "", -3},
      {"null array with no count", true, false, 0, "p", "o", 0},
      {"done", true, true, 1, "p", "o", 0},
  };
  const std::size_t indices[] = {4};
  const CorvaneLedColor colors[] = {{4, 1, 2, 3}};
  // Lock, colour and unlock run in that order for each case, so every successful case releases
  // what it took.
  for (const auto& c : cases) {
    void* ctx = c.context ? static_cast<void*>(first.get()) : nullptr;
    const std::size_t port_len = c.port == nullptr ? 0 : std::strlen(c.port);
    const std::size_t output_len = std::strlen(c.output);
    // The 99 values show that a failing call leaves both outputs unwritten.
    std::size_t locked = 99, refused = 99;
    EXPECT_EQ(extension_lock_leds(ctx, c.port, port_len, c.output, output_len, c.array ? indices : nullptr, c.count,
                                  &locked, &refused),
              c.status)
        << c.name;
    if (c.status != 0) {
      EXPECT_EQ(std::make_pair(locked, refused), (std::pair<std::size_t, std::size_t>(99, 99))) << c.name;
    }
    EXPECT_EQ(extension_set_leds_rgb(ctx, c.port, port_len, c.output, output_len, c.array ? colors : nullptr, c.count),
              c.status)
        << c.name;
    EXPECT_EQ(extension_unlock_leds(ctx, c.port, port_len, c.output, output_len, c.array ? indices : nullptr, c.count),
              c.status)
        << c.name;
  }
  // Only the successful cases touched the lock manager, and their lock was released again.
  EXPECT_TRUE(services.locks()->snapshot(std::nullopt, std::nullopt).empty());
}

// The port bytes 'p' and 0xff are not valid UTF-8, so the lock is stored under 'p' followed by the
// UTF-8 replacement character, and only that decoded text finds it. Null count outputs are
// accepted.
TEST_F(NativeLedLocks, InvalidUtf8IsReplacedAndOutputIdsMatchTheirDecodedText) {
  const std::size_t one[] = {0};
  ASSERT_EQ(extension_lock_leds(first.get(), "p\xff", 2, "o", 1, one, 1, nullptr, nullptr), 0);
  EXPECT_EQ(services.locks()->snapshot("p\xef\xbf\xbd", "o").size(), 1u);
}

// JSON errors return status -3 with {"error": text}. Only 'output_id' is read, not 'outputId'; the
// port is checked before output_id, and both are checked before indices or colors.
TEST_F(NativeLedLocks, MethodArgumentErrors) {
  struct Case {
    const char* method;
    const char* args;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"lock_leds", R"({"output_id":"o","indices":[]})", "missing string field 'port'"},
      {"lock_leds", R"({"port":"p","outputId":"o","indices":[]})", "missing string field 'output_id'"},
      {"lock_leds", R"({"port":"p","output_id":"o"})", "missing indices"},
      {"unlock_leds", R"({"port":"p","output_id":"o"})", "missing indices"},
      {"unlock_leds", R"({"port":1,"output_id":"o","indices":[]})", "missing string field 'port'"},
      {"set_leds", R"({"port":"p","output_id":"o"})", "missing colors"},
      {"set_leds", R"({"port":"p","indices":[]})", "missing string field 'output_id'"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call(*first, c.method, c.args), std::make_pair(-3, json{{"error", c.error}}.dump())) << c.args;
  }
}

// Any host sees every extension's locks with their owner ids, here port a before port b. Only
// string filters apply: a numeric port, a null output_id or the key 'outputId' filters nothing,
// and both groups return.
TEST_F(NativeLedLocks, ListsEveryExtensionsLocksWithStringFiltersOnly) {
  ASSERT_EQ(call(*first, "lock_leds", R"({"port":"a","output_id":"o1","indices":[3]})").first, 0);
  ASSERT_EQ(call(*second, "lock_leds", R"({"port":"b","output_id":"o2","indices":[1]})").first, 0);
  const auto all = json::parse(call(*first, "get_led_locks", "").second);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0]["port"], "a");
  EXPECT_EQ(all[0]["locked_leds"][0]["owner"], "ext.first");
  EXPECT_EQ(all[1]["port"], "b");
  EXPECT_EQ(all[1]["locked_leds"][0]["owner"], "ext.second");
  const auto one = json::parse(call(*first, "get_led_locks", R"({"port":"b","output_id":"o2"})").second);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0]["output_id"], "o2");
  EXPECT_EQ(json::parse(call(*first, "get_led_locks", R"({"port":5,"output_id":null})").second).size(), 2u);
  EXPECT_EQ(json::parse(call(*first, "get_led_locks", R"({"outputId":"o2"})").second).size(), 2u);
}

// Locking and unlocking each produce one 'led-locks-changed' event, while colouring and a lock
// that took nothing produce none. The first event names the affected port and counts two LEDs; the
// last has an empty lock list.
TEST_F(NativeLedLocks, TakingAndReleasingAreAnnouncedButColouringIsNot) {
  const std::size_t leds[] = {0, 1};
  ASSERT_EQ(extension_lock_leds(first.get(), "p", 1, "o", 1, leds, 2, nullptr, nullptr), 0);
  const CorvaneLedColor paint[] = {{0, 1, 1, 1}};
  ASSERT_EQ(extension_set_leds_rgb(first.get(), "p", 1, "o", 1, paint, 1), 0);
  ASSERT_EQ(call(*second, "lock_leds", R"({"port":"p","output_id":"o","indices":[0]})").second,
            R"({"locked":0,"rejected":1})");  // nothing locked: nothing announced
  ASSERT_EQ(extension_unlock_leds(first.get(), "p", 1, "o", 1, leds, 2), 0);
  const auto events = services.broadcaster->events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, "led-locks-changed");
  EXPECT_EQ(events[0].data["affectedPorts"], json::array({"p"}));
  EXPECT_EQ(events[0].data["locks"][0]["locked_led_count"], 2);
  EXPECT_EQ(events[1].name, "led-locks-changed");
  EXPECT_EQ(events[1].data["locks"], json::array());
}

// After refuse_calls, the C entry returns -1, the same status as a null context, and JSON methods
// answer "extension is stopping"; nothing reaches the lock manager.
TEST_F(NativeLedLocks, RefusedAfterTheCleanUpBegan) {
  first->refuse_calls();
  const std::size_t leds[] = {0};
  EXPECT_EQ(extension_lock_leds(first.get(), "p", 1, "o", 1, leds, 1, nullptr, nullptr), -1);
  EXPECT_EQ(call(*first, "get_led_locks", "").second, R"({"error":"extension is stopping"})");
  EXPECT_TRUE(services.locks()->snapshot(std::nullopt, std::nullopt).empty());
}

// Walks every method in the table that has a gate and dispatches it on a host with no permissions.
// Each argument set, including null and an array, must be refused with an error that begins with
// 'missing '.
TEST(NativeGates, EveryGatedMethodIsRefusedWithoutItsPermissionWhateverItsArguments) {
  Services services;
  auto bare = make_host("ext.bare", services);
  const std::vector<json> argument_sets = {nullptr, json::object(), json{{"topic", "process"}}, json::array({1})};
  for (const auto& name : method_table().names()) {
    const Method* method = method_table().find(name);
    if (method->gate == nullptr) continue;
    for (const auto& args : argument_sets) {
      const auto result = dispatch(method_table(), *bare, name, args);
      ASSERT_FALSE(result.has_value()) << name;
      EXPECT_TRUE(result.error().rfind("missing ", 0) == 0) << name << ": " << result.error();
    }
  }
}

// Permissions match as exact strings, so case and a trailing space matter. 'network' grants both
// TCP and HTTP, but neither sub-permission grants the other, and the media gate words its error
// differently from the rest.
TEST(NativeGates, PermissionsAreExactStringsAndNetworkGrantsBoth) {
  using Gate = std::expected<void, std::string> (*)(const NativeExtensionHost&, const json&);
  struct Case {
    const char* name;
    Gate gate;
    std::vector<std::string> permissions;
    std::optional<std::string> error;  // none: passes
  };
  const std::vector<Case> cases = {
      {"tcp by network", &gate_tcp, {"network"}, std::nullopt},
      {"tcp by itself", &gate_tcp, {"network:tcp"}, std::nullopt},
      {"tcp not by http", &gate_tcp, {"network:http"}, "missing permission 'network:tcp'"},
      {"http by network", &gate_http, {"network"}, std::nullopt},
      {"http not by tcp", &gate_http, {"network:tcp"}, "missing permission 'network:http'"},
      {"process", &gate_process, {"process"}, std::nullopt},
      {"process case", &gate_process, {"Process"}, "missing permission 'process'"},
      {"hid", &gate_hid, {"hardware:hid"}, std::nullopt},
      {"hid blank", &gate_hid, {"hardware:hid "}, "missing permission 'hardware:hid'"},
      {"system info", &gate_system_info, {"system:info"}, std::nullopt},
      {"system info missing", &gate_system_info, {}, "missing permission 'system:info'"},
      {"media", &gate_media_session, {"media:session"}, std::nullopt},
      {"media missing", &gate_media_session, {"media"}, "missing media:session permission"},
  };
  // Each case builds a fresh host with only its own permissions and calls the gate with an empty
  // object.
  Services services;
  for (const auto& c : cases) {
    auto host = make_host("ext.gate", services, c.permissions);
    const auto passed = c.gate(*host, json::object());
    if (c.error) {
      EXPECT_EQ(passed, std::unexpected(*c.error)) << c.name;
    } else {
      EXPECT_TRUE(passed.has_value()) << c.name;
    }
  }
}

}  // namespace
}  // namespace plugin::extension::native
