#pragma once

// Channels between threads: any number of senders, one receiver.
//
//   auto [tx, rx] = util::channel::unbounded<Message>();
//   tx.send(Message{...});            // never blocks; fails only once the receiver is gone
//   auto message = rx.recv();         // waits; "disconnected" once every sender is gone and
//                                     // the queue is drained
//
//   auto [reply_tx, reply_rx] = util::channel::bounded<Reply>(1);
//   reply_tx.try_send(Reply{...});    // never waits: "full" instead; send() waits for room
//   reply_rx.recv_timeout(5s);        // a reply, "timeout", or "disconnected" when the replier
//                                     // dropped its sender without answering; a time-out too
//                                     // long for the clock waits without limit (util/deadline.h)
//   reply_rx.recv_until(deadline);    // the same, until a util::Deadline (none: without limit)
//
//   auto [notice_tx, notice_rx] = util::channel::oneshot<Notice>();
//   std::move(notice_tx).send(Notice{});  // at most one message; dropping the sender unsent
//                                         // disconnects the receiver
//
//   auto [frame_tx, frame_rx] = util::channel::rendezvous<Frame>();
//   frame_tx.try_send(Frame{...});    // taken only while the receiver waits in recv or select;
//                                     // "full" otherwise, so nothing ever piles up
//
//   auto got = util::channel::select(event_rx, frame_rx);  // whichever has a message (or has
//                                                          // ended) first; select_timeout too
//
// Senders are copied to share the channel; the receiver is moved, never copied. Messages sent
// before the last sender went away are still delivered. When the receiver goes away the queued
// messages are dropped and every later send hands its message back. Either side may also close
// the channel while it still holds its end: a sender's `close` ends it for every sender (the
// receiver drains what is queued, then sees "disconnected"), the receiver's `close` is the same as
// dropping it.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string_view>
#include <utility>
#include <variant>

#include "util/deadline.h"

namespace util::channel {

// A send to a channel whose receiver is gone; the message comes back to the sender.
template <class T>
struct SendError {
  T message;
};

// A `try_send` that could not queue: the channel was full or its receiver is gone.
template <class T>
struct TrySendError {
  enum class Kind { Full, Disconnected };
  Kind kind;
  T message;
};

enum class RecvError { Disconnected };
enum class TryRecvError { Empty, Disconnected };
enum class RecvTimeoutError { Timeout, Disconnected };

// The texts callers put into their own messages.
template <class T>
constexpr std::string_view error_text(const SendError<T>&) {
  return "sending on a closed channel";
}
template <class T>
constexpr std::string_view error_text(const TrySendError<T>& error) {
  return error.kind == TrySendError<T>::Kind::Full ? "sending on a full channel" : "sending on a closed channel";
}
constexpr std::string_view error_text(RecvError) { return "receiving on a closed channel"; }
constexpr std::string_view error_text(TryRecvError error) {
  return error == TryRecvError::Empty ? "receiving on an empty channel" : "receiving on a closed channel";
}
constexpr std::string_view error_text(RecvTimeoutError error) {
  return error == RecvTimeoutError::Timeout ? "timed out waiting on channel" : "receiving on a closed channel";
}

namespace detail {

// Wakes one select waiting on several channels; each channel it waits on holds a pointer to it,
// used only under that channel's lock.
struct Waker {
  void wake() {
    {
      std::lock_guard lock(mutex);
      woken = true;
    }
    woken_cv.notify_one();
  }
  // Whether it was woken before the deadline (none: waits as long as it takes); clears the mark.
  bool wait(const Deadline& deadline) {
    std::unique_lock lock(mutex);
    const bool got = util::wait_until(woken_cv, lock, deadline, [&] { return woken; });
    woken = false;
    return got;
  }

  std::mutex mutex;
  std::condition_variable woken_cv;
  bool woken = false;
};

template <class T>
struct State {
  explicit State(std::size_t limit = 0, bool hand_over = false) : capacity(limit), handover(hand_over) {}

  // A rendezvous channel has room only for receivers that wait and have not been handed a message.
  bool full() const {
    if (handover) return queue.size() >= waiting;
    return capacity != 0 && queue.size() >= capacity;
  }
  bool ended() const { return senders == 0 || closed; }

  // Under the lock: a message arrived or the senders' side ended.
  void notify_readable_locked(bool all) {
    if (all) {
      readable.notify_all();
    } else {
      readable.notify_one();
    }
    if (waker != nullptr) waker->wake();
  }

