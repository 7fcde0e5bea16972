// corvane-core: reads the command line, prepares the per-user directories, runs once per profile
// (a second start hands over to the running one), starts the "core-runtime" thread, prints
// "CORE_PORT=<port>" once the WebSocket server listens, and gives the main thread to the tray.
//
// Exit status: 0 after an orderly shut-down or a hand-over, 1 for every start-up error (one line on
// standard error). The process ends with _exit: static destructors must not run under live device
// and capture threads.

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "extension/runtimes/runtimes.h"
#include "i18n/i18n.h"
#include "logging/logging.h"
#include "logging/panic.h"
#include "runtime/entry.h"
#include "runtime/runtime.h"
#include "shortcut/shortcut_controller.h"
#include "telemetry/capture.h"
#include "telemetry/properties.h"
#include "telemetry/telemetry.h"
#include "tray/tray.h"
#include "util/atomic_file.h"
#include "util/build_info.h"

namespace {

using namespace std::chrono_literals;
namespace entry = runtime::entry;

constexpr std::string_view LOG_TARGET = "corvane::core";

[[noreturn]] void end_process(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(status);
}

[[noreturn]] void fail(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  end_process(1);
}

void print_port(std::uint16_t port) {
  std::printf("CORE_PORT=%u\n", static_cast<unsigned>(port));
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  // A launcher that closes our standard error pipe must not end the service at the next log line.
  std::signal(SIGPIPE, SIG_IGN);
  corvane::install_terminate_handler();

  const std::vector<std::string_view> args(argv + 1, argv + argc);
  auto command_line = entry::parse_command_line(args);
  if (!command_line) fail(command_line.error());
  const auto profile = command_line->runtime_profile();
  const auto profile_name = std::string(profile::profile_name(profile));

  const auto config_home = entry::user_config_dir(entry::process_env);
  if (!config_home) corvane::panic("cannot determine config directory");
  const auto data_home = entry::user_data_dir(entry::process_env);
  if (!data_home) corvane::panic("cannot determine local data directory");
  const auto control_address = entry::control_address(entry::process_env);
  if (!control_address) fail(control_address.error());
  const auto shared_config_dir = *config_home / command_line->app_id;
  const auto log_dir = *data_home / command_line->app_id / "logs";

  // Registered before anything scans plug-ins.
  plugin::register_plugin_runtimes();

  logging::LoggingOptions log_options;
  log_options.log_dir = log_dir;
  log_options.runtime_profile = profile_name;
  if (auto logging_ready = logging::init(log_options); !logging_ready) {
    std::fprintf(stderr, "Failed to initialize core logger: %s\n", logging_ready.error().c_str());
  }

  if (auto created = util::create_dir_all(shared_config_dir); !created) {
    fail(fmt::format("Failed to create shared config dir '{}': {}", shared_config_dir.string(),
                     util::os_error_text(created.error())));
  }
  i18n::init_from_app_config(shared_config_dir);
  telemetry::install_panic_hook(shared_config_dir, profile);

  logging::info(LOG_TARGET, "resolved core application mode",
                {{"app_id", command_line->app_id},
                 {"app_version", build_info::version},
                 {"build_sha", build_info::build_sha},
                 {"release_channel", telemetry::release_channel()},
                 {"shared_config_dir", shared_config_dir},
                 {"runtime_profile", profile_name},
                 {"plugin_mode", command_line->plugin_mode()},
                 {"pause_mode_enabled", command_line->pause_mode()}});
  if (auto active = logging::active_log_dir()) {
    logging::info(LOG_TARGET, "initialized core log directory", {{"log_dir", *active}});
  }

  if (!command_line->crash_test) {
    if (auto port = entry::try_attach_existing_core(shared_config_dir, profile, 600ms, *control_address)) {
      print_port(*port);
      end_process(0);
    }
  }
  auto listener = runtime::control::bind_single_instance_listener(*control_address);
  if (!listener) {
    if (command_line->crash_test) fail(fmt::format("--crash-test requires no existing core instance: {}", listener.error()));
    if (auto port = entry::try_attach_existing_core(shared_config_dir, profile, 12s, *control_address)) {
      print_port(*port);
      end_process(0);
    }
    fail(listener.error());
  }

  auto paths = profile::AppPaths::prepare(shared_config_dir, profile);
  if (!paths) fail(fmt::format("Failed to prepare runtime profile: {}", paths.error()));
  logging::info(LOG_TARGET, "prepared runtime profile paths",
                {{"shared_config_dir", paths->shared_config_dir},
                 {"profile_config_dir", paths->profile_config_dir},
                 {"runtime_profile", profile_name}});

  auto token = runtime::control::load_or_create_token(paths->shared_config_dir);
  if (!token) fail(token.error());

  auto [command_tx, command_rx] = util::channel::unbounded<runtime::RuntimeCommand>();
  auto [readiness_tx, readiness_rx] = util::channel::bounded<runtime::Readiness>(1);
  auto [lifecycle_tx, lifecycle_rx] = util::channel::unbounded<runtime::RuntimeLifecycleEvent>();
  auto [headless_stop_tx, headless_stop_rx] = util::channel::unbounded<runtime::RuntimeLifecycleEvent>();
  auto [shortcuts, shortcut_requests] = shortcut::ShortcutController::create();

  runtime::RuntimeHandOver hand_over{readiness_tx,
                                     paths->shared_config_dir,
                                     paths->profile_config_dir,
                                     *token,
                                     command_tx,
                                     std::move(command_rx),
                                     shortcuts,
                                     std::move(*listener),
                                     profile,
                                     command_line->simple,
                                     command_line->pause_mode()};
  readiness_tx = {};
  std::thread runtime_thread;
  try {
    runtime_thread = corvane::spawn_named_thread(
        "core-runtime", [hand_over = std::make_shared<runtime::RuntimeHandOver>(std::move(hand_over)),
                         lifecycle = std::vector{lifecycle_tx, headless_stop_tx}]() mutable {
          runtime::run_runtime_thread(std::move(*hand_over), std::move(lifecycle));
        });
  } catch (const std::system_error& e) {
    corvane::panic(fmt::format("failed to spawn core-runtime thread: {}", e.what()));
  }
  lifecycle_tx = {};
  headless_stop_tx = {};

  auto ready = entry::await_readiness(readiness_rx, 10s, command_tx);
  if (!ready) {
    std::fprintf(stderr, "%s\n", ready.error().c_str());
    runtime_thread.join();
    end_process(1);
  }
  print_port(*ready);

  if (command_line->crash_test) {
    if (!telemetry::is_enabled()) logging::warn(LOG_TARGET, "crash test requested while telemetry is disabled");
    corvane::panic("Crash test requested via --crash-test");
  }

  // The process ends with _exit on every path from here, the runtime's teardown never waited for.
  runtime_thread.detach();

  // Returns only when the tray cannot run; it ends the process itself otherwise.
  const std::string tray_error = tray::run(command_tx, std::move(lifecycle_rx), shortcuts, std::move(shortcut_requests));
  logging::error(LOG_TARGET, "tray runtime unavailable", {{"err", tray_error}});
  // Headless: the tray's sender goes, so the channel closes once the control server stops too.
  // The stop notice comes after "core shutdown complete"; the runtime's teardown is not waited for.
  command_tx = {};
  (void)headless_stop_rx.recv();
  end_process(0);
}
