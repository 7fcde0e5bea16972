/*
 * Tests the runtime's thread pools and run_runtime's full life. RunningRuntime builds the
 * hand-over (command and readiness channels, shortcut controller, a control listener on a free
 * port, app paths in a temp dir), runs run_runtime on its own thread and waits for readiness.
 * Tests then use ws_port and control_address, stop the runtime one way, call join and read result,
 * which the runtime thread writes and which is only read after the join. If a test never joins,
 * the destructor sends Shutdown and joins.
 */
#include "runtime/runtime.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <csignal>
#include <fstream>
#include <future>
#include <thread>

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "kit/eventually.h"
#include "kit/files.h"
#include "kit/log_fields.h"
#include "kit/thread_names.h"
#include "logging/logging.h"

namespace {

using namespace std::chrono_literals;

// getsockname reads back the port the kernel picked for a port-0 bind; ntohs converts it from
// network byte order.
std::uint16_t bound_port(int fd) {
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
  return ntohs(bound.sin_port);
}

// run_runtime on a thread of its own, as the program entry starts it, on a free control port.
class RunningRuntime {
 public:
  // The flag decides whether the control server also gets a command sender. Without it,
  // tray_commands is the only sender, which the channel-closed case relies on.
  explicit RunningRuntime(bool control_server_gets_sender) {
    auto [command_tx, command_rx] = util::channel::unbounded<runtime::RuntimeCommand>();
    auto [ready_tx, ready_rx] = util::channel::bounded<runtime::Readiness>(1);
    auto [shortcuts, shortcut_requests] = shortcut::ShortcutController::create();
    // The shortcut request receiver is kept as a member instead of being dropped when the
    // constructor ends.
    shortcut_requests_.emplace(std::move(shortcut_requests));
    auto listener = runtime::control::bind_single_instance_listener({"127.0.0.1", 0});
    EXPECT_TRUE(listener);
    control_address = {"127.0.0.1", bound_port(listener->get())};
    auto paths = profile::AppPaths::prepare(dir.path() / "shared", profile::RuntimeProfile::Advanced);
    EXPECT_TRUE(paths) << paths.error();
    tray_commands = command_tx;
    runtime::RuntimeHandOver hand_over{ready_tx,
                                       paths->shared_config_dir,
                                       paths->profile_config_dir,
                                       token,
                                       control_server_gets_sender ? command_tx : util::channel::Sender<runtime::RuntimeCommand>{},
                                       std::move(command_rx),
                                       shortcuts,
                                       std::move(*listener),
                                       profile::RuntimeProfile::Advanced,
                                       false,
                                       true};
    // The lambda is mutable so the captured hand-over can be moved into run_runtime.
    thread_ = std::thread([this, hand_over = std::move(hand_over)]() mutable {
      runtime::RuntimeExecutors executors(2);
      result = runtime::run_runtime(std::move(hand_over), executors);
    });
    // Waits up to 30 seconds; on failure or a non-ready report ws_port stays 0, which the runtime
    // test asserts against.
    auto ready = ready_rx.recv_timeout(30s);
    EXPECT_TRUE(ready);
    if (ready) {
      EXPECT_TRUE(std::holds_alternative<runtime::RuntimeReady>(*ready));
      if (auto* port = std::get_if<runtime::RuntimeReady>(&*ready)) ws_port = port->ws_port;
    }
  }
  // After a test has joined the thread is not joinable, so nothing is sent; the send result is
  // ignored because the channel may already be closed.
  ~RunningRuntime() {
    if (thread_.joinable()) {
      (void)tray_commands.send(runtime::Shutdown{});
      thread_.join();
    }
  }
  void join() { thread_.join(); }

  test_support::TempDir dir;
  const std::string token = "secret-token";
  runtime::control::ControlAddress control_address;
  util::channel::Sender<runtime::RuntimeCommand> tray_commands;
  std::uint16_t ws_port = 0;
  std::optional<std::expected<void, std::string>> result;

