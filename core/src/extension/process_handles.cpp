/*
 * Starts, polls and kills an extension's child processes, each tracked by a handle. spawn rejects
 * a missing working directory and any NUL byte, starts the child through util::spawn_owned with
 * null streams, and numbers it only on success. is_alive polls without blocking. kill and kill_all
 * take children out of the table and pass them to end, which signals the child's process group and
 * then waits for it. The reaped flag ensures each pid is waited for at most once.
 */
#include "extension/process_handles.h"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "util/atomic_file.h"
#include "util/child_process.h"

namespace plugin::extension {

namespace {

std::string invalid_handle(std::uint64_t handle) { return fmt::format("Invalid process handle {}", handle); }

bool holds_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

}  // namespace

std::expected<std::uint64_t, std::string> ProcessHandles::spawn(const std::string& executable,
                                                                 const std::vector<std::string>& args, bool /*hidden*/,
                                                                 const std::optional<std::string>& working_dir) {
  // The working directory is checked before anything else. The error_code overload reports a bad
  // path as false rather than throwing.
  if (working_dir) {
    std::error_code ec;
    // A NUL would cut the path short at the system call: such a directory cannot exist.
    if (holds_nul(*working_dir) || !std::filesystem::is_directory(*working_dir, ec)) {
      return std::unexpected(fmt::format("Working directory does not exist: {}", *working_dir));
    }
  }
  const auto refuse = [&](std::string_view reason) {
    return std::unexpected(fmt::format("Failed to spawn process '{}': {}", executable, reason));
  };
  // The system would silently cut a text at its first NUL and run something else.
  if (holds_nul(executable)) return refuse("the program name holds a NUL byte");
  for (const auto& arg : args) {
    if (holds_nul(arg)) return refuse("an argument holds a NUL byte");
  }

  util::ChildProcessSpec spec;
  spec.program = executable;
  spec.args = args;
  if (working_dir) spec.working_dir = std::filesystem::path(*working_dir);
  spec.streams = util::ChildStreams::Null;
  // On failure, the spawn helper's error text is wrapped in the same refusal message.
  auto pid = util::spawn_owned(spec);
  if (!pid) return refuse(pid.error());
  // The number is drawn only after a successful spawn, so failed starts leave gaps in nothing.
  const std::uint64_t handle = next_handle_++;
  children_.emplace(handle, Child{*pid, false});
  return handle;
}

std::expected<bool, std::string> ProcessHandles::is_alive(std::uint64_t handle) {
  const auto it = children_.find(handle);
  if (it == children_.end()) return std::unexpected(invalid_handle(handle));
  Child& child = it->second;
  // Once reaped, the pid is never waited on again, since it may since have gone to another
  // process.
  if (child.reaped) return false;
  for (;;) {
    int status = 0;
    // WNOHANG returns 0 while the child runs and its pid once it has exited. An interrupted call
    // is retried, and any other failure is returned as text.
    const pid_t done = ::waitpid(child.pid, &status, WNOHANG);
    if (done == 0) return true;
    if (done == child.pid) {
      child.reaped = true;
      return false;
    }
    if (errno == EINTR) continue;
    return std::unexpected(fmt::format("Failed to check process status: {}", util::os_error_text(errno)));
  }
}

std::expected<void, std::string> ProcessHandles::kill(std::uint64_t handle) {
  // The child leaves the table before it is ended, so its handle is invalid from this point on.
  auto node = children_.extract(handle);
  if (!node) return std::unexpected(invalid_handle(handle));
  end(node.mapped());
  return {};
}

void ProcessHandles::kill_all() {
  // Moving the map out and clearing it leaves the table empty while the old children are ended.
  auto children = std::move(children_);
  children_.clear();
  for (auto& [handle, child] : children) end(child);
}

void ProcessHandles::end(Child& child) {
  // The group outlives an exited child while anything it started still runs; failures (nothing
  // left to signal) are no error.
  (void)::kill(-child.pid, SIGKILL);
  if (child.reaped) return;
  // This blocks until the child exits, retrying after EINTR. Any other failure ends the loop, and
  // the child is marked reaped either way.
  while (::waitpid(child.pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  child.reaped = true;
}

}  // namespace plugin::extension
