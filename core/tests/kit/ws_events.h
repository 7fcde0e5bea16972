#pragma once

// Reading what a WsEventBroadcaster published to a subscription, for method tests.

#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/event_broadcaster.h"

namespace kit {

// Every event published since the subscription, as {"event": name, "data": data}.
inline std::vector<nlohmann::json> drain(server::EventSubscription& events) {
  std::vector<nlohmann::json> out;
  for (;;) {
    auto received = events.try_receive();
    auto* text = std::get_if<server::EventTextPtr>(&received);
    if (text == nullptr) return out;
    auto parsed = nlohmann::json::parse(**text);
    out.push_back(nlohmann::json{{"event", parsed["params"]["event"]}, {"data", parsed["params"]["data"]}});
  }
}

inline std::vector<nlohmann::json> named(const std::vector<nlohmann::json>& events, std::string_view name) {
  std::vector<nlohmann::json> out;
  for (const auto& event : events) {
    if (event["event"] == name) out.push_back(event);
  }
  return out;
}

}  // namespace kit
