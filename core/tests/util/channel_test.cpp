/*
 * Tests util::channel: unbounded, bounded, rendezvous and oneshot channels, plus select and
 * select_timeout over two receivers. Senders are copyable and counted, and the receiver reports
 * Disconnected only after the last sender has left and the queue is drained. Dropping or closing
 * the receiver discards queued messages, and any later send fails with its message handed back. A
 * rendezvous channel buffers nothing: a send goes through only while a receiver is waiting. Waits
 * that must end are bounded by kit::finishes_within or fixed time-outs, and short sleeps give the
 * other thread time to block first.
 */
#include "util/channel.h"
#include "util/deadline.h"

#include <gtest/gtest.h>

#include <atomic>

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kit/watchdog.h"

namespace {

using namespace std::chrono_literals;
using util::channel::RecvError;
using util::channel::RecvTimeoutError;
using util::channel::TryRecvError;

TEST(Channel, DeliversInOrderAndDrainsAfterTheLastSenderLeaves) {
  auto [tx, rx] = util::channel::unbounded<int>();
  ASSERT_TRUE(tx.send(1));
  {
    // The copy counts as a sender; its message still arrives between the original's, in send
    // order.
    auto clone = tx;
    ASSERT_TRUE(clone.send(2));
  }
  ASSERT_TRUE(tx.send(3));
  { auto gone = std::move(tx); }

  // After the last sender has left, the queued messages still come out in order before each
  // receive form reports Disconnected.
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
  // Copy-assigning over an existing sender must drop the old count and add the new one; otherwise
  // the channel would never disconnect, or would disconnect too early.
  other = tx;
  { auto sink = std::move(tx); }
  // other is still alive, so the channel is empty but not disconnected.
  EXPECT_EQ(rx.try_recv(), std::unexpected(TryRecvError::Empty));
  { auto sink = std::move(other); }
  EXPECT_EQ(rx.try_recv(), std::unexpected(TryRecvError::Disconnected));
}

// A time-out too long for the clock waits for the message instead of wrapping into the past and
// timing out at once.
TEST(Channel, TimeOutsTooLongForTheClockWaitWithoutLimit) {
  // Each value is too large to add to the current time, so a wait that simply added it could wrap
  // and expire at once.
  const std::uint64_t huge[] = {std::uint64_t{1} << 62, std::uint64_t{1} << 63,
                                std::numeric_limits<std::uint64_t>::max()};
  for (const std::uint64_t ms : huge) {
    SCOPED_TRACE(ms);
    const util::UnsignedMilliseconds timeout(ms);
    auto [tx, rx] = util::channel::unbounded<int>();
    // frames only serves as the second arm of select_timeout; nothing is ever sent on it.
    auto [frames_tx, frames] = util::channel::rendezvous<int>();
    const auto send_later = [&tx](int value) {
      // The thread keeps its own copy of tx, and the sleep lets the receive start waiting before
      // the message arrives.
      return std::thread([s = tx, value] {
        std::this_thread::sleep_for(20ms);
        EXPECT_TRUE(s.send(value));
      });
    };

    std::thread sender = send_later(1);
    // If the time-out wrapped, the call would return Timeout at once; got would then hold no
    // value, and -1 fails the check. The 30 s limit turns a hang into a failure.
    const auto got = kit::finishes_within(30s, "recv_timeout", [&] { return rx.recv_timeout(timeout); });
    sender.join();
    EXPECT_EQ(got.value_or(-1), 1);

    sender = send_later(2);
    auto selected = kit::finishes_within(30s, "select_timeout", [&] {
      return util::channel::select_timeout(rx, frames, timeout);
    });
    sender.join();
    ASSERT_TRUE(selected.has_value()) << util::channel::error_text(selected.error());
    // Index 0 is the rx arm, the first receiver passed.
    ASSERT_EQ(selected->index(), 0u);
    EXPECT_EQ(std::get<0>(*selected), 2);

    // A signed count at its end as well.
    sender = send_later(3);
    // milliseconds::max is the largest signed count, which has the same wrapping risk.
    const auto signed_max =
        kit::finishes_within(30s, "recv_timeout", [&] { return rx.recv_timeout(std::chrono::milliseconds::max()); });
    sender.join();
    EXPECT_EQ(signed_max.value_or(-1), 3);
  }
}

TEST(Channel, SendFailsWithItsMessageOnceTheReceiverIsGoneAndQueuedMessagesAreDropped) {
  auto [tx, rx] = util::channel::unbounded<std::shared_ptr<int>>();
  auto queued = std::make_shared<int>(1);
  ASSERT_TRUE(tx.send(queued));
  EXPECT_TRUE(tx.is_connected());
  { auto gone = std::move(rx); }
  // Dropping the receiver released the queue's copy, leaving only the local one.
  EXPECT_EQ(queued.use_count(), 1);  // the queue let go of its copy
  EXPECT_FALSE(tx.is_connected());

  auto message = std::make_shared<int>(7);
  auto sent = tx.send(message);
  ASSERT_FALSE(sent);
  // The failed send returns the very shared_ptr it was given, so the caller keeps the message.
  EXPECT_EQ(sent.error().message, message);
}

TEST(Channel, RecvWakesWhenTheLastSenderLeaves) {
  auto [tx, rx] = util::channel::unbounded<int>();
  std::optional<std::expected<int, RecvError>> result;
  // The receiver moves into the thread, so the recv blocks there until the sender is dropped on
  // the main thread.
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
      // Each value encodes its producer: producer 5, message 17 sends 5*2000+17 = 10017, and
      // 10017/2000 gives back 5.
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
  // 8*2000 = 16000 distinct values seen means no message was lost or delivered twice.
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(producers * per_producer));
}

