#pragma once

// The daily renewal of the member session, started once by the runtime and running until the
// runtime stops. Each pass runs MemberAuthService::refresh (without a language) on the blocking
// pool, sends "member-auth-changed" with the resulting state, whether or not it changed, then waits
// `interval` from the end of the pass on a timer of the I/O executor. A pass that fails
// unexpectedly is logged and sends nothing; the loop goes on.

#include <chrono>

#include <boost/asio/any_io_executor.hpp>

#include "event/event_broadcaster.h"
#include "member_auth/records.h"
#include "member_auth/service.h"

namespace member_auth {

inline constexpr std::string_view MEMBER_AUTH_CHANGED_EVENT = "member-auth-changed";
inline constexpr std::chrono::seconds REFRESH_INTERVAL{86400};

// Sends "member-auth-changed" with the state (null if it cannot be turned into JSON); a failure to
// send is logged and otherwise ignored.
void emit_member_auth_changed(event::EventBroadcaster& broadcaster, const MemberAuthStateResponse& state);

// Starts the loop: the first pass at once, on `blocking` (a thread pool); the waits on `io`. The
// loop keeps the service and the broadcaster alive while it runs.
void spawn_member_auth_refresh_loop(boost::asio::any_io_executor io, boost::asio::any_io_executor blocking,
                                    SharedMemberAuthService service, event::SharedEventBroadcaster broadcaster,
                                    std::chrono::steady_clock::duration interval = REFRESH_INTERVAL);

}  // namespace member_auth
