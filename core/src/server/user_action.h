#pragma once

// The usage events that describe what a successful request changed. Recorded only after the
// method succeeded; recording never changes the reply and never fails.

#include <string_view>

#include <nlohmann/json.hpp>

#include "server/state_fwd.h"

namespace server {

// Records the usage events of the method (none for a method the table does not list), reading the
// devices as the method left them.
void track_user_action(const ServerState& state, std::string_view method, const nlohmann::json& params);

}  // namespace server
