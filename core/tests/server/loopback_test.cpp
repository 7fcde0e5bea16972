// The server over real loopback connections: Beast clients against an in-process server on an
// ephemeral port.

#include <utility>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kit/eventually.h"
#include "kit/server_state.h"
#include "kit/ws_client.h"
#include "kit/ws_server.h"
#include "logging/logging.h"
#include "server/method_table.h"
#include "telemetry/telemetry.h"

namespace server {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// This returns the captured telemetry event names in the order they were tracked.
std::vector<std::string> tracked_names(const telemetry::TrackCapture& capture) {
  std::vector<std::string> names;
  for (const auto& [name, props] : capture.events()) names.push_back(name);
  return names;
}


// big_calls counts runs of the big handler; it is atomic because the handlers run on the server's
// threads while the test reads it.
std::atomic<int> big_calls = 0;
// This points at the promise the block handler waits on. The test sets it before sending "block"
// and clears it afterwards.
std::promise<void>* release_blocked = nullptr;

// echo returns params as they came, so an empty params object replies with result {}.
MethodResult echo(const ServerState&, const json& params) { return params; }
// A reply large enough that a few dozen fill the socket buffers of a client that does not read.
MethodResult big(const ServerState&, const json& params) {
  ++big_calls;
  // The 64 KiB pad per reply makes a few dozen replies fill the socket buffers of a client that
  // does not read.
  return json{{"n", params.value("n", -1)}, {"pad", std::string(64 * 1024, 'x')}};
}
MethodResult block(const ServerState&, const json&) {
  // The handler's thread waits here until the test calls set_value on the promise.
  release_blocked->get_future().wait();
  return "released";
}

constexpr MethodEntry TEST_METHODS[] = {{"echo", echo}, {"big", big}, {"block", block}};

std::string request(int id, std::string_view method, const json& params = json::object()) {
  // The default params is an empty object, so echo replies {} and big sees no "n".
  return json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}}.dump();
}

class LoopbackTest : public ::testing::Test {
 protected:
  std::unique_ptr<kit::WsTestClient> connect(std::optional<std::string> origin = std::nullopt) {
    // origin, when given, is sent in the handshake; nullopt sends none.
    auto client = kit::WsTestClient::connect(server_.port(), std::move(origin));
    if (!client) ADD_FAILURE() << client.error();
    return client ? std::move(*client) : nullptr;
  }

  // Connects and waits until the server has subscribed the client: the reply to a request is
  // queued only after the subscription exists.
  std::unique_ptr<kit::WsTestClient> connect_subscribed() {
    auto client = connect();
    EXPECT_TRUE(client->send(request(0, "echo")));
    EXPECT_TRUE(client->read().has_value());
    return client;
  }

  // Members are initialised in declaration order, so the test methods are registered and parts_
  // exists before server_ builds its state from parts_.
  ScopedTestMethods methods_{TEST_METHODS};
  kit::ServerStateParts parts_;
  kit::LoopbackServer server_{parts_.make_state()};
};

TEST_F(LoopbackTest, OneReplyPerTextMessageInOrderAndEventsReachEveryClient) {
  auto a = connect_subscribed();
  auto b = connect_subscribed();
  for (int i = 1; i <= 20; ++i) ASSERT_TRUE(a->send(request(i, "echo", {{"i", i}})));
  // "ping" is not JSON, so it gets a parse error with id null, and the connection keeps going.
  ASSERT_TRUE(a->send("ping"));
  // A request with no id and no jsonrpc still gets a reply, with id null, and the missing params
  // reach echo as an empty object.
  ASSERT_TRUE(a->send(R"({"method":"echo"})"));
  for (int i = 1; i <= 20; ++i) {
    auto reply = a->read();
    ASSERT_TRUE(reply);
    // Replies come in request order, each written with its keys sorted.
    EXPECT_EQ(*reply, json({{"id", i}, {"jsonrpc", "2.0"}, {"result", {{"i", i}}}}).dump());
  }
  EXPECT_EQ(a->read(), R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})");
  EXPECT_EQ(a->read(), R"({"id":null,"jsonrpc":"2.0","result":{}})");
  // A read with a 200 ms timeout finds nothing on b.
  EXPECT_FALSE(b->read(200ms)) << "replies go only to the client that asked";

  // Unlike replies, an event goes to both subscribed clients.
  ASSERT_TRUE(parts_.broadcaster->emit_event("devices-changed", json::array()));
  const std::string event = R"({"jsonrpc":"2.0","method":"event","params":{"data":[],"event":"devices-changed"}})";
  EXPECT_EQ(a->read(), event);
  EXPECT_EQ(b->read(), event);
}