TEST(Channel, MovedFromEndsAreDisconnected) {
  auto [tx, rx] = util::channel::unbounded<std::string>();
  auto tx2 = std::move(tx);
  auto rx2 = std::move(rx);
  // A moved-from sender cannot send, and a moved-from receiver reports Disconnected instead of
  // Empty.
  EXPECT_FALSE(tx.send("lost"));  // NOLINT(bugprone-use-after-move): the moved-from state is defined
  EXPECT_EQ(rx.try_recv(), std::unexpected(TryRecvError::Disconnected));
  ASSERT_TRUE(tx2.send("kept"));
  EXPECT_EQ(rx2.recv(), "kept");
}

TEST(BoundedChannel, TrySendReportsFullAndSendWaitsForRoom) {
  // With capacity 1, the second try_send finds the queue full and returns the message with kind
  // Full.
  auto [tx, rx] = util::channel::bounded<int>(1);
  ASSERT_TRUE(tx.try_send(1));
  auto full = tx.try_send(2);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().kind, util::channel::TrySendError<int>::Kind::Full);
  EXPECT_EQ(full.error().message, 2);
  EXPECT_EQ(util::channel::error_text(full.error()), "sending on a full channel");

  // This send blocks until recv takes 1 and frees the one slot.
  std::thread sender([&] { ASSERT_TRUE(tx.send(3)); });  // waits until 1 is taken
  EXPECT_EQ(rx.recv(), 1);
  EXPECT_EQ(rx.recv_timeout(5s), 3);
  sender.join();
}

TEST(BoundedChannel, AWaitingSendFailsWhenTheReceiverLeaves) {
  auto [tx, rx] = util::channel::bounded<int>(1);
  ASSERT_TRUE(tx.send(1));
  std::optional<std::expected<void, util::channel::SendError<int>>> result;
  // The queue already holds 1, so this send blocks until the receiver is dropped, then fails with
  // 2 handed back.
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
    // A oneshot send consumes its sender, hence the std::move.
    std::thread replier([sender = std::move(tx)]() mutable { ASSERT_TRUE(std::move(sender).send("done")); });
    EXPECT_EQ(rx.recv_timeout(5s), "done");
    replier.join();
    // A oneshot delivers one message only; after it the channel reports Disconnected.
    EXPECT_EQ(rx.try_recv(), std::unexpected(TryRecvError::Disconnected));
  }
  {
    auto [tx, rx] = util::channel::oneshot<std::string>();
    std::thread dropper([sender = std::move(tx)] { std::this_thread::sleep_for(10ms); });
    const auto waited = rx.recv_timeout(5s);
    // A sender dropped without sending ends the wait with Disconnected long before the 5 s limit.
    EXPECT_EQ(waited, std::unexpected(RecvTimeoutError::Disconnected));
    dropper.join();
  }
  {
    auto [tx, rx] = util::channel::oneshot<std::string>();
    EXPECT_EQ(rx.recv_timeout(5ms), std::unexpected(RecvTimeoutError::Timeout));
    EXPECT_EQ(util::channel::error_text(RecvTimeoutError::Timeout), "timed out waiting on channel");
    { auto gone = std::move(rx); }
    // Once the receiver is gone, the oneshot sender sees the channel as closed and a late send
    // returns its message.
    EXPECT_FALSE(tx.is_connected());
    auto sent = std::move(tx).send("late");
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().message, "late");
  }
}

