#pragma once

// What a WebSocket connection decides without touching a socket: its limits, the lag warning of a
// client that falls behind the event stream, the Origin check of the handshake and the usage record
// of a connecting client. Kept apart from the server itself so that users of these rules (the
// extension event bridge, tests) do not compile the networking layer.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace server {

// The largest incoming message.
inline constexpr std::size_t MAX_MESSAGE_BYTES = 64ull * 1024 * 1024;
// Replies queued for one connection before its reader waits.
inline constexpr std::size_t REPLY_QUEUE_CAPACITY = 256;
// The least time between two lag warnings of one connection.
inline constexpr std::chrono::seconds LAG_WARNING_INTERVAL{10};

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