// Events published back to back leave in gathered writes; each still arrives as a message of its
// own, whole, for every length form of a frame header (7, 16 and 64 bits).
TEST_F(LoopbackTest, EventsOfEveryFrameLengthArriveWholeOneMessageEachAndInOrder) {
  auto client = connect_subscribed();
  const std::string envelope = R"({"jsonrpc":"2.0","method":"event","params":{"data":"","event":"e"}})";
  std::vector<std::string> expected;
  // A length of 125 is the largest that fits the 7-bit form, 126 and 65535 need the 16-bit form,
  // and 65536 and 200000 need the 64-bit form.
  for (std::size_t length : {std::size_t{125}, std::size_t{126}, std::size_t{65535}, std::size_t{65536},
                             std::size_t{200000}, std::size_t{0}}) {
    SCOPED_TRACE(length);
    // The data string pads the message to exactly `length` bytes where it can.
    const std::size_t pad = length > envelope.size() ? length - envelope.size() : 0;
    ASSERT_TRUE(parts_.broadcaster->emit_event("e", std::string(pad, 'x')));
    expected.push_back(R"({"jsonrpc":"2.0","method":"event","params":{"data":")" + std::string(pad, 'x') +
                       R"(","event":"e"}})");
  }
  for (const auto& message : expected) {
    auto received = client->read();
    ASSERT_TRUE(received);
    // Sizes are compared first, so a message that was cut short or merged with its neighbour shows
    // up plainly.
    EXPECT_EQ(received->size(), message.size());
    EXPECT_EQ(*received, message);
  }
  EXPECT_FALSE(client->read(100ms)) << "nothing more";
}

TEST_F(LoopbackTest, BinaryIsIgnoredAndEveryPingGetsItsPong) {
  auto client = connect();
  // The binary frame gets no reply: the first reply read is the echo for id 5.
  ASSERT_TRUE(client->send("binary", /*text=*/false));
  ASSERT_TRUE(client->ping("p-1"));
  ASSERT_TRUE(client->ping("p-2"));
  ASSERT_TRUE(client->send(request(5, "echo")));
  EXPECT_EQ(client->read(), R"({"id":5,"jsonrpc":"2.0","result":{}})");
  // Each pong carries its ping's payload, in the order the pings were sent.
  EXPECT_EQ(client->read_pong(), "p-1");
  EXPECT_EQ(client->read_pong(), "p-2");
}

