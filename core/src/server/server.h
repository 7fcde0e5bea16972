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

#include <cstdint>
#include <expected>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "server/connection_helpers.h"
#include "server/state_fwd.h"

namespace server {

// Binds 127.0.0.1 at `port` (0: the system chooses), logs "websocket server listening" and starts
// the accept loop on `io`; requests are handled on `blocking`. Returns the bound port, or the bind
// error. Both executors belong to the runtime; the server lives as long as they run.
std::expected<std::uint16_t, std::string> run(SharedServerState state, std::uint16_t port,
                                              boost::asio::any_io_executor io,
                                              boost::asio::any_io_executor blocking);

}  // namespace server