  std::mutex mutex;
  std::condition_variable readable;  // a message arrived or the senders' side ended
  std::condition_variable writable;  // room was made, a receiver started waiting, or it ended
  std::deque<T> queue;
  std::size_t capacity;  // 0: unbounded (unless handover)
  bool handover;         // rendezvous: no buffer of its own
  std::size_t senders = 1;
  std::size_t waiting = 0;  // receivers waiting in recv or select
  Waker* waker = nullptr;   // the select waiting on this channel, if any
  bool closed = false;      // a sender closed the channel for every sender
  bool receiver_alive = true;
};

template <class A, class B>
struct Select;

}  // namespace detail

template <class T>
class Sender;
template <class T>
class Receiver;
template <class T>
class OneshotSender;
template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded();
template <class T>
std::pair<Sender<T>, Receiver<T>> bounded(std::size_t capacity);
template <class T>
std::pair<OneshotSender<T>, Receiver<T>> oneshot();
template <class T>
std::pair<Sender<T>, Receiver<T>> rendezvous();

template <class T>
class Sender {
 public:
  // A sender of no channel: every send fails. Holders assign a real one.
  Sender() = default;
  Sender(const Sender& other) : state_(other.state_) { attach(); }
  Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
  Sender& operator=(const Sender& other) {
    if (this != &other) {
      Sender copy(other);
      swap(copy);
    }
    return *this;
  }
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      detach();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Sender() { detach(); }

  // Queues the message; on a full bounded channel, waits for room. Fails, handing the message
  // back, when the receiver is gone (or this sender was moved from).
  std::expected<void, SendError<T>> send(T message) const {
    if (!state_) return std::unexpected(SendError<T>{std::move(message)});
    {
      std::unique_lock lock(state_->mutex);
      state_->writable.wait(lock, [&] { return !connected_locked() || !state_->full(); });
      if (!connected_locked()) return std::unexpected(SendError<T>{std::move(message)});
      state_->queue.push_back(std::move(message));
      state_->notify_readable_locked(false);
    }
    return {};
  }

  // Queues the message only if that needs no waiting.
  std::expected<void, TrySendError<T>> try_send(T message) const {
    using Kind = typename TrySendError<T>::Kind;
    if (!state_) return std::unexpected(TrySendError<T>{Kind::Disconnected, std::move(message)});
    {
      std::lock_guard lock(state_->mutex);
      if (!connected_locked()) return std::unexpected(TrySendError<T>{Kind::Disconnected, std::move(message)});
      if (state_->full()) return std::unexpected(TrySendError<T>{Kind::Full, std::move(message)});
      state_->queue.push_back(std::move(message));
      state_->notify_readable_locked(false);
    }
    return {};
  }

  // Whether a send could still reach a receiver.
  bool is_connected() const {
    if (!state_) return false;
    std::lock_guard lock(state_->mutex);
    return connected_locked();
  }