TEST_F(LoopbackTest, AClientThatDoesNotReadStopsOnlyItsOwnRequests) {
  auto slow = connect_subscribed();
  auto other = connect_subscribed();
  // The client stops reading, so its replies back up on the server side.
  slow->pause_reading();
  big_calls = 0;
  constexpr int sent = 800;
  // Each request asks for a reply of about 64 KiB; the send gives up after 2 s.
  for (int i = 0; i < sent; ++i) ASSERT_TRUE(slow->send(request(i, "big", {{"n", i}}), true, 2s));

  // The server stops reading the slow client once its reply queue and the socket buffers are full.
  int settled = -1;
  // The test polls every 50 ms until big_calls stays the same across one interval, for at most 100
  // tries, about 5 s in all.
  for (int tries = 0; tries < 100 && settled != big_calls.load(); ++tries) {
    settled = big_calls.load();
    std::this_thread::sleep_for(50ms);
  }
  // Fewer than 800 requests were handled, so the server stopped reading the slow client.
  EXPECT_LT(big_calls.load(), sent);

  // Meanwhile the other client keeps its replies and events.
  ASSERT_TRUE(other->send(request(1, "echo", {{"x", 1}})));
  EXPECT_EQ(other->read(), R"({"id":1,"jsonrpc":"2.0","result":{"x":1}})");
  ASSERT_TRUE(parts_.broadcaster->emit_event("tick", 1));
  EXPECT_EQ(other->read(), R"({"jsonrpc":"2.0","method":"event","params":{"data":1,"event":"tick"}})");

  // Reading again, the slow client gets every reply, in order.
  slow->resume_reading();
  int next = 0;
  while (next < sent) {
    auto message = slow->read(10s);
    ASSERT_TRUE(message) << "reply " << next << " missing";
    auto value = json::parse(*message);
    // The "tick" event also reaches the slow client and is skipped here; only replies are counted.
    if (value.contains("method")) continue;  // the event
    ASSERT_EQ(value["id"], next);
    ASSERT_EQ(value["result"]["n"], next);
    ++next;
  }
  // Once resumed, every request was handled exactly once.
  EXPECT_EQ(big_calls.load(), sent);
}

TEST_F(LoopbackTest, ALaggingClientLosesTheOldestEventsAndIsWarnedAboutIt) {
  logging::CaptureSink sink(logging::Level::Warn);
  auto client = connect_subscribed();
  client->pause_reading();
  const std::string pad(16 * 1024, 'e');
  constexpr int published = 3000;
  for (int i = 0; i < published; ++i) {
    ASSERT_TRUE(parts_.broadcaster->emit_event("e", json{{"i", i}, {"pad", pad}}));
    // The short pauses let the connection's writer fill the socket buffers while events keep
    // coming.
    if (i % 100 == 0) std::this_thread::sleep_for(1ms);  // let the writer fill the socket buffers
  }
  client->resume_reading();
  int last = -1;
  int received = 0;
  // Indices must strictly increase; each gap between them is events that were dropped.
  while (last != published - 1) {
    auto message = client->read(10s);
    ASSERT_TRUE(message);
    int i = json::parse(*message)["params"]["data"]["i"];
    ASSERT_GT(i, last);
    last = i;
    ++received;
  }
  EXPECT_LT(received, published);
  std::vector<logging::CapturedRecord> warnings;
  for (const auto& record : sink.records()) {
    if (record.message == "websocket client lagged behind event stream; dropping stale events") warnings.push_back(record);
  }
  // The single warning's dropped_event_count equals the gap: published minus received.
  ASSERT_EQ(warnings.size(), 1u) << "one lag within 10 s gives one warning";
  EXPECT_EQ(warnings[0].field_text("dropped_event_count"), std::to_string(published - received));
}

