/*
 * Tests the bridge that turns JSON-RPC "event" notifications from the WebSocket broadcaster into
 * calls on a callback. A parse table fixes which messages are forwarded. A second test starts the
 * bridge after the broadcaster's ring has overflowed and checks what is forwarded, what is logged
 * and how the bridge ends. Forwarded records the callbacks under a mutex because they run on the
 * I/O thread while the test thread polls them.
 */
#include "runtime/event_bridge.h"

#include <mutex>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "kit/eventually.h"
#include "kit/log_fields.h"
#include "logging/logging.h"

namespace {

// Accepted messages have method exactly "event" and params holding a string "event"; missing data
// becomes null and the jsonrpc version is not checked. Rejected are a capitalised method, a
// non-string name, params that are not an object, missing params, arrays and non-JSON, and the
// names "startup-status-changed" and "plugins-changed" even when well formed.
TEST(ExtensionEventBridge, ParseTable) {
  struct Case {
    std::string_view text;
    std::optional<std::pair<std::string, nlohmann::json>> expected;
  };
  const std::vector<Case> cases = {
      {R"({"jsonrpc":"2.0","method":"event","params":{"data":[],"event":"devices-changed"}})",
       std::pair{std::string("devices-changed"), nlohmann::json::array()}},
      {R"({"method":"event","params":{"event":"led-locks-changed"}})",
       std::pair{std::string("led-locks-changed"), nlohmann::json(nullptr)}},
      {R"({"jsonrpc":"1.0","method":"event","params":{"data":{"a":1},"event":"system.focus.changed"}})",
       std::pair{std::string("system.focus.changed"), nlohmann::json{{"a", 1}}}},
      {R"({"method":"Event","params":{"event":"devices-changed"}})", std::nullopt},
      {R"({"method":"event","params":{"event":7}})", std::nullopt},
      {R"({"method":"event","params":"devices-changed"})", std::nullopt},
      {R"({"method":"event"})", std::nullopt},
      {R"({"method":"event","params":{"data":{},"event":"startup-status-changed"}})", std::nullopt},
      {R"({"method":"event","params":{"event":"plugins-changed"}})", std::nullopt},
      {R"([1,2])", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(runtime::parse_extension_broadcast_event(c.text), c.expected);
  }
}

class Forwarded {
 public:
  void add(std::string_view name, const nlohmann::json& data) {
    std::lock_guard lock(mutex_);
    // Numeric data is appended after '#', so a devices-changed event carrying 7 is stored as
    // "devices-changed#7"; any other data stores only the name.
    items_.push_back(data.is_number() ? std::string(name) + "#" + data.dump() : std::string(name));
  }
  std::vector<std::string> items() const {
    std::lock_guard lock(mutex_);
    return items_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> items_;
};

// The broadcaster's ring holds four events. Eleven are emitted before the loop runs, so only
// devices 7, 8 and 9 and startup-status 99 survive, and seven are dropped. startup-status is
// filtered out, which leaves three forwarded items.
TEST(ExtensionEventBridge, GoesOnAfterFallingBehind) {
  auto broadcaster = server::WsEventBroadcaster::create(4);
  Forwarded forwarded;
  logging::CaptureSink sink(logging::Level::Warn);
  boost::asio::io_context io;
  runtime::spawn_extension_event_bridge(io.get_executor(), *broadcaster,
                                        [&](std::string_view name, const nlohmann::json& data) { forwarded.add(name, data); });
  // Ten events before the bridge runs at all: the ring keeps the newest four.
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(broadcaster->emit_event("devices-changed", i));
  ASSERT_TRUE(broadcaster->emit_event("startup-status-changed", 99));
  // The bridge was only spawned on io, so it first runs here, after the overflow.
  std::thread runner([&] { io.run(); });
  ASSERT_TRUE(test_support::eventually([&] { return forwarded.items().size() == 3; }));
  // Later events still arrive.
  ASSERT_TRUE(broadcaster->emit_event("led-locks-changed", 11));
  ASSERT_TRUE(test_support::eventually([&] { return forwarded.items().size() == 4; }));
  EXPECT_EQ(forwarded.items(), (std::vector<std::string>{"devices-changed#7", "devices-changed#8", "devices-changed#9",
                                                         "led-locks-changed#11"}));
  // The warning reports 7 dropped: eleven emitted minus the four the ring kept.
  EXPECT_EQ(test_support::logged_fields(sink, "extension event bridge lagged behind event stream; dropping stale events",
                                        "dropped_event_count"),
            std::vector<std::string>{"7"});
  // The bridge ends with the broadcaster, and with it the I/O loop.
  broadcaster.reset();
  runner.join();
}

}  // namespace
