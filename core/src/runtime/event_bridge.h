#pragma once

// The one place where host events reach extensions: the bridge reads the broadcaster's notification
// texts as a WebSocket client would, picks out the names extensions may hear, and hands each to the
// extension manager. It holds its own subscription, so it neither waits for nor delays the clients.
// Falling behind costs the overwritten events (with a rate-limited warning), never the bridge: it
// goes on with the oldest kept event and ends only with the broadcaster. Its subscription takes
// only the names extensions hear, so other events never wake it.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <nlohmann/json.hpp>

#include "server/event_broadcaster.h"

namespace plugin::extension {
class ExtensionManager;
}

namespace runtime {

// The event's name and data when the text is an "event" notification of a name extensions hear;
// a missing "data" reads as null.
std::optional<std::pair<std::string, nlohmann::json>> parse_extension_broadcast_event(std::string_view text);

using ExtensionEventSink = std::function<void(std::string_view name, nlohmann::json data)>;

// Subscribes at once (every event emitted after the call is seen), then forwards on a strand of
// `io` until the broadcaster is gone.
void spawn_extension_event_bridge(boost::asio::any_io_executor io, server::WsEventBroadcaster& broadcaster,
                                  ExtensionEventSink sink);
void spawn_extension_event_bridge(boost::asio::any_io_executor io, server::WsEventBroadcaster& broadcaster,
                                  std::shared_ptr<plugin::extension::ExtensionManager> extensions);

}  // namespace runtime
