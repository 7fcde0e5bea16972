#pragma once

// The one way any part of the service pushes an event to the connected user interfaces. The
// WebSocket server implements it; everyone shares one object and may call it from any thread, also
// concurrently.

#include <expected>
#include <memory>
#include <string>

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
};

using SharedEventBroadcaster = std::shared_ptr<EventBroadcaster>;

}  // namespace event