TEST(Channel, ASenderClosesTheChannelForEverySenderAfterWhatIsQueued) {
  // Capacity 2 is filled by 1 and 2, so the third send below blocks until close wakes it.
  auto [tx, rx] = util::channel::bounded<int>(2);
  auto other = tx;
  ASSERT_TRUE(tx.send(1));
  ASSERT_TRUE(other.send(2));
  // A sender waiting for room is woken by the close and gets its message back.
  std::optional<std::expected<void, util::channel::SendError<int>>> waited;
  std::thread blocked([&, sender = tx] { waited = sender.send(3); });
  std::this_thread::sleep_for(10ms);
  // close on one sender closes the channel for every sender, including the copy in the blocked
  // thread and other.
  tx.close();
  blocked.join();
  ASSERT_TRUE(waited);
  ASSERT_FALSE(*waited);
  EXPECT_EQ(waited->error().message, 3);

  EXPECT_FALSE(other.is_connected());
  auto late = other.try_send(4);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind, util::channel::TrySendError<int>::Kind::Disconnected);
  // Messages queued before the close are still delivered, and only then does recv report
  // Disconnected.
  EXPECT_EQ(rx.recv(), 1);
  EXPECT_EQ(rx.recv(), 2);
  EXPECT_EQ(rx.recv(), std::unexpected(RecvError::Disconnected));
}

TEST(Channel, AReceiverThatClosesIsSeenAsGoneBySenders) {
  auto [tx, rx] = util::channel::unbounded<int>();
  ASSERT_TRUE(tx.send(1));
  // Closing the receiver drops what was queued: the 1 sent above never comes out.
  rx.close();
  EXPECT_FALSE(tx.is_connected());
  EXPECT_FALSE(tx.send(2));
  EXPECT_EQ(rx.try_recv(), std::unexpected(TryRecvError::Disconnected));
}

TEST(RendezvousChannel, HandsOverOnlyWhileTheReceiverWaits) {
  auto [tx, rx] = util::channel::rendezvous<int>();
  // No receiver is waiting, so a rendezvous has no room and reports Full.
  auto nobody = tx.try_send(1);
  ASSERT_FALSE(nobody);
  EXPECT_EQ(nobody.error().kind, util::channel::TrySendError<int>::Kind::Full);

  std::optional<std::expected<int, RecvTimeoutError>> got;
  std::thread receiver([&, r = std::move(rx)]() mutable {
    got = r.recv_timeout(5s);
    // Once it has taken one, nothing more is buffered for it.
    EXPECT_EQ(r.try_recv(), std::unexpected(TryRecvError::Empty));
  });
  int offered = 2;
  while (!tx.try_send(offered)) std::this_thread::sleep_for(1ms);
  receiver.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 2);
  // The receiver thread has finished and dropped its end, so the sender sees the channel as
  // closed.
  EXPECT_FALSE(tx.is_connected());
}

TEST(RendezvousChannel, SendWaitsForAReceiver) {
  auto [tx, rx] = util::channel::rendezvous<std::string>();
  std::atomic<bool> sent = false;
  std::thread sender([&, s = tx] {
    EXPECT_TRUE(s.send("frame"));
    sent = true;
  });
  std::this_thread::sleep_for(10ms);
  // After 10 ms with no receiver the send is still blocked.
  EXPECT_FALSE(sent);
  EXPECT_EQ(rx.recv(), "frame");
  sender.join();
  EXPECT_TRUE(sent);
}