// A client that stops reading loses events of its own, while two clients that keep reading get
// every event, in order. The publisher waits while a reading client is half a ring behind, so only
// the stalled client can fall out of the ring.
TEST_F(LoopbackTest, ASlowClientLosesOnlyItsOwnEventsWhileTheOthersGetAllOfTheirs) {
  auto slow = connect_subscribed();
  std::vector<std::unique_ptr<kit::WsTestClient>> readers;
  for (int i = 0; i < 2; ++i) readers.push_back(connect_subscribed());
  slow->pause_reading();

  constexpr int published = 3000;
  // The publisher keeps each reading client less than half of DEFAULT_CAPACITY behind.
  constexpr int lead = static_cast<int>(WsEventBroadcaster::DEFAULT_CAPACITY / 2);
  const std::string pad(16 * 1024, 'e');
  // This counts the events each reader has taken so far; it is atomic because the publishing loop
  // reads it.
  std::vector<std::atomic<int>> received(readers.size());
  std::vector<std::string> faults(readers.size());
  std::vector<std::thread> threads;
  for (std::size_t r = 0; r < readers.size(); ++r) {
    // Each reader expects consecutive indices from 0. The first gap or 10-second silence is
    // recorded as its fault, and the reader stops.
    threads.emplace_back([&, r] {
      for (int expected = 0; expected < published; ++expected) {
        auto message = readers[r]->read(10s);
        if (!message) {
          faults[r] = "event " + std::to_string(expected) + " never came";
          return;
        }
        const int i = json::parse(*message)["params"]["data"]["i"];
        if (i != expected) {
          faults[r] = "event " + std::to_string(i) + " came instead of " + std::to_string(expected);
          return;
        }
        received[r] = expected + 1;
      }
    });
  }
  auto slowest_reader = [&] {
    int least = published;
    for (const auto& count : received) least = std::min(least, count.load());
    return least;
  };
  for (int i = 0; i < published; ++i) {
    // Before each emit, the loop waits up to 10 s until the slowest reader is fewer than lead
    // events behind. On timeout it stops publishing, and the readers' checks report the shortfall.
    if (!test_support::eventually([&] { return i - slowest_reader() < lead; }, 10s)) break;
    ASSERT_TRUE(parts_.broadcaster->emit_event("e", json{{"i", i}, {"pad", pad}}));
  }
  for (auto& thread : threads) thread.join();
  for (std::size_t r = 0; r < readers.size(); ++r) {
    EXPECT_EQ(faults[r], "") << "reader " << r;
    EXPECT_EQ(received[r].load(), published) << "reader " << r;
  }

  slow->resume_reading();
  int last = -1;
  int got = 0;
  while (last != published - 1) {
    auto message = slow->read(10s);
    ASSERT_TRUE(message);
    const int i = json::parse(*message)["params"]["data"]["i"];
    ASSERT_GT(i, last);
    last = i;
    ++got;
  }
  // The paused client takes its events in increasing order, but fewer of them, because its unread
  // ones were overwritten.
  EXPECT_LT(got, published) << "the stalled client lost the events that were overwritten";
}

TEST_F(LoopbackTest, ABlockedHandlerDelaysNoOtherClient) {
  std::promise<void> release;
  release_blocked = &release;
  auto blocked = connect();
  auto other = connect();
  ASSERT_TRUE(blocked->send(request(1, "block")));
  // The pause gives the server time to start the blocked handler before the other client sends.
  std::this_thread::sleep_for(50ms);
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(other->send(request(i, "echo")));
    EXPECT_TRUE(other->read(2s).has_value());
  }
  // No reply comes while the handler is waiting on the promise.
  EXPECT_FALSE(blocked->read(100ms));
  release.set_value();
  EXPECT_EQ(blocked->read(), R"({"id":1,"jsonrpc":"2.0","result":"released"})");
  // The global is cleared so it does not point at this test's promise after the test ends.
  release_blocked = nullptr;
}

TEST_F(LoopbackTest, AnOversizedMessageClosesOnlyItsOwnConnection) {
  logging::CaptureSink sink(logging::Level::Warn);
  auto big_sender = connect();
  auto other = connect();
  (void)big_sender->send(std::string(70u * 1024 * 1024, 'a'), true, 20s);
  EXPECT_TRUE(big_sender->wait_closed(20s));
  // The connection's thread logs after the socket is gone, so the record may come a little later.
  EXPECT_TRUE(test_support::eventually([&] {
    const auto records = sink.records();
    return std::any_of(records.begin(), records.end(),
                       [](const auto& record) { return record.message == "websocket read failed"; });
  }));
  // The other client is still served after the first connection closes.
  ASSERT_TRUE(other->send(request(9, "echo")));
  EXPECT_EQ(other->read(), R"({"id":9,"jsonrpc":"2.0","result":{}})");
}

