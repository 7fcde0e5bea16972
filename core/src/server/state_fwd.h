#pragma once

// The shared server state by name only, for interfaces that pass it on without looking inside
// (its full definition in "server/state.h" brings in the whole lighting manager).

#include <memory>

namespace server {

struct ServerState;
using SharedServerState = std::shared_ptr<const ServerState>;

}  // namespace server
