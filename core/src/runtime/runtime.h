#pragma once

// The service's runtime: the "core-runtime" thread brings every long-lived service up in a fixed
// order, binds the WebSocket server, reports readiness, starts the start-up task and the control
// server, then executes the commands of the tray, the shortcuts and the control channel until it
// is told to stop (a Shutdown command, SIGINT or SIGTERM, or the command channel closing once
// every sender is gone), and shuts down in order.
//
// Threads: an io_context run by one worker per processor core, plus a thread pool for blocking
// work. The command loop runs on the "core-runtime" thread itself and executes one command at a
// time. The runtime keeps no command sender of its own, so the channel closes when the tray's and
// the control server's senders are gone.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "profile/app_paths.h"
#include "profile/fs.h"
#include "runtime/command.h"
#include "runtime/control.h"
#include "shortcut/shortcut_controller.h"
#include "util/channel.h"

namespace runtime {

// The runtime's one readiness message: the WebSocket port, or why bring-up failed.
struct RuntimeReady {
  std::uint16_t ws_port = 0;
  bool operator==(const RuntimeReady&) const = default;
};
using Readiness = std::variant<RuntimeReady, std::string>;

// What the program entry hands to the "core-runtime" thread.
struct RuntimeHandOver {
  util::channel::Sender<Readiness> readiness;
  std::filesystem::path shared_config_dir;
  std::filesystem::path profile_config_dir;
  std::string control_token;
  util::channel::Sender<RuntimeCommand> command_tx;  // handed on to the control server
  util::channel::Receiver<RuntimeCommand> command_rx;
  std::shared_ptr<shortcut::ShortcutController> shortcuts;
  profile::fs::Fd control_listener;  // bound by bind_single_instance_listener
  profile::RuntimeProfile runtime_profile = profile::RuntimeProfile::Advanced;
  bool simple = false;
  bool pause_mode = true;
};

// Why the command loop ended, as the last log line names it.
enum class ShutdownReason { CtrlC, SigTerm, CommandChannelClosed, RuntimeCommand };
std::string_view shutdown_reason_name(ShutdownReason reason);

// The runtime's executors: the I/O context on its workers and the blocking pool. Destroying it
// stops both and joins their threads.
class RuntimeExecutors {
 public:
  // `workers` 0: one per processor core.
  explicit RuntimeExecutors(unsigned workers = 0);
  ~RuntimeExecutors();
  RuntimeExecutors(const RuntimeExecutors&) = delete;
  RuntimeExecutors& operator=(const RuntimeExecutors&) = delete;

  boost::asio::any_io_executor io() { return io_.get_executor(); }
  boost::asio::any_io_executor blocking() { return pool_.get_executor(); }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  boost::asio::thread_pool pool_;           // run by the named threads below, none of its own
  std::vector<std::thread> workers_;        // "core-worker": run io_
  std::vector<std::thread> blocking_;       // "core-blocking": run pool_
};

// Brings the runtime up, reports readiness, runs the command loop on the calling thread and shuts
// down. An error only before readiness (the caller reports it). The executors keep running after
// the return; what the runtime started on them ends when they stop.
std::expected<void, std::string> run_runtime(RuntimeHandOver hand_over, RuntimeExecutors& executors);

// The body of the "core-runtime" thread: builds the executors, runs run_runtime, reports a
// bring-up error on the readiness channel, sends the stop notice to every receiver listening for
// it (the tray, and the program entry while it runs headless) and then tears the executors down.
void run_runtime_thread(RuntimeHandOver hand_over,
                        std::vector<util::channel::Sender<RuntimeLifecycleEvent>> lifecycle);

}  // namespace runtime
