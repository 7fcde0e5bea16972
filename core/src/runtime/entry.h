#pragma once

// The parts of the program entry that decide something: the command line, the per-user
// directories, the hand-over to a running service and the wait for the runtime's readiness.
// core/src/main.cpp strings them together.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "profile/app_paths.h"
#include "runtime/command.h"
#include "runtime/control.h"
#include "runtime/runtime.h"
#include "util/channel.h"

namespace runtime::entry {

inline constexpr std::string_view DEFAULT_APP_ID = "com.corvane.desktop";

struct CommandLine {
  std::string app_id = std::string(DEFAULT_APP_ID);
  bool simple = false;
  bool crash_test = false;
  bool operator==(const CommandLine&) const = default;

  profile::RuntimeProfile runtime_profile() const {
    return simple ? profile::RuntimeProfile::Simple : profile::RuntimeProfile::Advanced;
  }
  bool pause_mode() const { return !simple; }
  std::string_view plugin_mode() const { return simple ? "Simple" : "Full"; }
};

// The arguments after the program name; the error is the line written to standard error.
std::expected<CommandLine, std::string> parse_command_line(std::span<const std::string_view> args);

// The per-user configuration and local data directories: $XDG_CONFIG_HOME / $XDG_DATA_HOME when
// set to an absolute path, else ~/.config and ~/.local/share under $HOME; none without either.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;
std::optional<std::filesystem::path> user_config_dir(const EnvLookup& env);
std::optional<std::filesystem::path> user_data_dir(const EnvLookup& env);
// The process environment.
std::optional<std::string> process_env(std::string_view name);

// The control channel's address: CONTROL_ADDR, or its port replaced by "CORVANE_CONTROL_PORT" (1–65535),
// so that test runs side by side, or beside the user's own service, do not take each other's port.
std::expected<control::ControlAddress, std::string> control_address(const EnvLookup& env);

// Pings the running service for this profile every 120 ms (350 ms per attempt) until `limit`
// has passed; at least once. The port of a service that answered.
std::optional<std::uint16_t> try_attach_existing_core(const std::filesystem::path& shared_config_dir,
                                                      profile::RuntimeProfile profile, std::chrono::milliseconds limit,
                                                      const control::ControlAddress& address = control::CONTROL_ADDR);

// Waits at most `timeout` for the runtime's readiness message. The port, or the line for
// standard error; on a time-out the runtime is told to shut down over `commands`.
std::expected<std::uint16_t, std::string> await_readiness(util::channel::Receiver<Readiness>& readiness,
                                                          std::chrono::milliseconds timeout,
                                                          const util::channel::Sender<RuntimeCommand>& commands);

}  // namespace runtime::entry
