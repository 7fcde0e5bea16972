/*
 * Runs the periodic member session renewal as an object that owns itself. Each pass is posted to
 * the blocking pool, calls refresh, broadcasts the resulting state, and then posts back to the
 * timer's executor to arm the next wait. Every handler captures a shared_ptr to the loop, which
 * keeps the loop, its service and its broadcaster alive while any handler is pending. No handle is
 * returned, and a wait that ends with operation_aborted stops the loop.
 */
#include "member_auth/refresh_loop.h"

#include <exception>
#include <memory>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "logging/logging.h"

namespace member_auth {

namespace {

namespace asio = boost::asio;

// The loop's messages belong to the program entry, which owns the loop.
constexpr std::string_view LOOP_LOG_TARGET = "corvane";

struct RefreshLoop : std::enable_shared_from_this<RefreshLoop> {
  RefreshLoop(asio::any_io_executor io, asio::any_io_executor pool, SharedMemberAuthService s,
              event::SharedEventBroadcaster b, std::chrono::steady_clock::duration every)
      : blocking(std::move(pool)), timer(std::move(io)), service(std::move(s)), broadcaster(std::move(b)), interval(every) {}

  // One pass on the blocking pool, then the wait.
  void run_pass() {
    // The refresh, which makes a network exchange, runs on the pool. Arming the timer is posted
    // back to the timer's own executor, so the timer is only touched there.
    asio::post(blocking, [self = shared_from_this()] {
      self->refresh_in_background();
      asio::post(self->timer.get_executor(), [self] { self->wait(); });
    });
  }

  void refresh_in_background() {
    // Exceptions are caught here so that none leaves the pool's handler. The wait is still posted
    // afterwards, so a failed pass does not stop the loop.
    try {
      const MemberAuthStateResponse state = service->refresh(std::nullopt);
      emit_member_auth_changed(*broadcaster, state);
    } catch (const std::exception& e) {
      logging::warn(LOOP_LOG_TARGET, "member auth refresh task failed", {{"err", e.what()}});
    } catch (...) {
      logging::warn(LOOP_LOG_TARGET, "member auth refresh task failed", {{"err", "unknown exception"}});
    }
  }

  void wait() {
    // The interval counts from the end of the pass, so a slow pass shifts each later one.
    timer.expires_after(interval);
    timer.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      // Only a cancelled wait ends the loop; any other error code still starts a pass.
      if (ec == asio::error::operation_aborted) return;
      self->run_pass();
    });
  }

  asio::any_io_executor blocking;
  asio::steady_timer timer;
  SharedMemberAuthService service;
  event::SharedEventBroadcaster broadcaster;
  std::chrono::steady_clock::duration interval;
};

}  // namespace

void emit_member_auth_changed(event::EventBroadcaster& broadcaster, const MemberAuthStateResponse& state) {
  nlohmann::json data;
  try {
    data = record::to_value(state);
  } catch (const std::exception&) {
    // A state that cannot be converted is still announced, with null data, so listeners learn that
    // a pass ran.
    data = nullptr;
  }
  if (auto sent = broadcaster.emit_event(std::string(MEMBER_AUTH_CHANGED_EVENT), std::move(data)); !sent) {
    logging::warn(LOOP_LOG_TARGET, "failed to emit member auth event", {{"err", sent.error()}});
  }
}

void spawn_member_auth_refresh_loop(asio::any_io_executor io, asio::any_io_executor blocking,
                                    SharedMemberAuthService service, event::SharedEventBroadcaster broadcaster,
                                    std::chrono::steady_clock::duration interval) {
  std::make_shared<RefreshLoop>(std::move(io), std::move(blocking), std::move(service), std::move(broadcaster), interval)
      ->run_pass();
}

}  // namespace member_auth
