#pragma once

// Channels between threads: any number of senders, one receiver.
//
//   auto [tx, rx] = util::channel::unbounded<Message>();
//   tx.send(Message{...});            // never blocks; fails only once the receiver is gone
//   auto message = rx.recv();         // waits; "disconnected" once every sender is gone and
//                                     // the queue is drained
//
// Senders are copied to share the channel; the receiver is moved, never copied. Messages sent
// before the last sender went away are still delivered. When the receiver goes away the queued
// messages are dropped and every later send hands its message back.
//
// The shared state is written so that bounded channels (a capacity that makes `send` wait) and
// select over several receivers (a waker registered with each state) can join this family.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <utility>

namespace util::channel {

// A send to a channel whose receiver is gone; the message comes back to the sender.
template <class T>
struct SendError {
  T message;
};

enum class RecvError { Disconnected };
enum class TryRecvError { Empty, Disconnected };
enum class RecvTimeoutError { Timeout, Disconnected };

namespace detail {

template <class T>
struct State {
  std::mutex mutex;
  std::condition_variable readable;  // a message arrived or the last sender left
  std::deque<T> queue;
  std::size_t senders = 1;
  bool receiver_alive = true;
};

}  // namespace detail

template <class T>
class Sender;
template <class T>
class Receiver;
template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded();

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

  // Queues the message without waiting. Fails, handing the message back, when the receiver is
  // gone (or this sender was moved from).
  std::expected<void, SendError<T>> send(T message) const {
    if (!state_) return std::unexpected(SendError<T>{std::move(message)});
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->receiver_alive) return std::unexpected(SendError<T>{std::move(message)});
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

  explicit Receiver(std::shared_ptr<detail::State<T>> state) : state_(std::move(state)) {}

  // Under the state's lock, with a message queued.
  T pop() {
    T message = std::move(state_->queue.front());
    state_->queue.pop_front();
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
    state_.reset();
  }

  std::shared_ptr<detail::State<T>> state_;
};

// A new channel without a limit on queued messages.
template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded() {
  auto state = std::make_shared<detail::State<T>>();
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace util::channel