  // Ends the channel for every sender without waiting: what is queued is still delivered, then
  // the receiver sees "disconnected"; sends (also those waiting for room) fail from now on.
  void close() const {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->closed) return;
      state_->closed = true;
      state_->notify_readable_locked(true);
    }
    state_->writable.notify_all();
  }

  void swap(Sender& other) noexcept { state_.swap(other.state_); }

 private:
  friend std::pair<Sender<T>, Receiver<T>> unbounded<T>();
  friend std::pair<Sender<T>, Receiver<T>> bounded<T>(std::size_t);
  friend std::pair<OneshotSender<T>, Receiver<T>> oneshot<T>();
  friend std::pair<Sender<T>, Receiver<T>> rendezvous<T>();

  explicit Sender(std::shared_ptr<detail::State<T>> state) : state_(std::move(state)) {}

  bool connected_locked() const { return state_->receiver_alive && !state_->closed; }

  void attach() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  void detach() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      if (--state_->senders == 0) state_->notify_readable_locked(true);
    }
    state_.reset();
  }

  std::shared_ptr<detail::State<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  Receiver(Receiver&& other) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Receiver() { close(); }

  // Waits for the next message; "disconnected" once the queue is empty and the senders' side has
  // ended (every sender gone, or one closed the channel).
  std::expected<T, RecvError> recv() {
    if (!state_) return std::unexpected(RecvError::Disconnected);
    std::unique_lock lock(state_->mutex);
    start_waiting();
    state_->readable.wait(lock, [&] { return !state_->queue.empty() || state_->ended(); });
    --state_->waiting;
    if (state_->queue.empty()) return std::unexpected(RecvError::Disconnected);
    return pop();
  }

  // The next message if one is queued, without waiting.
  std::expected<T, TryRecvError> try_recv() {
    if (!state_) return std::unexpected(TryRecvError::Disconnected);
    std::lock_guard lock(state_->mutex);
    if (!state_->queue.empty()) return pop();
    return std::unexpected(state_->ended() ? TryRecvError::Disconnected : TryRecvError::Empty);
  }

  // Waits at most `timeout` for the next message (without limit when the time-out is too long for
  // the clock).
  template <class Rep, class Period>
  std::expected<T, RecvTimeoutError> recv_timeout(std::chrono::duration<Rep, Period> timeout) {
    return recv_until(util::deadline_after(timeout));
  }

  // Waits for the next message until the deadline passes (none: without limit).
  std::expected<T, RecvTimeoutError> recv_until(const Deadline& deadline) {
    if (!state_) return std::unexpected(RecvTimeoutError::Disconnected);
    std::unique_lock lock(state_->mutex);
    start_waiting();
    const bool woken = util::wait_until(state_->readable, lock, deadline,
                                        [&] { return !state_->queue.empty() || state_->ended(); });
    --state_->waiting;
    if (!state_->queue.empty()) return pop();
    return std::unexpected(woken ? RecvTimeoutError::Disconnected : RecvTimeoutError::Timeout);
  }

  // Refuses later sends, as dropping the receiver does; the queued messages are destroyed outside
  // the lock, since a message may own things whose destructors take locks of their own.
  void close() {
    if (!state_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      dropped.swap(state_->queue);
    }
    state_->writable.notify_all();
    state_.reset();
  }

 private:
  friend std::pair<Sender<T>, Receiver<T>> unbounded<T>();
  friend std::pair<Sender<T>, Receiver<T>> bounded<T>(std::size_t);
  friend std::pair<OneshotSender<T>, Receiver<T>> oneshot<T>();
  friend std::pair<Sender<T>, Receiver<T>> rendezvous<T>();
  template <class A, class B>
  friend struct detail::Select;

  explicit Receiver(std::shared_ptr<detail::State<T>> state) : state_(std::move(state)) {}

  // Under the lock: counts this receiver as waiting, which gives a rendezvous sender its room.
  void start_waiting() {
    ++state_->waiting;
    if (state_->handover) state_->writable.notify_all();
  }

  // For select: a message, or the end, when there is one now; otherwise registers `waker` and
  // waits (as far as senders can tell) until `stop_selecting`.
  std::optional<std::expected<T, RecvError>> poll_or_register(detail::Waker& waker) {
    if (!state_) return std::unexpected(RecvError::Disconnected);
    std::lock_guard lock(state_->mutex);
    if (!state_->queue.empty()) return pop();
    if (state_->ended()) return std::unexpected(RecvError::Disconnected);
    state_->waker = &waker;
    start_waiting();
    return std::nullopt;
  }
  // Leaves the wait; a message handed over meanwhile stays queued for the next poll.
  void stop_selecting() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    if (state_->waker == nullptr) return;
    state_->waker = nullptr;
    --state_->waiting;
  }

  // Under the state's lock, with a message queued.
  T pop() {
    T message = std::move(state_->queue.front());
    state_->queue.pop_front();
    if (state_->capacity != 0) state_->writable.notify_one();
    return message;
  }

  std::shared_ptr<detail::State<T>> state_;
};

// The sending end of a one-shot channel: moved, never copied, and used up by its one send.
template <class T>
class OneshotSender {
 public:
  OneshotSender() = default;
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&&) noexcept = default;

  // Delivers the one message; fails, handing it back, when the receiver is gone.
  std::expected<void, SendError<T>> send(T message) && {
    Sender<T> sender = std::move(sender_);
    auto sent = sender.try_send(std::move(message));
    if (!sent) return std::unexpected(SendError<T>{std::move(sent.error().message)});
    return {};
  }

  bool is_connected() const { return sender_.is_connected(); }

 private:
  friend std::pair<OneshotSender<T>, Receiver<T>> oneshot<T>();
  explicit OneshotSender(Sender<T> sender) : sender_(std::move(sender)) {}

  Sender<T> sender_;
};

