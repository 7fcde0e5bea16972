#pragma once

// The one way any part of the service pushes an event to the connected user interfaces. The
// WebSocket server implements it; everyone shares one object and may call it from any thread, also
// concurrently.

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace event {

class EventBroadcaster {
 public:
  EventBroadcaster() = default;
  EventBroadcaster(const EventBroadcaster&) = delete;
  EventBroadcaster& operator=(const EventBroadcaster&) = delete;
  virtual ~EventBroadcaster() = default;

  // Sends the event to every connected user interface; none connected is success. An error means
  // the event could not be prepared and was not sent. Never throws.
  virtual std::expected<void, std::string> emit_event(std::string name, nlohmann::json data) = 0;

  // Whether an event of this name would reach anyone now. A publisher of frequent events asks
  // first and skips building one nobody hears; the answer may change at any time.
  virtual bool has_listeners(std::string_view /*name*/) const { return true; }
};

using SharedEventBroadcaster = std::shared_ptr<EventBroadcaster>;

}  // namespace event
