#pragma once

// Starts the separate user-interface program: with the WebSocket port to open it, or with a close
// request at shut-down. The launcher never talks to the started program and never waits for it.
//
// Candidates, tried in order: the absolute path in "frontendPath" of "app.json" in the shared
// configuration directory (read anew at every launch), then "corvane" beside the service's own
// executable. A candidate must be a regular file (after links) with an execute bit.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace runtime {

// Where the running service's executable is; none when that cannot be told.
using CurrentExecutable = std::function<std::optional<std::filesystem::path>()>;

// The service's executable as /proc/self/exe names it.
std::optional<std::filesystem::path> current_executable_path();

// A regular file, after links, with at least one execute bit.
bool is_launchable(const std::filesystem::path& path);

// Appends `path` unless the list already holds the same file (compared after resolving ".", ".."
// and links; a path that cannot be resolved is compared as written).
void push_launch_candidate(std::vector<std::filesystem::path>& list, const std::filesystem::path& path);

class UiLauncher {
 public:
  UiLauncher(std::filesystem::path shared_config_dir, std::uint16_t ws_port,
             CurrentExecutable current_executable = current_executable_path);

  // Starts the user interface with "--ws-port" and the port.
  std::expected<void, std::string> open_ui() const;
  // Starts the user-interface program with "--core-shutdown-ui" so that an open one closes.
  std::expected<void, std::string> request_ui_shutdown() const;

  // Starts the first candidate that starts.
  std::expected<void, std::string> spawn_ui(const std::vector<std::string>& args) const;
  std::vector<std::filesystem::path> resolve_ui_launch_candidates() const;
  // The launchable absolute "frontendPath", none, or why "app.json" could not be read.
  std::expected<std::optional<std::filesystem::path>, std::string> resolve_frontend_path_from_app_config() const;
  // Starts one program in its own directory with its streams on the null device.
  static std::expected<void, std::string> spawn_ui_process(const std::filesystem::path& path,
                                                           const std::vector<std::string>& args);

  std::filesystem::path app_config_path() const { return shared_config_dir_ / "app.json"; }

 private:
  std::filesystem::path shared_config_dir_;
  std::uint16_t ws_port_;
  CurrentExecutable current_executable_;
};

}  // namespace runtime
