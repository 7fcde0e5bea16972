#pragma once

// The steps the end-to-end tests with a Lua extension share: the profile folder a started service
// reads, a started service's two connections (JSON-RPC calls and pushed events), and waiting for
// an event it pushes.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kit/core_process.h"
#include "kit/eventually.h"
#include "kit/files.h"
#include "kit/ws_client.h"

namespace e2e {

// The profile corvane-core uses for a home folder on its first start.
inline std::filesystem::path profile_dir(const test_support::TempDir& home) {
  return home.path() / "config" / "com.corvane.desktop" / "profiles" / "advanced";
}

// What a started service is reached through: calls, and a second connection that only reads events.
struct Connections {
  kit::RpcClient client;
  std::unique_ptr<kit::WsTestClient> events;
};

// How far the service must have come before the connections are made.
enum class Started { PORT, SUMMARY };

// Waits for the service's port (and, with SUMMARY, for its "startup summary" log line) and connects
// both ways; what went wrong otherwise, with the service's error output.
inline std::expected<Connections, std::string> connect(const kit::CoreProcess& core, Started started) {
  if (core.pid() <= 0) return std::unexpected("corvane-core did not start\n" + core.err());
  const auto port = core.wait_port();
  if (!port) return std::unexpected("no control port\n" + core.err());
  if (started == Started::SUMMARY &&
      !test_support::eventually([&] { return !core.logged("startup summary").empty(); },
                                kit::CoreProcess::START_WAIT)) {
    return std::unexpected("no startup summary\n" + core.err());
  }
  auto client = kit::RpcClient::connect(*port);
  if (!client) return std::unexpected("calls: " + client.error());
  auto events = kit::WsTestClient::connect(*port);
  if (!events) return std::unexpected("events: " + events.error());
  return Connections{std::move(*client), std::move(*events)};
}

// Shown each event read while waiting: its name and data.
using SeenEvent = std::function<void(std::string_view, const nlohmann::json&)>;

// The data of the next event with this name that passes `accept`; none once `wait` has passed or
// the connection ended.
template <class Accept>
std::optional<nlohmann::json> wait_event_where(kit::WsTestClient& events, std::string_view name, Accept accept,
                                               std::chrono::milliseconds wait = kit::CoreProcess::START_WAIT,
                                               const SeenEvent& seen = {}) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    const auto message = events.read(left);
    if (!message) return std::nullopt;
    const auto parsed = nlohmann::json::parse(*message, nullptr, false);
    if (!parsed.is_object() || !parsed.contains("params") || !parsed["params"].is_object()) continue;
    const auto& params = parsed["params"];
    const std::string event = params.value("event", "");
    auto data = params.value("data", nlohmann::json());
    if (seen) seen(event, data);
    if (event == name && accept(data)) return data;
  }
}

// The data of the next event with this name whose data holds the member `key` (any data when empty).
inline std::optional<nlohmann::json> wait_event(kit::WsTestClient& events, std::string_view name,
                                                std::string_view key = "",
                                                std::chrono::milliseconds wait = kit::CoreProcess::START_WAIT) {
  return wait_event_where(
      events, name,
      [key](const nlohmann::json& data) { return key.empty() || (data.is_object() && data.contains(key)); }, wait);
}

}  // namespace e2e
