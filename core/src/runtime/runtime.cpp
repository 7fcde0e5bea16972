/*
 * Brings up and runs the core runtime on a dedicated thread. RuntimeExecutors owns an io_context
 * driven by worker threads and a pool of blocking threads. run_runtime builds the components in a
 * fixed order, binds the WebSocket server and announces its port on the readiness channel. It then
 * starts background initialisation and the control server, runs CommandLoop until a shutdown
 * reason arrives, and tears down in order. run_runtime_thread wraps this: it reports failures on
 * readiness, notifies lifecycle listeners with Stopped and destroys the executors last.
 */
#include "runtime/runtime.h"

#include <csignal>
#include <future>
#include <random>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <fmt/format.h>

#include "extension/extension_manager.h"
#include "logging/logging.h"
#include "manager/change_hooks.h"
#include "manager/conflict/conflict.h"
#include "manager/device_settings/actions/input_actions.h"
#include "manager/discovery/recovery.h"
#include "manager/global_actions/global_actions.h"
#include "manager/store/store.h"
#include "member_auth/refresh_loop.h"
#include "plugin_admin/extension_access.h"
#include "resource/audio/processing.h"
#include "resource/desktop/media_watcher.h"
#include "resource/desktop/system_state_watcher.h"
#include "resource/screen/limits.h"
#include "runtime/control_server.h"
#include "runtime/event_bridge.h"
#include "runtime/startup.h"
#include "runtime/ui_launcher.h"
#include "server/core_settings.h"
#include "server/server.h"
#include "server/state.h"
#include "shortcut/shortcut_runtime.h"
#include "telemetry/capture.h"
#include "telemetry_events/lifecycle/lifecycle.h"

namespace runtime {

namespace asio = boost::asio;

namespace {

constexpr std::string_view LOG_TARGET = "corvane::runtime";

std::string_view plugin_mode(bool simple) { return simple ? "Simple" : "Full"; }

// Each bring-up step leaves a debug record, so the order can be read from the log.
void step(std::string_view name) { logging::debug(LOG_TARGET, "runtime bring-up step", {{"step", name}}); }

// The screen-capture module's process-wide limits, as the server reads and applies them.
class ProcessCaptureLimits final : public server::CaptureSamplingLimits {
 public:
  // Each accessor works on the screen module's process-wide atomics, so every holder of this
  // object sees the same values; set_max_pixels goes through the module's setter, while set_fps
  // stores directly.
  bool locked() const override { return screen::CAPTURE_SAMPLING_CONFIG_LOCKED.load(); }
  std::uint32_t max_pixels() const override { return screen::CAPTURE_MAX_PIXELS.load(); }
  std::uint8_t fps() const override { return screen::CAPTURE_FPS.load(); }
  void set_max_pixels(std::uint32_t max_pixels) override { screen::set_capture_max_pixels(max_pixels); }
  void set_fps(std::uint8_t fps) override { screen::CAPTURE_FPS.store(fps); }
  bool is_known_method(std::string_view name) const override { return screen::CaptureMethod::from_str(name).has_value(); }
};

// The control server's coroutine on a strand of its own, so that closing its listener is
// serialised with its accepts.
class ControlServerTask {
 public:
  ControlServerTask(asio::any_io_executor strand, std::shared_ptr<asio::ip::tcp::acceptor> listener,
                    control::ControlServerState state)
      : strand_(std::move(strand)), listener_(std::move(listener)) {
    // The promise is shared with the completion handler, which fulfils it later on the strand
    // while the future stays here.
    auto done = std::make_shared<std::promise<void>>();
    ended_ = done->get_future();
    asio::co_spawn(strand_, control::serve(listener_, std::move(state)),
                   [done](std::exception_ptr failure, std::expected<void, std::string> result) {
                     if (failure) {
                       logging::error(LOG_TARGET, "control server stopped", {{"err", "the server task failed"}});
                     } else if (!result) {
                       logging::error(LOG_TARGET, "control server stopped", {{"err", result.error()}});
                     }
                     // This is set in every branch, so abort_and_wait returns once the coroutine
                     // has completed in any way.
                     done->set_value();
                   });
  }

  // Closes the listener and waits until the server's coroutine has ended.
  void abort_and_wait() {
    // The close runs on the server's strand, so it cannot interleave with an accept, and the
    // captured shared pointer keeps the acceptor alive until the post runs.
    asio::post(strand_, [listener = listener_] {
      boost::system::error_code ignored;
      listener->close(ignored);
    });
    // This blocks the calling thread until the handler runs, so it must not be called from within
    // the strand it waits on.
    ended_.wait();
  }