TEST_F(LoopbackTest, ForeignOriginsAreRefusedLoopbackOnesAccepted) {
  struct Case {
    std::optional<std::string> origin;
    bool accepted;
  };
  // Loopback hosts are accepted with any letter case, and so are file, tauri and app origins.
  // Refused are hosts that only start with a loopback name, a loopback name used as userinfo
  // before another host, a trailing dot, "null" and the empty origin.
  const std::vector<Case> cases = {
      {std::nullopt, true},
      {"http://127.0.0.1:5173", true},
      {"https://localhost", true},
      {"http://[::1]:8080", true},
      {"HTTP://LOCALHOST:3000", true},
      {"file://", true},
      {"tauri://localhost", true},
      {"app://ui", true},
      {"https://evil.example", false},
      {"http://127.0.0.1.evil.example", false},
      {"http://localhost@evil.example", false},
      {"http://localhost.", false},
      {"null", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin.value_or("<none>"));
    // A fresh sink and capture for each case keep the counts below to that case's own attempts.
    logging::CaptureSink sink(logging::Level::Error);
    telemetry::TrackCapture capture;
    auto client = kit::WsTestClient::connect(server_.port(), c.origin);
    EXPECT_EQ(client.has_value(), c.accepted) << (client ? "" : client.error());
    if (c.accepted) continue;
    // A second attempt reads the HTTP status of the refused upgrade, which is 403.
    EXPECT_EQ(kit::WsTestClient::upgrade_status(server_.port(), c.origin), 403);
    auto records = sink.records();
    // The two attempts give two error records and, below, two telemetry events; only the first
    // record is examined.
    ASSERT_EQ(records.size(), 2u);
    records.resize(1);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].message, "websocket handshake failed");
    // The error field names the origin as the reason.
    EXPECT_NE(records[0].field_text("err")->find("origin"), std::string::npos);
    EXPECT_EQ(tracked_names(capture),
              (std::vector<std::string>{"diagnostic_ws_handshake_failed", "diagnostic_ws_handshake_failed"}));
  }
}

TEST_F(LoopbackTest, PlainHttpFailsTheHandshake) {
  telemetry::TrackCapture capture;
  logging::CaptureSink sink(logging::Level::Error);
  // Setting upgrade to false sends a plain HTTP request, which is answered with 400.
  EXPECT_EQ(kit::WsTestClient::upgrade_status(server_.port(), std::nullopt, /*upgrade=*/false), 400);
  // The telemetry event may be tracked after the reply, so the test polls for up to about 1 s.
  for (int i = 0; i < 100 && tracked_names(capture).empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(tracked_names(capture), std::vector<std::string>{"diagnostic_ws_handshake_failed"});
  ASSERT_FALSE(sink.records().empty());
  EXPECT_EQ(sink.records()[0].message, "websocket handshake failed");
}

TEST_F(LoopbackTest, AConnectedClientIsCountedOnlyWithConsent) {
  telemetry::TrackCapture capture;
  // The configured path has spaces around it. The tracked property is "panel", the file name of
  // the trimmed path.
  std::ofstream(parts_.shared_config_dir() / "app.json") << R"({"frontendPath":"  /usr/bin/panel  "})";
  telemetry::testing::set_enabled(false);
  (void)connect_subscribed();
  // With telemetry disabled, the connection tracks nothing.
  EXPECT_TRUE(capture.events().empty());
  telemetry::testing::set_enabled(true);
  (void)connect_subscribed();
  // Telemetry is disabled again so that later tests are not tracked.
  telemetry::testing::set_enabled(false);
  const std::vector<std::pair<std::string, json>> expected = {
      {"ws_client_connected", {{"configured_frontend_executable_name", "panel"}}}};
  EXPECT_EQ(capture.events(), expected);
}

}  // namespace
}  // namespace server
