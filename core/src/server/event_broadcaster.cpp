/*
 * Fans published event texts out to any number of subscribers through one fixed-size ring behind a
 * single mutex. WsEventBroadcaster serialises each event once and publishes it into the shared
 * EventRing. Each EventSubscription registers an id with its own filter and cursor, and pulls
 * texts with try_receive. A subscriber arms a one-shot wake with notify_when_ready. Publish, close
 * and wake_now take that wake under the lock and call it after releasing the lock. Subscriptions
 * hold the ring by shared_ptr, so it outlives the broadcaster: after close they drain what is
 * kept, then see EventStreamClosed.
 */
#include "server/event_broadcaster.h"

#include <algorithm>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace server {
namespace detail {

// The shared ring: texts with their event names by sequence number, the number published so far,
// and each subscriber's filter, read position and pending wake. Sequence n lives in slot
// n % capacity while it is among the newest `capacity`. Filters run under the lock.
class EventRing {
 public:
  // A capacity of 0 becomes 1 so the modulo indexing always has a slot.
  explicit EventRing(std::size_t capacity) : slots_(std::max<std::size_t>(capacity, 1)) {}

  std::uint64_t register_subscriber(EventFilter filter) {
    std::lock_guard lock(mutex_);
    // Ids only grow, so an unregistered id is never handed out again.
    const std::uint64_t id = next_id_++;
    // The cursor starts at the publish count, so a new subscriber sees only later events.
    subscribers_.emplace(id, Subscriber{std::move(filter), published_, {}});
    return id;
  }

  void unregister(std::uint64_t id) {
    // Declared before the lock, this is destroyed after the lock is released, so a wake's captures
    // are never destroyed while the lock is held.
    std::move_only_function<void()> dropped;  // destroyed after the lock is released
    std::lock_guard lock(mutex_);
    auto it = subscribers_.find(id);
    if (it == subscribers_.end()) return;
    dropped = std::move(it->second.wake);
    subscribers_.erase(it);
  }

  bool has_listeners(std::string_view name) {
    std::lock_guard lock(mutex_);
    return std::any_of(subscribers_.begin(), subscribers_.end(),
                       [&](const auto& entry) { return takes(entry.second, name); });
  }

  // Wakes only the waiters whose filter takes the event; a caught-up subscriber whose filter
  // refuses it stays caught up.
  void publish(std::string name, EventTextPtr text) {
    std::vector<std::move_only_function<void()>> to_wake;
    {
      std::lock_guard lock(mutex_);
      const std::uint64_t sequence = published_++;
      for (auto& [id, subscriber] : subscribers_) {
        if (!takes(subscriber, name)) {
          // Advancing a refusing subscriber that is caught up keeps it from counting as missed
          // later. With capacity 4 and cursor 10, five refused events would otherwise make oldest
          // 11 and report 1 missed.
          if (subscriber.cursor == sequence) subscriber.cursor = published_;
          continue;
        }
        // Each wake is taken out, so it fires at most once per notify_when_ready.
        if (subscriber.wake) to_wake.push_back(std::exchange(subscriber.wake, {}));
      }
      // This overwrites the text that is capacity sequences older.
      slots_[sequence % slots_.size()] = Slot{std::move(name), std::move(text)};
    }
    for (auto& wake : to_wake) wake();
  }

  void close() {
    std::vector<std::move_only_function<void()>> to_wake;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      for (auto& [id, subscriber] : subscribers_) {
        if (subscriber.wake) to_wake.push_back(std::exchange(subscriber.wake, {}));
      }
    }
    for (auto& wake : to_wake) wake();
  }

  ReceivedEvent receive(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    auto it = subscribers_.find(id);
    if (it == subscribers_.end()) return EventStreamClosed{};
    Subscriber& subscriber = it->second;
    const std::uint64_t oldest = oldest_kept_locked();
    // Missed events are reported before anything else. The count covers every overwritten text,
    // including ones the filter would refuse.
    if (subscriber.cursor < oldest) {
      MissedEvents missed{oldest - subscriber.cursor};
      subscriber.cursor = oldest;
      return missed;
    }
    skip_refused_locked(subscriber);
    // With 1030 published and capacity 1024, cursor 6 reads slot 6 % 1024 and moves to 7.
    if (subscriber.cursor < published_) return slots_[subscriber.cursor++ % slots_.size()].text;
    // The stream reports closed only once every kept event has been read.
    if (closed_) return EventStreamClosed{};
    return NoEventYet{};
  }

  void wake_now(std::uint64_t id) {
    std::move_only_function<void()> wake;
    {
      std::lock_guard lock(mutex_);
      auto it = subscribers_.find(id);
      if (it == subscribers_.end() || !it->second.wake) return;
      wake = std::exchange(it->second.wake, {});
    }
    wake();
  }

