#include "util/channel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using util::channel::RecvError;
using util::channel::RecvTimeoutError;
using util::channel::TryRecvError;

TEST(Channel, DeliversInOrderAndDrainsAfterTheLastSenderLeaves) {
  auto [tx, rx] = util::channel::unbounded<int>();
  ASSERT_TRUE(tx.send(1));
  {
    auto clone = tx;
    ASSERT_TRUE(clone.send(2));
  }
  ASSERT_TRUE(tx.send(3));
  { auto gone = std::move(tx); }

  EXPECT_EQ(rx.recv(), 1);
  EXPECT_EQ(rx.try_recv(), 2);
  EXPECT_EQ(rx.recv_timeout(1ms), 3);
  EXPECT_EQ(rx.recv(), std::unexpected(RecvError::Disconnected));
  EXPECT_EQ(rx.try_recv(), std::unexpected(TryRecvError::Disconnected));
  EXPECT_EQ(rx.recv_timeout(1ms), std::unexpected(RecvTimeoutError::Disconnected));
}

TEST(Channel, EmptyAndTimeoutWhileASenderRemains) {
  auto [tx, rx] = util::channel::unbounded<int>();
  EXPECT_EQ(rx.try_recv(), std::unexpected(TryRecvError::Empty));
  EXPECT_EQ(rx.recv_timeout(5ms), std::unexpected(RecvTimeoutError::Timeout));
  // A copy assigned over another sender keeps the count right: dropping both disconnects.
  auto other = tx;
  other = tx;
  { auto sink = std::move(tx); }
  EXPECT_EQ(rx.try_recv(), std::unexpected(TryRecvError::Empty));
  { auto sink = std::move(other); }
  EXPECT_EQ(rx.try_recv(), std::unexpected(TryRecvError::Disconnected));
}

TEST(Channel, SendFailsWithItsMessageOnceTheReceiverIsGoneAndQueuedMessagesAreDropped) {
  auto [tx, rx] = util::channel::unbounded<std::shared_ptr<int>>();
  auto queued = std::make_shared<int>(1);
  ASSERT_TRUE(tx.send(queued));
  EXPECT_TRUE(tx.is_connected());
  { auto gone = std::move(rx); }
  EXPECT_EQ(queued.use_count(), 1);  // the queue let go of its copy
  EXPECT_FALSE(tx.is_connected());

  auto message = std::make_shared<int>(7);
  auto sent = tx.send(message);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message, message);
}

TEST(Channel, RecvWakesWhenTheLastSenderLeaves) {
  auto [tx, rx] = util::channel::unbounded<int>();
  std::optional<std::expected<int, RecvError>> result;
  std::thread waiter([&, receiver = std::move(rx)]() mutable { result = receiver.recv(); });
  std::this_thread::sleep_for(10ms);
  { auto gone = std::move(tx); }
  waiter.join();
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, std::unexpected(RecvError::Disconnected));
}

TEST(Channel, ManyProducersLoseNothing) {
  constexpr int producers = 8;
  constexpr int per_producer = 2000;
  auto [tx, rx] = util::channel::unbounded<int>();
  std::vector<std::thread> threads;
  for (int p = 0; p < producers; ++p) {
    threads.emplace_back([p, sender = tx] {
      for (int i = 0; i < per_producer; ++i) ASSERT_TRUE(sender.send(p * per_producer + i));
    });
  }
  { auto gone = std::move(tx); }
  std::set<int> seen;
  std::vector<int> last(producers, -1);
  while (auto message = rx.recv()) {
    const int producer = *message / per_producer;
    EXPECT_GT(*message, last[producer]);  // each producer's messages stay in order
    last[producer] = *message;
    seen.insert(*message);
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(producers * per_producer));
}

TEST(Channel, MovedFromEndsAreDisconnected) {
  auto [tx, rx] = util::channel::unbounded<std::string>();
  auto tx2 = std::move(tx);
  auto rx2 = std::move(rx);
  EXPECT_FALSE(tx.send("lost"));  // NOLINT(bugprone-use-after-move): the moved-from state is defined
  EXPECT_EQ(rx.try_recv(), std::unexpected(TryRecvError::Disconnected));
  ASSERT_TRUE(tx2.send("kept"));
  EXPECT_EQ(rx2.recv(), "kept");
}

TEST(BoundedChannel, TrySendReportsFullAndSendWaitsForRoom) {
  auto [tx, rx] = util::channel::bounded<int>(1);
  ASSERT_TRUE(tx.try_send(1));
  auto full = tx.try_send(2);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().kind, util::channel::TrySendError<int>::Kind::Full);
  EXPECT_EQ(full.error().message, 2);
  EXPECT_EQ(util::channel::error_text(full.error()), "sending on a full channel");

  std::thread sender([&] { ASSERT_TRUE(tx.send(3)); });  // waits until 1 is taken
  EXPECT_EQ(rx.recv(), 1);
  EXPECT_EQ(rx.recv_timeout(5s), 3);
  sender.join();
}

TEST(BoundedChannel, AWaitingSendFailsWhenTheReceiverLeaves) {
  auto [tx, rx] = util::channel::bounded<int>(1);
  ASSERT_TRUE(tx.send(1));
  std::optional<std::expected<void, util::channel::SendError<int>>> result;
  std::thread sender([&, sender = tx] { result = sender.send(2); });
  std::this_thread::sleep_for(10ms);
  { auto gone = std::move(rx); }
  sender.join();
  ASSERT_TRUE(result);
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().message, 2);
  EXPECT_EQ(util::channel::error_text(result->error()), "sending on a closed channel");
}

TEST(OneshotChannel, DeliversOneMessageOrDisconnectsWhenDroppedUnsent) {
  {
    auto [tx, rx] = util::channel::oneshot<std::string>();
    std::thread replier([sender = std::move(tx)]() mutable { ASSERT_TRUE(std::move(sender).send("done")); });
    EXPECT_EQ(rx.recv_timeout(5s), "done");
    replier.join();
    EXPECT_EQ(rx.try_recv(), std::unexpected(TryRecvError::Disconnected));
  }
  {
    auto [tx, rx] = util::channel::oneshot<std::string>();
    std::thread dropper([sender = std::move(tx)] { std::this_thread::sleep_for(10ms); });
    const auto waited = rx.recv_timeout(5s);
    EXPECT_EQ(waited, std::unexpected(RecvTimeoutError::Disconnected));
    dropper.join();
  }
  {
    auto [tx, rx] = util::channel::oneshot<std::string>();
    EXPECT_EQ(rx.recv_timeout(5ms), std::unexpected(RecvTimeoutError::Timeout));
    EXPECT_EQ(util::channel::error_text(RecvTimeoutError::Timeout), "timed out waiting on channel");
    { auto gone = std::move(rx); }
    EXPECT_FALSE(tx.is_connected());
    auto sent = std::move(tx).send("late");
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().message, "late");
  }
}

}  // namespace
