#pragma once

// The one implementation of event::EventBroadcaster: a ring of finished notification texts that
// every WebSocket connection (and anything else that wants the events) subscribes to.
//
// Each event is serialised once, however many subscribers there are, and every subscriber reads
// the shared text. The ring keeps the newest `capacity` texts; a subscriber that falls behind loses
// the oldest ones and is told how many on its next receive. Publishers never wait for subscribers:
// the ring's lock is held only to store a text and to collect the subscribers to wake.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "event/event_broadcaster.h"

namespace server {

namespace detail {
class EventRing;
}

// What one receive of a subscription gives.
using EventTextPtr = std::shared_ptr<const std::string>;
struct MissedEvents {
  std::uint64_t count = 0;  // texts overwritten before this subscriber read them
};
struct EventStreamClosed {};
struct NoEventYet {};
using ReceivedEvent = std::variant<NoEventYet, EventTextPtr, MissedEvents, EventStreamClosed>;

// Which event names a subscription takes; an empty filter takes every event.
using EventFilter = std::function<bool(std::string_view name)>;

// A receiving end with its own read position. Used by one task at a time. A subscription with a
// filter neither receives nor is woken by events its filter refuses.
class EventSubscription {
 public:
  explicit EventSubscription(std::shared_ptr<detail::EventRing> ring, EventFilter filter = {});
  ~EventSubscription();
  EventSubscription(const EventSubscription&) = delete;
  EventSubscription& operator=(const EventSubscription&) = delete;

  // The next text in publication order; first the count of texts missed when the next unread one
  // was overwritten; closed once the broadcaster is gone and everything kept has been read.
  ReceivedEvent try_receive();

  // Calls `wake` once as soon as try_receive has something to give (at once when it has now). It
  // runs on the publishing thread, so it should only post the waiter's continuation to its own
  // executor (a connection posts to its strand). A later call replaces a pending `wake`.
  void notify_when_ready(std::move_only_function<void()> wake);

  // Calls the pending `wake` now, if there is one, whether or not an event is ready: for a waiter
  // that has another reason to go on.
  void wake_now();

 private:
  std::shared_ptr<detail::EventRing> ring_;
  std::uint64_t id_;
};

class WsEventBroadcaster final : public event::EventBroadcaster {
 public:
  // The service's ring holds 1024 texts.
  static constexpr std::size_t DEFAULT_CAPACITY = 1024;

  // A ring of `capacity` texts (at least one) with no subscriber.
  static std::shared_ptr<WsEventBroadcaster> create(std::size_t capacity = DEFAULT_CAPACITY);

  explicit WsEventBroadcaster(std::size_t capacity);
  ~WsEventBroadcaster() override;

  // A subscription that receives every event published from now on (with a filter: every event
  // whose name the filter takes).
  std::unique_ptr<EventSubscription> subscribe(EventFilter filter = {});

  // Whether a subscription takes events of this name.
  bool has_listeners(std::string_view name) const override;

  // Publishes {"jsonrpc":"2.0","method":"event","params":{"data":DATA,"event":NAME}} (keys sorted
  // at every level). No subscriber is not an error. Never blocks on subscribers.
  std::expected<void, std::string> emit_event(std::string name, nlohmann::json data) override;

  // The notification text of one event, as emit_event publishes it; invalid UTF-8 in strings is
  // replaced rather than failing the whole event.
  static std::expected<std::string, std::string> notification_text(std::string name, nlohmann::json data);

 private:
  std::shared_ptr<detail::EventRing> ring_;
};

}  // namespace server