 private:
  asio::any_io_executor strand_;
  std::shared_ptr<asio::ip::tcp::acceptor> listener_;
  std::future<void> ended_;
};

// Holds references to locals of run_runtime, so it must not outlive that call.
struct CommandLoop {
  util::channel::Receiver<RuntimeCommand>& commands;
  util::channel::Receiver<ShutdownReason>& signals;
  const UiLauncher& launcher;
  const std::shared_ptr<manager::LightingManager>& manager;
  const event::SharedEventBroadcaster events;

  // One pass at a time; each pass polls the two sources in a random order so neither has priority.
  ShutdownReason run() {
    // The generator is seeded fresh for each run; its low bit picks the order of each pass.
    std::minstd_rand coin(std::random_device{}());
    for (;;) {
      std::optional<ShutdownReason> reason;
      if (coin() & 1) {
        auto got = util::channel::select(commands, signals);
        // Index 0 is the first argument to select, so the two branches pair the handlers the other
        // way round.
        reason = got.index() == 0 ? on_command(std::get<0>(got)) : on_signal(std::get<1>(got));
      } else {
        auto got = util::channel::select(signals, commands);
        reason = got.index() == 0 ? on_signal(std::get<0>(got)) : on_command(std::get<1>(got));
      }
      // Only a shutdown reason ends the loop; OpenUi and Shortcut return nullopt and the loop
      // waits again.
      if (reason) return *reason;
    }
  }

  std::optional<ShutdownReason> on_command(const std::expected<RuntimeCommand, util::channel::RecvError>& received) {
    if (!received) {
      logging::warn(LOG_TARGET, "runtime command channel closed");
      // This happens once every sender is dropped; the runtime's own sender went to the control
      // server.
      return ShutdownReason::CommandChannelClosed;
    }
    return execute(*received);
  }

  // A failed wait for the signal counts as the interrupt, as the loop has no other way to stop it.
  std::optional<ShutdownReason> on_signal(const std::expected<ShutdownReason, util::channel::RecvError>& received) {
    // The signal channel's only sender is the copy held by the signal handler, so the channel
    // closes once that handler is done without sending, and the closure arrives here as CtrlC.
    const ShutdownReason reason = received ? *received : ShutdownReason::CtrlC;
    logging::info(LOG_TARGET, reason == ShutdownReason::SigTerm ? "received SIGTERM" : "received Ctrl+C");
    return reason;
  }

