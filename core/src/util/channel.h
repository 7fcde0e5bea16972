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
//                                     // dropped its sender without answering
//
//   auto [notice_tx, notice_rx] = util::channel::oneshot<Notice>();
//   std::move(notice_tx).send(Notice{});  // at most one message; dropping the sender unsent
//                                         // disconnects the receiver
//
// Senders are copied to share the channel; the receiver is moved, never copied. Messages sent
// before the last sender went away are still delivered. When the receiver goes away the queued
// messages are dropped and every later send hands its message back.
//
// The shared state is written so that select over several receivers (a waker registered with each
// state) can join this family.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>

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

template <class T>
struct State {
  explicit State(std::size_t limit = 0) : capacity(limit) {}

  bool full() const { return capacity != 0 && queue.size() >= capacity; }

  std::mutex mutex;
  std::condition_variable readable;  // a message arrived or the last sender left
  std::condition_variable writable;  // room was made or the receiver left (bounded only)
  std::deque<T> queue;
  std::size_t capacity;  // 0: unbounded
  std::size_t senders = 1;
  bool receiver_alive = true;
};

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
      state_->writable.wait(lock, [&] { return !state_->receiver_alive || !state_->full(); });
      if (!state_->receiver_alive) return std::unexpected(SendError<T>{std::move(message)});
      state_->queue.push_back(std::move(message));
    }
    state_->readable.notify_one();
    return {};
  }

  // Queues the message only if that needs no waiting.
  std::expected<void, TrySendError<T>> try_send(T message) const {
    using Kind = typename TrySendError<T>::Kind;
    if (!state_) return std::unexpected(TrySendError<T>{Kind::Disconnected, std::move(message)});
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->receiver_alive) return std::unexpected(TrySendError<T>{Kind::Disconnected, std::move(message)});
      if (state_->full()) return std::unexpected(TrySendError<T>{Kind::Full, std::move(message)});
      state_->queue.push_back(std::move(message));
    }
    state_->readable.notify_one();
    return {};
  }

  // Whether a send could still reach a receiver.
  bool is_connected() const {
    if (!state_) return false;
    std::lock_guard lock(state_->mutex);
    return state_->receiver_alive;
  }

  void swap(Sender& other) noexcept { state_.swap(other.state_); }

 private:
  friend std::pair<Sender<T>, Receiver<T>> unbounded<T>();
  friend std::pair<Sender<T>, Receiver<T>> bounded<T>(std::size_t);
  friend std::pair<OneshotSender<T>, Receiver<T>> oneshot<T>();

  explicit Sender(std::shared_ptr<detail::State<T>> state) : state_(std::move(state)) {}

  void attach() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  void detach() {
    if (!state_) return;
    bool last = false;
    {
      std::lock_guard lock(state_->mutex);
      last = --state_->senders == 0;
    }
    if (last) state_->readable.notify_all();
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

  // Waits for the next message; "disconnected" once the queue is empty and every sender is gone.
  std::expected<T, RecvError> recv() {
    if (!state_) return std::unexpected(RecvError::Disconnected);
    std::unique_lock lock(state_->mutex);
    state_->readable.wait(lock, [&] { return !state_->queue.empty() || state_->senders == 0; });
    if (state_->queue.empty()) return std::unexpected(RecvError::Disconnected);
    return pop();
  }

  // The next message if one is queued, without waiting.
  std::expected<T, TryRecvError> try_recv() {
    if (!state_) return std::unexpected(TryRecvError::Disconnected);
    std::lock_guard lock(state_->mutex);
    if (!state_->queue.empty()) return pop();
    return std::unexpected(state_->senders == 0 ? TryRecvError::Disconnected : TryRecvError::Empty);
  }

  // Waits at most `timeout` for the next message.
  template <class Rep, class Period>
  std::expected<T, RecvTimeoutError> recv_timeout(std::chrono::duration<Rep, Period> timeout) {
    if (!state_) return std::unexpected(RecvTimeoutError::Disconnected);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lock(state_->mutex);
    const bool woken = state_->readable.wait_until(
        lock, deadline, [&] { return !state_->queue.empty() || state_->senders == 0; });
    if (!state_->queue.empty()) return pop();
    return std::unexpected(woken ? RecvTimeoutError::Disconnected : RecvTimeoutError::Timeout);
  }

 private:
  friend std::pair<Sender<T>, Receiver<T>> unbounded<T>();
  friend std::pair<Sender<T>, Receiver<T>> bounded<T>(std::size_t);
  friend std::pair<OneshotSender<T>, Receiver<T>> oneshot<T>();

  explicit Receiver(std::shared_ptr<detail::State<T>> state) : state_(std::move(state)) {}

  // Under the state's lock, with a message queued.
  T pop() {
    T message = std::move(state_->queue.front());
    state_->queue.pop_front();
    if (state_->capacity != 0) state_->writable.notify_one();
    return message;
  }

  // Refuses later sends; the queued messages are destroyed outside the lock, since a message may
  // own things whose destructors take locks of their own.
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

}  // namespace util::channel
