/*
 * Checks the test RecordingBroadcaster. Events emitted concurrently from four threads through the
 * shared broadcaster handle are all kept, each thread's in its own order. Once fail_with is set,
 * emit_event returns that error and records nothing.
 */
#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "kit/recording_broadcaster.h"

namespace event {
namespace {

using test_support::RecordingBroadcaster;

TEST(RecordingBroadcaster, KeepsEventsFromEveryThreadInTheirOrder) {
  auto recorder = std::make_shared<RecordingBroadcaster>();
  SharedEventBroadcaster broadcaster = recorder;
  constexpr int threads = 4;
  constexpr int per_thread = 200;
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < per_thread; ++i) {
        EXPECT_TRUE(broadcaster->emit_event("tick", {{"thread", t}, {"i", i}}).has_value());
      }
    });
  }
  for (auto& worker : workers) worker.join();

  const auto events = recorder->events();
  ASSERT_EQ(events.size(), std::size_t{threads * per_thread});
  // next[t] holds the index expected next from thread t; threads may interleave freely, and only
  // the order within one thread is checked.
  std::vector<int> next(threads, 0);
  for (const auto& event : events) {
    const int t = event.data["thread"];
    EXPECT_EQ(event.data["i"], next[t]++);
  }
}

TEST(RecordingBroadcaster, AFailingBroadcasterKeepsNothing) {
  RecordingBroadcaster recorder;
  ASSERT_TRUE(recorder.emit_event("devices-changed", nlohmann::json::array()).has_value());
  recorder.fail_with("closed");
  EXPECT_EQ(recorder.emit_event("plugins-changed", nullptr).error(), "closed");
  EXPECT_EQ(recorder.names(), std::vector<std::string>{"devices-changed"});
}

}  // namespace
}  // namespace event