  std::optional<ShutdownReason> execute(const RuntimeCommand& command) {
    if (std::holds_alternative<Shutdown>(command)) {
      logging::info(LOG_TARGET, "shutdown requested");
      return ShutdownReason::RuntimeCommand;
    }
    if (std::holds_alternative<OpenUi>(command)) {
      if (auto opened = launcher.open_ui(); !opened) {
        logging::warn(LOG_TARGET, "failed to open UI", {{"err", opened.error()}});
      }
      return std::nullopt;
    }
    // Any command that is neither Shutdown nor OpenUi is read as Shortcut; a new RuntimeCommand
    // alternative would reach this std::get and throw bad_variant_access.
    const auto action = std::get<Shortcut>(command).action;
    if (auto done = manager::execute_shortcut_action(*manager, action, events); !done) {
      logging::warn(LOG_TARGET, "failed to execute shortcut action",
                    {{"action", shortcut::action_name(action)}, {"err", done.error()}});
    }
    return std::nullopt;
  }
};

}  // namespace

std::string_view shutdown_reason_name(ShutdownReason reason) {
  switch (reason) {
    case ShutdownReason::CtrlC:
      return "ctrl_c";
    case ShutdownReason::SigTerm:
      return "sigterm";
    case ShutdownReason::CommandChannelClosed:
      return "command_channel_closed";
    case ShutdownReason::RuntimeCommand:
      return "runtime_command";
  }
  // Reached only for a value outside the enumerators, such as one produced by a cast.
  return "unknown";
}

// work_ keeps io_.run from returning while the queue is empty; pool_ starts with no threads, and
// the blocking threads below join it through attach after naming themselves.
RuntimeExecutors::RuntimeExecutors(unsigned workers) : work_(io_.get_executor()), pool_(0) {
  // Zero means one worker per hardware thread; hardware_concurrency returns 0 when unknown, and
  // max keeps at least one worker.
  if (workers == 0) workers = std::max(1u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < workers; ++i) {
    workers_.emplace_back([this] {
      logging::set_thread_name("core-worker");
      io_.run();
    });
  }
  // For example, 8 hardware threads give 16 blocking threads, and an unknown count gives 4.
  const unsigned blocking = std::max(4u, 2 * std::max(1u, std::thread::hardware_concurrency()));
  for (unsigned i = 0; i < blocking; ++i) {
    blocking_.emplace_back([this] {
      logging::set_thread_name("core-blocking");
      pool_.attach();
    });
  }
}

RuntimeExecutors::~RuntimeExecutors() {
  // Releasing the guard and stopping makes every run() return so the joins complete; handlers
  // still queued are abandoned.
  work_.reset();
  io_.stop();
  for (auto& worker : workers_) worker.join();
  // stop makes the attached threads return from attach; the final join waits for the pool itself.
  pool_.stop();
  for (auto& thread : blocking_) thread.join();
  pool_.join();
}

std::expected<void, std::string> run_runtime(RuntimeHandOver h, RuntimeExecutors& executors) {
  logging::Span span(logging::Level::Info, LOG_TARGET, "core.runtime",
                     {{"shared_config_dir", h.shared_config_dir},
                      {"profile_config_dir", h.profile_config_dir},
                      {"runtime_profile", profile::profile_name(h.runtime_profile)},
                      {"pause_mode_enabled", h.pause_mode},
                      {"plugin_mode", plugin_mode(h.simple)}});
  const auto io = executors.io();
  const auto blocking = executors.blocking();

  step("control_listener");
  // The same strand later goes to ControlServerTask, so the acceptor, its accepts and the close in
  // abort_and_wait all run on it.
  const asio::any_io_executor control_strand = asio::make_strand(io);
  auto listener = control::adopt_listener(control_strand, std::move(h.control_listener));
  // Errors returned before readiness reach the caller because run_runtime_thread forwards the text
  // on the readiness channel.
  if (!listener) return std::unexpected(fmt::format("Failed to create async control listener: {}", listener.error()));

  step("telemetry");
  telemetry::init(h.shared_config_dir, h.runtime_profile, telemetry::Executors{io, blocking});

  step("lighting_manager");
  auto manager = manager::LightingManager::new_with_paths(h.profile_config_dir, h.shared_config_dir);
  manager->set_pause_mode_enabled(h.pause_mode);

  step("sampling_locks");
  // These locks are set before the stored config is applied below, so locked() already reflects
  // the profile at that point.
  screen::set_capture_sampling_config_locked(h.simple);
  processing::set_audio_processing_config_locked(h.simple);

  step("broadcaster");
  auto broadcaster = server::WsEventBroadcaster::create(server::WsEventBroadcaster::DEFAULT_CAPACITY);

  step("member_auth");
  auto member_auth = std::make_shared<member_auth::MemberAuthService>(h.shared_config_dir);
  member_auth::spawn_member_auth_refresh_loop(io, blocking, member_auth, broadcaster);

  step("desktop_watchers");
  media::MediaWatcher::install_broadcaster(broadcaster);
  system_state::SystemStateWatcher::install_broadcaster(broadcaster);

  step("manager_callbacks");
  manager::init_lock_change_callback(manager, broadcaster);
  manager::init_edit_preview_change_callback(manager, broadcaster);
  manager::init_controller_input_callback(manager, broadcaster);
  manager::discovery::init_controller_recovery_callback(manager, broadcaster);
  manager::init_process_conflict_callback(manager, broadcaster);

  step("core_settings");
  auto capture_limits = std::make_shared<ProcessCaptureLimits>();
  // A config that is missing or fails to load leaves the defaults in place; nothing is logged
  // here.
  if (auto config = store::load_core_config(h.profile_config_dir)) {
    server::handler::apply_core_runtime_settings(*capture_limits, *h.shortcuts, *config);
  }

  step("startup_status");
  auto startup_status = std::make_shared<util::Synchronized<api::dto::CoreStartupStatusInfo>>("core startup status");

  step("extension_manager");
  auto extensions = plugin::extension::ExtensionManager::create(manager, broadcaster, manager->led_locks, h.shortcuts,
                                                                startup_status, h.simple);
  extensions->set_plugin_admin(plugin::admin::extension_admin_access());

  step("extension_event_bridge");
  // The bridge is spawned before the server starts, so events emitted from then on reach
  // extensions.
  spawn_extension_event_bridge(io, *broadcaster, extensions);

  step("server_state");
  auto state = std::make_shared<const server::ServerState>(
      server::ServerState{manager, broadcaster, extensions, h.shortcuts, member_auth, startup_status, h.simple,
                          h.runtime_profile, capture_limits});

  step("websocket_server");
  // Port 0 binds any free port; the port actually bound is the one announced on readiness and
  // given to the control server.
  auto ws_port = server::run(state, 0, io, blocking);
  if (!ws_port) return std::unexpected(fmt::format("Failed to bind WS server: {}", ws_port.error()));

  // Signals are caught from before readiness on, so a launcher's early SIGTERM still stops in order.
  auto [signal_tx, signal_rx] = util::channel::unbounded<ShutdownReason>();
  asio::signal_set signals(io, SIGINT, SIGTERM);
  // The handler holds a copy of the sender; clearing signal_tx leaves that copy as the only one,
  // so the channel closes when the handler finishes or is destroyed.
  signals.async_wait([signal_tx = signal_tx](const boost::system::error_code& ec, int number) {
    // The wait is aborted when the signal set is cancelled or destroyed as run_runtime returns;
    // nothing is sent then.
    if (ec == asio::error::operation_aborted) return;
    (void)signal_tx.send(number == SIGTERM ? ShutdownReason::SigTerm : ShutdownReason::CtrlC);
  });
  signal_tx = {};

  // Once this is sent, await_readiness in the caller returns with the port.
  if (auto sent = h.readiness.send(RuntimeReady{*ws_port}); !sent) {
    return std::unexpected(fmt::format("Failed to announce runtime readiness: {}", util::channel::error_text(sent.error())));
  }

  spawn_runtime_initialization(
      io, blocking,
      RuntimeInitializationArgs{h.shared_config_dir, manager->config_dir, manager, broadcaster, extensions,
                                startup_status, h.runtime_profile, h.simple},
      default_startup_steps({h.shared_config_dir, manager->config_dir, manager, broadcaster, extensions, startup_status,
                             h.runtime_profile, h.simple},
                            [manager](const api::dto::CoreConfigDto& config) {
                              server::handler::apply_linked_control_core_config(*manager, config);
                            }));

  // The control server holds the only command sender the runtime got; the runtime keeps none.
  ControlServerTask control_server(control_strand, std::move(*listener),
                                   control::ControlServerState{h.control_token, std::move(h.command_tx), *ws_port,
                                                               h.runtime_profile});
  const UiLauncher launcher(h.shared_config_dir, *ws_port);
  logging::info(LOG_TARGET, "core runtime ready", {{"ws_port", *ws_port}});

  // This blocks the runtime thread; commands run inline in the loop, so a slow shortcut action
  // delays the handling of signals.
  const ShutdownReason reason = CommandLoop{h.command_rx, signal_rx, launcher, manager, broadcaster}.run();

  // The UI is asked to close first, then telemetry and extensions stop, and the control server is
  // closed last.
  if (auto closed = launcher.request_ui_shutdown(); !closed) {
    logging::warn(LOG_TARGET, "failed to request UI shutdown", {{"err", closed.error()}});
  }
  telemetry::shutdown(*manager);
  extensions->stop_all();
  control_server.abort_and_wait();
  logging::info(LOG_TARGET, "core shutdown complete",
                {{"runtime_profile", profile::profile_name(h.runtime_profile)}, {"reason", shutdown_reason_name(reason)}});
  return {};
}

void run_runtime_thread(RuntimeHandOver hand_over, std::vector<util::channel::Sender<RuntimeLifecycleEvent>> lifecycle) {
  // Each listener is sent Stopped without blocking; the send result is ignored, so a full or
  // closed listener is skipped.
  const auto notify_stopped = [&] {
    for (const auto& listener : lifecycle) (void)listener.try_send(RuntimeLifecycleEvent::Stopped);
  };
  // A copy is kept because hand_over moves into run_runtime, while failures must still be reported
  // after it returns.
  auto readiness = hand_over.readiness;
  std::optional<RuntimeExecutors> executors;
  try {
    // Building the executors starts their threads; any std::exception thrown here becomes an error
    // text on readiness.
    executors.emplace();
  } catch (const std::exception& e) {
    (void)readiness.try_send(fmt::format("Failed to build async runtime: {}", e.what()));
    notify_stopped();
    return;
  }
  auto result = run_runtime(std::move(hand_over), *executors);
  if (!result) {
    telemetry::runtime_error("core-runtime", result.error(), std::nullopt);
    (void)readiness.try_send(result.error());
    logging::error(LOG_TARGET, "runtime stopped with error", {{"err", result.error()}});
  }
  notify_stopped();
  // Destroying the executors joins every worker and blocking thread before the thread function
  // returns.
  executors.reset();
}

}  // namespace runtime
