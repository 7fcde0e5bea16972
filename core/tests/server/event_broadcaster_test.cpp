/*
 * These tests cover WsEventBroadcaster, which serialises each emitted event once into a JSON-RPC
 * "event" notification and keeps the shared text in a ring of fixed capacity. Every subscription
 * from subscribe reads from its own position through try_receive. A read yields a text,
 * NoEventYet, MissedEvents with a count when the ring overwrote texts not yet read, or
 * EventStreamClosed once the broadcaster is gone and the remaining texts are drained.
 * notify_when_ready registers a one-shot wake-up that is called at once if something is already
 * readable, and wake_now fires a pending wake-up without an event. A subscription's optional name
 * filter decides which events it sees, wakes on and lags behind, and has_listeners asks whether
 * any live subscription takes a name.
 */
#include "server/event_broadcaster.h"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace server {
namespace {

using nlohmann::json;

// Any alternative other than a text turns into a marker string, so a failed EXPECT_EQ shows that
// something else arrived. The text is dereferenced twice: first the pointer from get_if, then the
// shared text pointer it holds.
std::string text_of(const ReceivedEvent& received) {
  auto* text = std::get_if<EventTextPtr>(&received);
  return text != nullptr ? **text : std::string("<not a text>");
}

TEST(WsEventBroadcaster, DeliversOneSerialisedTextToEverySubscriber) {
  auto broadcaster = WsEventBroadcaster::create();
  auto first = broadcaster->subscribe();
  auto second = broadcaster->subscribe();
  // emit_event returns true when the event was published.
  ASSERT_TRUE(broadcaster->emit_event("devices-changed", json::array()));

  // The keys are written sorted: jsonrpc, method, params, and inside params, data before event.
  const std::string expected = R"({"jsonrpc":"2.0","method":"event","params":{"data":[],"event":"devices-changed"}})";
  auto a = first->try_receive();
  auto b = second->try_receive();
  EXPECT_EQ(text_of(a), expected);
  EXPECT_EQ(text_of(b), expected);
  // Serialised once: both subscribers share the same text.
  EXPECT_EQ(std::get<EventTextPtr>(a).get(), std::get<EventTextPtr>(b).get());
  // Each subscriber receives exactly one copy, after which it reads NoEventYet.
  EXPECT_TRUE(std::holds_alternative<NoEventYet>(first->try_receive()));
}

TEST(WsEventBroadcaster, WritesPayloadKeysSortedAndReplacesInvalidUtf8) {
  auto broadcaster = WsEventBroadcaster::create();
  auto sub = broadcaster->subscribe();
  // The payload lists segmentId before outputId, and the text comes out with them sorted.
  ASSERT_TRUE(broadcaster->emit_event("x", json::parse(R"({"segmentId":1,"outputId":2})")));
  // Byte 0xff is not valid UTF-8. The text carries the replacement character U+FFFD (EF BF BD) in
  // its place, and the emit still succeeds.
  ASSERT_TRUE(broadcaster->emit_event("y", json{{"name", std::string("bad\xff")}}));
  EXPECT_EQ(text_of(sub->try_receive()),
            R"({"jsonrpc":"2.0","method":"event","params":{"data":{"outputId":2,"segmentId":1},"event":"x"}})");
  EXPECT_EQ(text_of(sub->try_receive()),
            "{\"jsonrpc\":\"2.0\",\"method\":\"event\",\"params\":{\"data\":{\"name\":\"bad\xEF\xBF\xBD\"},\"event\":\"y\"}}");
}

TEST(WsEventBroadcaster, SubscriberSeesOnlyEventsAfterItsCreation) {
  auto broadcaster = WsEventBroadcaster::create();
  ASSERT_TRUE(broadcaster->emit_event("before", nullptr));  // no subscriber: still success
  // A new subscription starts at the ring's current end, so "before" is never delivered to it.
  auto sub = broadcaster->subscribe();
  ASSERT_TRUE(broadcaster->emit_event("after", nullptr));
  EXPECT_NE(text_of(sub->try_receive()).find("\"after\""), std::string::npos);
  EXPECT_TRUE(std::holds_alternative<NoEventYet>(sub->try_receive()));
}

TEST(WsEventBroadcaster, ReportsMissedTextsThenContinuesWithTheOldestKept) {
  auto broadcaster = WsEventBroadcaster::create(1024);
  auto sub = broadcaster->subscribe();
  // With a capacity of 1024 and 1030 emits, the first 6 texts (data 0 to 5) are overwritten before
  // the first read.
  for (int i = 0; i < 1030; ++i) ASSERT_TRUE(broadcaster->emit_event("e", i));
  auto first = sub->try_receive();
  ASSERT_TRUE(std::holds_alternative<MissedEvents>(first));
  // The loss is reported once, as a count, and reading then carries on from data 6 through 1029
  // with no gap.
  EXPECT_EQ(std::get<MissedEvents>(first).count, 6u);
  for (int i = 6; i < 1030; ++i) {
    auto received = sub->try_receive();
    ASSERT_EQ(json::parse(text_of(received))["params"]["data"], i);
  }
  EXPECT_TRUE(std::holds_alternative<NoEventYet>(sub->try_receive()));
}

TEST(WsEventBroadcaster, ClosesAfterDrainWhenTheBroadcasterIsGone) {
  auto broadcaster = WsEventBroadcaster::create(4);
  auto sub = broadcaster->subscribe();
  std::atomic<int> woken = 0;
  // Nothing is readable yet, so the wake-up waits and the emit below calls it.
  sub->notify_when_ready([&] { ++woken; });
  ASSERT_TRUE(broadcaster->emit_event("last", 1));
  EXPECT_EQ(woken.load(), 1);
  sub->notify_when_ready([&] { ++woken; });  // ready now: called at once
  EXPECT_EQ(woken.load(), 2);
  // Dropping the broadcaster closes the stream, but the subscription still drains the text it
  // kept; only after that does it report EventStreamClosed.
  broadcaster.reset();
  EXPECT_NE(text_of(sub->try_receive()).find("\"last\""), std::string::npos);
  EXPECT_TRUE(std::holds_alternative<EventStreamClosed>(sub->try_receive()));
  // On a closed stream, a new wake-up is called immediately.
  sub->notify_when_ready([&] { ++woken; });
  EXPECT_EQ(woken.load(), 3);
}

TEST(WsEventBroadcaster, WakesAWaitingSubscriberOnceAndOnClose) {
  auto broadcaster = WsEventBroadcaster::create(4);
  auto sub = broadcaster->subscribe();
  std::atomic<int> woken = 0;
  sub->notify_when_ready([&] { ++woken; });
  // Nothing is readable, so the wake-up has not been called yet.
  EXPECT_EQ(woken.load(), 0);
  ASSERT_TRUE(broadcaster->emit_event("a", 1));
  ASSERT_TRUE(broadcaster->emit_event("b", 2));
  EXPECT_EQ(woken.load(), 1);  // one-shot
  (void)sub->try_receive();
  (void)sub->try_receive();
  // Both texts were drained, so this wake-up waits, and closing the broadcaster is what calls it.
  sub->notify_when_ready([&] { ++woken; });
  broadcaster.reset();
  EXPECT_EQ(woken.load(), 2);
}

// A filtered subscription, as the extension bridge holds one: it receives only the names its filter
// takes, is woken only by them, and events it refuses never make it lag, however many there are.
TEST(WsEventBroadcaster, AFilteredSubscriptionIsNeitherWokenNorMadeToLagByNamesItRefuses) {
  auto broadcaster = WsEventBroadcaster::create(8);
  auto filtered = broadcaster->subscribe([](std::string_view name) { return name == "devices-changed"; });
  std::atomic<int> woken = 0;
  filtered->notify_when_ready([&] { ++woken; });
  // Twenty refused events are more than the capacity of 8, yet none of them occupies this
  // subscription's place in the ring.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(broadcaster->emit_event("device-led-update", i));
  EXPECT_EQ(woken.load(), 0) << "refused names do not wake it";
  EXPECT_TRUE(std::holds_alternative<NoEventYet>(filtered->try_receive())) << "nor count as missed";

  ASSERT_TRUE(broadcaster->emit_event("devices-changed", 1));
  EXPECT_EQ(woken.load(), 1);
  // The three refused events between the two accepted ones are skipped without a trace.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(broadcaster->emit_event("device-led-update", i));
  ASSERT_TRUE(broadcaster->emit_event("devices-changed", 2));
  EXPECT_EQ(json::parse(text_of(filtered->try_receive()))["params"]["data"], 1);
  EXPECT_EQ(json::parse(text_of(filtered->try_receive()))["params"]["data"], 2);
  EXPECT_TRUE(std::holds_alternative<NoEventYet>(filtered->try_receive()));

  // Behind by more than the ring holds, it loses only what was overwritten, then reads on.
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(broadcaster->emit_event(i % 2 == 0 ? "devices-changed" : "other", i));
  ASSERT_TRUE(std::holds_alternative<MissedEvents>(filtered->try_receive()));
  std::vector<int> read;
  for (auto received = filtered->try_receive(); std::holds_alternative<EventTextPtr>(received);
       received = filtered->try_receive()) {
    read.push_back(json::parse(text_of(received))["params"]["data"]);
  }
  EXPECT_EQ(read, (std::vector<int>{2, 4, 6, 8}));
}

TEST(WsEventBroadcaster, HasListenersForANameWhileASubscriptionTakesIt) {
  auto broadcaster = WsEventBroadcaster::create();
  EXPECT_FALSE(broadcaster->has_listeners("device-led-update")) << "nobody subscribed";
  auto filtered = broadcaster->subscribe([](std::string_view name) { return name == "devices-changed"; });
  EXPECT_FALSE(broadcaster->has_listeners("device-led-update"));
  // An accepted name has listeners as long as the filtered subscription lives. An unfiltered
  // subscription takes every name.
  EXPECT_TRUE(broadcaster->has_listeners("devices-changed"));
  {
    auto everything = broadcaster->subscribe();
    EXPECT_TRUE(broadcaster->has_listeners("device-led-update"));
  }
  // Destroying the unfiltered subscription removes it from the count.
  EXPECT_FALSE(broadcaster->has_listeners("device-led-update")) << "the subscription that took it is gone";
}

TEST(WsEventBroadcaster, WakeNowCallsAPendingWakeOnceWithoutAnEvent) {
  auto broadcaster = WsEventBroadcaster::create(4);
  auto sub = broadcaster->subscribe();
  std::atomic<int> woken = 0;
  sub->wake_now();  // nothing pending: nothing happens
  sub->notify_when_ready([&] { ++woken; });
  // With a wake-up pending, wake_now calls it once even though no event was emitted.
  sub->wake_now();
  EXPECT_EQ(woken.load(), 1);
  ASSERT_TRUE(broadcaster->emit_event("a", 1));
  EXPECT_EQ(woken.load(), 1) << "the wake was used up";
  // The emitted event is still queued, even though it woke nobody.
  EXPECT_EQ(json::parse(text_of(sub->try_receive()))["params"]["data"], 1);
}

// Publishers on several threads and subscribers reading concurrently: every subscriber sees one
// common order that keeps each thread's own order, and a subscriber that never reads stalls
// nobody.
TEST(WsEventBroadcaster, PublisherThreadsGiveOneCommonOrderAndNeverWaitOnAStalledSubscriber) {
  constexpr int threads = 4;
  constexpr int per_thread = 2000;
  // The capacity equals the total of 8000 events, so no reader can be overwritten, and any
  // MissedEvents is a failure.
  auto broadcaster = WsEventBroadcaster::create(threads * per_thread);
  // This subscription is never read while publishing runs; it shows that publishers do not wait on
  // it.
  auto stalled = broadcaster->subscribe();  // never read until the end
  std::vector<std::unique_ptr<EventSubscription>> readers;
  for (int i = 0; i < 3; ++i) readers.push_back(broadcaster->subscribe());

  std::vector<std::vector<std::string>> seen(readers.size());
  std::atomic<bool> publishing = true;
  std::vector<std::thread> reader_threads;
  for (std::size_t r = 0; r < readers.size(); ++r) {
    // Each reader keeps calling try_receive, recording texts and yielding while nothing is queued.
    // It stops once publishing has ended and a read finds nothing left.
    reader_threads.emplace_back([&, r] {
      for (;;) {
        auto received = readers[r]->try_receive();
        if (auto* text = std::get_if<EventTextPtr>(&received)) {
          seen[r].push_back(**text);
        } else if (std::holds_alternative<MissedEvents>(received)) {
          ADD_FAILURE() << "the ring is large enough for every event";
        } else if (!publishing.load()) {
          if (std::holds_alternative<NoEventYet>(readers[r]->try_receive())) return;
        } else {
          std::this_thread::yield();
        }
      }
    });
  }
  std::vector<std::thread> publishers;
  for (int t = 0; t < threads; ++t) {
    publishers.emplace_back([&, t] {
      // Each payload carries its thread t and index i so the order can be checked later. An ASSERT
      // here ends only this thread's lambda.
      for (int i = 0; i < per_thread; ++i) ASSERT_TRUE(broadcaster->emit_event("e", json{{"t", t}, {"i", i}}));
    });
  }
  for (auto& p : publishers) p.join();
  publishing = false;
  for (auto& r : reader_threads) r.join();

  // Every reader must match reader 0's sequence exactly. Within that sequence, next[t] checks that
  // thread t's indices run 0, 1, 2 and so on without a skip.
  for (const auto& order : seen) {
    ASSERT_EQ(order.size(), static_cast<std::size_t>(threads * per_thread));
    EXPECT_EQ(order, seen[0]);
    std::vector<int> next(threads, 0);
    for (const auto& text : order) {
      auto data = json::parse(text)["params"]["data"];
      int t = data["t"];
      ASSERT_EQ(data["i"], next[t]++) << "publisher " << t << " out of order";
    }
  }
  int stalled_count = 0;
  while (std::holds_alternative<EventTextPtr>(stalled->try_receive())) ++stalled_count;
  EXPECT_EQ(stalled_count, threads * per_thread);
}

}  // namespace
}  // namespace server