 private:
  std::optional<util::channel::Receiver<shortcut::ShortcutRuntimeRequest>> shortcut_requests_;
  std::thread thread_;
};

// The worker count equals the constructor argument, 2. The blocking pool has max(4, 2 × cores)
// threads, e.g. 16 on 8 cores. Counts are compared as deltas from before the scope, and their
// return to the starting values shows the executors' destructor ends every thread.
TEST(RuntimeExecutors, EveryThreadIsNamedAfterItsJobAndEndsWithTheExecutors) {
  const long workers_before = test_support::threads_named("core-worker");
  const long blocking_before = test_support::threads_named("core-blocking");
  {
    runtime::RuntimeExecutors executors(2);
    std::promise<std::string> where;
    boost::asio::post(executors.blocking(), [&] {
      // On Linux this file holds the name of the calling thread.
      std::ifstream comm("/proc/thread-self/comm");
      std::string name;
      std::getline(comm, name);
      where.set_value(name);
    });
    EXPECT_EQ(where.get_future().get(), "core-blocking") << "blocking work runs on the named threads";
    const long blocking = std::max(4u, 2 * std::max(1u, std::thread::hardware_concurrency()));
    // The threads name themselves as they start.
    EXPECT_TRUE(test_support::eventually([&] {
      return test_support::threads_named("core-worker") - workers_before == 2 &&
             test_support::threads_named("core-blocking") - blocking_before == blocking;
    })) << test_support::threads_named("core-worker") << " workers, " << test_support::threads_named("core-blocking")
        << " blocking";
  }
  EXPECT_EQ(test_support::threads_named("core-worker"), workers_before);
  EXPECT_EQ(test_support::threads_named("core-blocking"), blocking_before);
}

// Each case brings up a fresh runtime and stops it one way. A Shutdown from the tray channel and
// one over the control protocol both log "runtime_command", the in-process SIGTERM and SIGINT log
// "sigterm" and "ctrl_c", and dropping the only sender logs "command_channel_closed". Every case
// must end in success, with the fourteen bring-up steps logged in this order.
TEST(Runtime, BringsUpInOrderAndStopsForEachReason) {
  struct Case {
    std::string_view reason;
    std::function<void(RunningRuntime&)> stop;
    bool control_server_gets_sender = true;
  };
  const std::vector<Case> cases = {
      {"runtime_command", [](RunningRuntime& r) { ASSERT_TRUE(r.tray_commands.send(runtime::Shutdown{})); }},
      {"runtime_command",
       [](RunningRuntime& r) {
         auto reply = runtime::control::request(2s, runtime::control::ControlCommand::Shutdown, r.token,
                                                profile::RuntimeProfile::Advanced, r.control_address);
         ASSERT_TRUE(reply) << reply.error();
         EXPECT_TRUE(reply->ok);
       }},
      {"sigterm", [](RunningRuntime&) { ::raise(SIGTERM); }},
      {"ctrl_c", [](RunningRuntime&) { ::raise(SIGINT); }},
      {"command_channel_closed", [](RunningRuntime& r) { r.tray_commands = {}; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    logging::CaptureSink sink(logging::Level::Debug);
    RunningRuntime runtime(c.control_server_gets_sender);
    ASSERT_NE(runtime.ws_port, 0);
    // A ping with the token learns the WebSocket port.
    auto ping = runtime::control::request_ping(2s, runtime.dir.path() / "shared", runtime.control_address);
    EXPECT_FALSE(ping) << "no token file was written";
    // Passing the token directly, with no profile, is accepted, and the reply carries the same ws
    // port the readiness report gave.
    auto reply = runtime::control::request(2s, runtime::control::ControlCommand::Ping, runtime.token, std::nullopt,
                                           runtime.control_address);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->ws_port, runtime.ws_port);

    c.stop(runtime);
    runtime.join();
    ASSERT_TRUE(runtime.result);
    EXPECT_TRUE(*runtime.result);
    EXPECT_EQ(test_support::logged_fields(sink, "core shutdown complete", "reason"),
              std::vector<std::string>{std::string(c.reason)});
    EXPECT_EQ(test_support::logged_fields(sink, "runtime bring-up step", "step"),
              (std::vector<std::string>{"control_listener", "telemetry", "lighting_manager", "sampling_locks",
                                        "broadcaster", "member_auth", "desktop_watchers", "manager_callbacks",
                                        "core_settings", "startup_status", "extension_manager",
                                        "extension_event_bridge", "server_state", "websocket_server"}));
    EXPECT_EQ(test_support::logged_fields(sink, "core runtime ready", "ws_port"),
              std::vector<std::string>{std::to_string(runtime.ws_port)});
    // The control port is free again.
    auto rebound = runtime::control::bind_single_instance_listener(runtime.control_address);
    EXPECT_TRUE(rebound) << rebound.error();
  }
}

}  // namespace
