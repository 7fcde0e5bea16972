#include "server/event_broadcaster.h"

#include <algorithm>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace server {
namespace detail {

// The shared ring: texts by sequence number, the number published so far, and the subscribers
// waiting to be woken. Sequence n lives in slot n % capacity while it is among the newest
// `capacity`.
class EventRing {
 public:
  explicit EventRing(std::size_t capacity) : slots_(std::max<std::size_t>(capacity, 1)) {}

  std::uint64_t register_subscriber() {
    std::lock_guard lock(mutex_);
    return next_id_++;
  }

  std::uint64_t head() {
    std::lock_guard lock(mutex_);
    return published_;
  }

  void unregister(std::uint64_t id) {
    std::move_only_function<void()> dropped;
    {
      std::lock_guard lock(mutex_);
      auto it = waiters_.find(id);
      if (it == waiters_.end()) return;
      dropped = std::move(it->second);
      waiters_.erase(it);
    }
  }

  void publish(EventTextPtr text) {
    std::vector<std::move_only_function<void()>> to_wake;
    {
      std::lock_guard lock(mutex_);
      slots_[published_ % slots_.size()] = std::move(text);
      ++published_;
      to_wake.reserve(waiters_.size());
      for (auto& [id, wake] : waiters_) to_wake.push_back(std::move(wake));
      waiters_.clear();
    }
    for (auto& wake : to_wake) wake();
  }

  void close() {
    std::vector<std::move_only_function<void()>> to_wake;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      for (auto& [id, wake] : waiters_) to_wake.push_back(std::move(wake));
      waiters_.clear();
    }
    for (auto& wake : to_wake) wake();
  }

  ReceivedEvent receive(std::uint64_t& cursor) {
    std::lock_guard lock(mutex_);
    return receive_locked(cursor);
  }

  void notify_when_ready(std::uint64_t id, std::uint64_t cursor, std::move_only_function<void()> wake) {
    {
      std::lock_guard lock(mutex_);
      if (!ready_locked(cursor)) {
        waiters_[id] = std::move(wake);
        return;
      }
      waiters_.erase(id);
    }
    wake();
  }

 private:
  std::uint64_t oldest_kept_locked() const {
    return published_ > slots_.size() ? published_ - slots_.size() : 0;
  }

  bool ready_locked(std::uint64_t cursor) const { return cursor < published_ || closed_; }

  ReceivedEvent receive_locked(std::uint64_t& cursor) {
    const std::uint64_t oldest = oldest_kept_locked();
    if (cursor < oldest) {
      MissedEvents missed{oldest - cursor};
      cursor = oldest;
      return missed;
    }
    if (cursor < published_) return slots_[cursor++ % slots_.size()];
    if (closed_) return EventStreamClosed{};
    return NoEventYet{};
  }

  std::mutex mutex_;
  std::vector<EventTextPtr> slots_;
  std::uint64_t published_ = 0;
  std::uint64_t next_id_ = 0;
  bool closed_ = false;
  std::unordered_map<std::uint64_t, std::move_only_function<void()>> waiters_;
};

}  // namespace detail

EventSubscription::EventSubscription(std::shared_ptr<detail::EventRing> ring)
    : ring_(std::move(ring)), id_(ring_->register_subscriber()), cursor_(ring_->head()) {}

EventSubscription::~EventSubscription() { ring_->unregister(id_); }

ReceivedEvent EventSubscription::try_receive() { return ring_->receive(cursor_); }

void EventSubscription::notify_when_ready(std::move_only_function<void()> wake) {
  ring_->notify_when_ready(id_, cursor_, std::move(wake));
}

std::shared_ptr<WsEventBroadcaster> WsEventBroadcaster::create(std::size_t capacity) {
  return std::make_shared<WsEventBroadcaster>(capacity);
}

WsEventBroadcaster::WsEventBroadcaster(std::size_t capacity)
    : ring_(std::make_shared<detail::EventRing>(capacity)) {}

WsEventBroadcaster::~WsEventBroadcaster() { ring_->close(); }

std::unique_ptr<EventSubscription> WsEventBroadcaster::subscribe() {
  return std::make_unique<EventSubscription>(ring_);
}

std::expected<std::string, std::string> WsEventBroadcaster::notification_text(std::string name,
                                                                               nlohmann::json data) {
  try {
    nlohmann::json notification = {
        {"jsonrpc", "2.0"},
        {"method", "event"},
        {"params", {{"event", std::move(name)}, {"data", std::move(data)}}},
    };
    return notification.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::expected<void, std::string> WsEventBroadcaster::emit_event(std::string name, nlohmann::json data) {
  auto text = notification_text(std::move(name), std::move(data));
  if (!text) return std::unexpected(std::move(text).error());
  try {
    ring_->publish(std::make_shared<const std::string>(std::move(*text)));
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  return {};
}

}  // namespace server