  void notify_when_ready(std::uint64_t id, std::move_only_function<void()> wake) {
    std::move_only_function<void()> replaced;
    {
      std::lock_guard lock(mutex_);
      auto it = subscribers_.find(id);
      // When not ready the wake is stored. Any previous wake moves to replaced and is destroyed
      // after the lock is released.
      if (it != subscribers_.end() && !ready_locked(it->second)) {
        replaced = std::exchange(it->second.wake, std::move(wake));
        return;
      }
      // When ready, the pending wake is cleared, and the new one is called below at once. An
      // unknown id also gets its wake called at once.
      if (it != subscribers_.end()) replaced = std::exchange(it->second.wake, {});
    }
    wake();
  }

 private:
  struct Slot {
    std::string name;
    EventTextPtr text;
  };
  struct Subscriber {
    EventFilter filter;  // empty: every event
    std::uint64_t cursor = 0;
    std::move_only_function<void()> wake;
  };

  static bool takes(const Subscriber& subscriber, std::string_view name) {
    return !subscriber.filter || subscriber.filter(name);
  }

  // With 1030 published and capacity 1024, sequences from 6 on are kept. Before the ring fills, 0
  // is the oldest.
  std::uint64_t oldest_kept_locked() const {
    return published_ > slots_.size() ? published_ - slots_.size() : 0;
  }

  // Moves the read position past kept events the filter refuses.
  void skip_refused_locked(Subscriber& subscriber) const {
    if (!subscriber.filter) return;
    while (subscriber.cursor < published_ && !takes(subscriber, slots_[subscriber.cursor % slots_.size()].name)) {
      ++subscriber.cursor;
    }
  }

  // Being closed or having fallen behind counts as ready, because try_receive then has a closed or
  // missed result to give.
  bool ready_locked(Subscriber& subscriber) const {
    if (closed_ || subscriber.cursor < oldest_kept_locked()) return true;
    skip_refused_locked(subscriber);
    return subscriber.cursor < published_;
  }

  std::mutex mutex_;
  std::vector<Slot> slots_;
  std::uint64_t published_ = 0;
  std::uint64_t next_id_ = 0;
  bool closed_ = false;
  std::unordered_map<std::uint64_t, Subscriber> subscribers_;
};

}  // namespace detail

EventSubscription::EventSubscription(std::shared_ptr<detail::EventRing> ring, EventFilter filter)
    : ring_(std::move(ring)), id_(ring_->register_subscriber(std::move(filter))) {}

EventSubscription::~EventSubscription() { ring_->unregister(id_); }

ReceivedEvent EventSubscription::try_receive() { return ring_->receive(id_); }

void EventSubscription::notify_when_ready(std::move_only_function<void()> wake) {
  ring_->notify_when_ready(id_, std::move(wake));
}

void EventSubscription::wake_now() { ring_->wake_now(id_); }

std::shared_ptr<WsEventBroadcaster> WsEventBroadcaster::create(std::size_t capacity) {
  return std::make_shared<WsEventBroadcaster>(capacity);
}

WsEventBroadcaster::WsEventBroadcaster(std::size_t capacity)
    : ring_(std::make_shared<detail::EventRing>(capacity)) {}

// Closing wakes every waiting subscriber. Their try_receive then drains what is left and reports
// closed.
WsEventBroadcaster::~WsEventBroadcaster() { ring_->close(); }

std::unique_ptr<EventSubscription> WsEventBroadcaster::subscribe(EventFilter filter) {
  return std::make_unique<EventSubscription>(ring_, std::move(filter));
}

bool WsEventBroadcaster::has_listeners(std::string_view name) const { return ring_->has_listeners(name); }

std::expected<std::string, std::string> WsEventBroadcaster::notification_text(std::string name,
                                                                               nlohmann::json data) {
  try {
    nlohmann::json notification = {
        {"jsonrpc", "2.0"},
        {"method", "event"},
        {"params", {{"event", std::move(name)}, {"data", std::move(data)}}},
    };
    // Same compact, replacing dump as reply_text, so keys come out sorted at every level.
    return notification.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::expected<void, std::string> WsEventBroadcaster::emit_event(std::string name, nlohmann::json data) {
  // The name is copied here because publish still needs it for the filters.
  auto text = notification_text(name, std::move(data));
  if (!text) return std::unexpected(std::move(text).error());
  try {
    // One shared string is stored, and every subscriber reads that same text.
    ring_->publish(std::move(name), std::make_shared<const std::string>(std::move(*text)));
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  return {};
}

}  // namespace server
