#pragma once

// The loopback WebSocket server through which user interfaces talk JSON-RPC to the service.
//
// Threads: the accept loop and every connection's reader and writer run as coroutines on the
// runtime's I/O executor and never block; each connection runs on a strand of its own. A request
// is handled on the blocking pool, one request at a time per connection, so a handler that blocks
// (a network sign-in, an effect switch awaiting confirmation) holds one pool thread and delays no
// other client.
//
// Per connection, the reader hands every text message to dispatch and queues the reply (at most
// 256 queued; while full, the reader waits and so stops reading that client). The writer sends
// queued replies before events. Events come from the connection's own subscription to the
// broadcaster: a client that falls behind loses the oldest ones, reported by a rate-limited warning.
// The subscription wakes the writer only when it goes from caught up to having an event, with one
// post to the connection's strand; the writer then sends every waiting event in one gathered write
// (one WebSocket frame per event), straight from its strand when the socket takes it at once.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "server/state.h"

namespace server {

// The largest incoming message.
inline constexpr std::size_t MAX_MESSAGE_BYTES = 64ull * 1024 * 1024;
// Replies queued for one connection before its reader waits.
inline constexpr std::size_t REPLY_QUEUE_CAPACITY = 256;
// The least time between two lag warnings of one connection.
inline constexpr std::chrono::seconds LAG_WARNING_INTERVAL{10};

// Binds 127.0.0.1 at `port` (0: the system chooses), logs "websocket server listening" and starts
// the accept loop on `io`; requests are handled on `blocking`. Returns the bound port, or the bind
// error. Both executors belong to the runtime; the server lives as long as they run.
std::expected<std::uint16_t, std::string> run(SharedServerState state, std::uint16_t port,
                                              boost::asio::any_io_executor io,
                                              boost::asio::any_io_executor blocking);

// A connection's account of events dropped because it fell behind.
struct LagAccounting {
  std::uint64_t dropped_event_count = 0;  // dropped and not yet reported
  std::optional<std::chrono::steady_clock::time_point> last_warning;
};

inline constexpr std::string_view CLIENT_LAG_WARNING =
    "websocket client lagged behind event stream; dropping stale events";

// Adds `skipped` to the count and logs the lag warning (`message` with "dropped_event_count"),
// unless a warning was logged less than LAG_WARNING_INTERVAL before `now`; logging resets the count.
void warn_dropped_events(LagAccounting& lag, std::uint64_t skipped, std::chrono::steady_clock::time_point now,
                         std::string_view message = CLIENT_LAG_WARNING);

// Whether a handshake with this Origin header (none: a native client) is accepted: no Origin,
// http(s) from 127.0.0.1, [::1] or localhost at any port, or any scheme other than http(s).
// The error names the refused Origin.
std::expected<void, std::string> check_origin(std::optional<std::string_view> origin);

// The final component of "frontendPath" in "app.json" of the directory, or "unknown".
std::string configured_frontend_executable_name_from_app_config(const std::filesystem::path& shared_config_dir);

// Records "ws_client_connected" while usage tracking is on.
void track_ws_client_connected(const std::filesystem::path& shared_config_dir);

}  // namespace server