TEST(Select, TakesFromWhicheverReceiverHasAMessage) {
  auto [events_tx, events] = util::channel::bounded<std::string>(4);
  auto [frames_tx, frames] = util::channel::rendezvous<int>();

  // Nothing anywhere: a timeout, and the rendezvous side had room only during the wait.
  EXPECT_EQ(util::channel::select_timeout(events, frames, 5ms).error(), RecvTimeoutError::Timeout);
  // The rendezvous side was ready only while select_timeout waited; afterwards it is busy again.
  EXPECT_FALSE(frames_tx.try_send(0));

  // The first receiver wins when both have something.
  ASSERT_TRUE(events_tx.try_send("event"));
  // Without a time-out, select returns the variant directly; index 0 is the events arm.
  auto first = util::channel::select(events, frames);
  ASSERT_EQ(first.index(), 0u);
  EXPECT_EQ(std::get<0>(first), "event");

  // A frame offered while the select waits is handed over.
  std::thread offerer([s = frames_tx] {
    while (!s.try_send(7)) std::this_thread::sleep_for(1ms);
  });
  // While select_timeout waits, the rendezvous arm is ready, so the offerer's retries finally hand
  // over 7.
  auto frame = util::channel::select_timeout(events, frames, 5s);
  offerer.join();
  ASSERT_TRUE(frame);
  ASSERT_EQ(frame->index(), 1u);
  EXPECT_EQ(std::get<1>(*frame), 7);

  // An event sent from another thread wakes the select.
  std::thread sender([s = events_tx] {
    std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(s.send("late"));
  });
  auto late = util::channel::select(events, frames);
  sender.join();
  ASSERT_EQ(late.index(), 0u);
  EXPECT_EQ(std::get<0>(late), "late");
}

TEST(Select, SeesAClosedChannelAfterItsQueuedMessages) {
  auto [events_tx, events] = util::channel::bounded<int>(2);
  auto [frames_tx, frames] = util::channel::rendezvous<int>();
  ASSERT_TRUE(events_tx.try_send(1));
  std::thread closer([s = events_tx] {
    std::this_thread::sleep_for(10ms);
    s.close();
  });
  // The queued 1 comes out before the close is seen; the second select then gets Disconnected on
  // the events arm.
  auto queued = util::channel::select(events, frames);
  EXPECT_EQ(std::get<0>(queued), 1);
  auto closed = util::channel::select(events, frames);
  closer.join();
  ASSERT_EQ(closed.index(), 0u);
  EXPECT_EQ(std::get<0>(closed), std::unexpected(RecvError::Disconnected));
  // A frame sender still sees a receiver that is not waiting as busy.
  EXPECT_EQ(frames_tx.try_send(2).error().kind, util::channel::TrySendError<int>::Kind::Full);
}

TEST(Select, NoFrameIsLostOrPiledUpUnderConcurrentOffers) {
  // The capacity of 256 exceeds the 200 events sent, so the event try_sends never fail.
  auto [events_tx, events] = util::channel::bounded<int>(256);
  auto [frames_tx, frames] = util::channel::rendezvous<int>();
  constexpr int offers = 20000;
  std::atomic<int> accepted = 0;
  std::thread offerer([&, s = frames_tx] {
    for (int i = 0; i < offers; ++i) {
      if (s.try_send(i)) ++accepted;
      if (i % 64 == 0) std::this_thread::yield();
    }
  });
  std::thread eventer([s = events_tx] {
    for (int i = 0; i < 200; ++i) s.try_send(i);
  });
  int frames_seen = 0;
  int last = -1;
  while (true) {
    // The loop ends after 200 ms with nothing on either arm, by which time both threads have
    // stopped.
    auto got = util::channel::select_timeout(events, frames, 200ms);
    if (!got) break;
    if (got->index() == 1) {
      ++frames_seen;
      // Frames must come out in strictly increasing order, because each one is handed over in the
      // order it was offered.
      EXPECT_GT(std::get<1>(*got).value(), last);
      last = std::get<1>(*got).value();
    }
  }
  offerer.join();
  eventer.join();
  // Every accepted frame came out, and none waits in a buffer.
  EXPECT_EQ(frames_seen, accepted.load());
  EXPECT_EQ(frames.try_recv(), std::unexpected(TryRecvError::Empty));
}

}  // namespace