// A new channel without a limit on queued messages.
template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded() {
  auto state = std::make_shared<detail::State<T>>();
  return {Sender<T>(state), Receiver<T>(state)};
}

// A new channel that holds at most `capacity` (at least 1) messages; `send` waits for room.
template <class T>
std::pair<Sender<T>, Receiver<T>> bounded(std::size_t capacity) {
  auto state = std::make_shared<detail::State<T>>(capacity == 0 ? 1 : capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

// A channel for exactly one message, such as a reply or a notice that something has ended.
template <class T>
std::pair<OneshotSender<T>, Receiver<T>> oneshot() {
  auto state = std::make_shared<detail::State<T>>(1);
  return {OneshotSender<T>(Sender<T>(state)), Receiver<T>(state)};
}

// A channel without a buffer: a message is taken only while the receiver waits for one (in recv,
// recv_timeout or select). `try_send` hands it over or fails with "full" at once; `send` waits
// for a waiting receiver.
template <class T>
std::pair<Sender<T>, Receiver<T>> rendezvous() {
  auto state = std::make_shared<detail::State<T>>(0, true);
  return {Sender<T>(state), Receiver<T>(state)};
}

// What a select got, from the first or the second receiver: a message, or "disconnected" when
// that channel has ended (a select on an ended channel returns at once, every time).
template <class A, class B>
using Selected = std::variant<std::expected<A, RecvError>, std::expected<B, RecvError>>;

namespace detail {

template <class A, class B>
struct Select {
  static std::optional<Selected<A, B>> wait(Receiver<A>& first, Receiver<B>& second, const Deadline& deadline) {
    Waker waker;
    for (;;) {
      // Checking and registering happen under each channel's own lock, so nothing that arrives
      // after a channel was checked can go unnoticed.
      if (auto got = first.poll_or_register(waker)) {
        first.stop_selecting();
        return Selected<A, B>(std::in_place_index<0>, std::move(*got));
      }
      if (auto got = second.poll_or_register(waker)) {
        first.stop_selecting();
        second.stop_selecting();
        return Selected<A, B>(std::in_place_index<1>, std::move(*got));
      }
      const bool woken = waker.wait(deadline);
      first.stop_selecting();
      second.stop_selecting();
      if (!woken) {
        // A message handed over just before the wait ended is still taken.
        if (auto got = first.try_recv()) return Selected<A, B>(std::in_place_index<0>, std::move(*got));
        if (auto got = second.try_recv()) return Selected<A, B>(std::in_place_index<1>, std::move(*got));
        if (!deadline || util::expired(deadline)) return std::nullopt;
      }
    }
  }
};

}  // namespace detail

// Waits until either receiver has a message or has ended; the first receiver wins when both do.
// Counts as waiting on both, so a rendezvous sender on either can hand over meanwhile.
template <class A, class B>
Selected<A, B> select(Receiver<A>& first, Receiver<B>& second) {
  return *detail::Select<A, B>::wait(first, second, std::nullopt);
}

// The same, with the receiver polled first drawn at random on every call, so that when both have
// messages neither can starve the other.
template <class A, class B>
Selected<A, B> select_fair(Receiver<A>& first, Receiver<B>& second) {
  static thread_local std::minstd_rand coin(std::random_device{}());
  if ((coin() >> 15 & 1u) == 0) return select(first, second);
  auto got = *detail::Select<B, A>::wait(second, first, std::nullopt);
  if (got.index() == 0) return Selected<A, B>(std::in_place_index<1>, std::move(std::get<0>(got)));
  return Selected<A, B>(std::in_place_index<0>, std::move(std::get<1>(got)));
}

// The same, waiting at most `timeout` (without limit when it is too long for the clock); "timeout"
// when neither had anything.
template <class A, class B, class Rep, class Period>
std::expected<Selected<A, B>, RecvTimeoutError> select_timeout(Receiver<A>& first, Receiver<B>& second,
                                                               std::chrono::duration<Rep, Period> timeout) {
  auto got = detail::Select<A, B>::wait(first, second, util::deadline_after(timeout));
  if (!got) return std::unexpected(RecvTimeoutError::Timeout);
  return std::move(*got);
}

}  // namespace util::channel
