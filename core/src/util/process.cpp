/*
 * Spawns a program with its standard output on a pipe, reads that pipe until end of file or the
 * deadline, then reaps the child, killing it once the deadline has passed. One deadline covers
 * both the reading and the waiting.
 */
#include "util/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

namespace util {
namespace {

using Clock = std::chrono::steady_clock;

int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  // Capped at 1000 ms so that poll wakes at least once a second to re-check the deadline; 0 once
  // the deadline has passed.
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1000));
}

}  // namespace

std::expected<ProcessOutput, std::string> run_to_completion(const std::string& program,
                                                            const std::vector<std::string>& args,
                                                            std::chrono::milliseconds time_limit) {
  int fds[2];
  // O_CLOEXEC keeps both pipe ends out of the child, except for the copy that dup2 places on its
  // descriptor 1.
  if (pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(std::string("pipe: ") + std::strerror(errno));

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's write end must be closed here, or read would never see end of file after the
  // child exits.
  close(fds[1]);
  if (spawned != 0) {
    close(fds[0]);
    return std::unexpected(program + ": " + std::strerror(spawned));
  }

  ProcessOutput out;
  const auto deadline = Clock::now() + time_limit;
  char buffer[4096];
  for (;;) {
    pollfd pfd{fds[0], POLLIN, 0};
    const int ready = poll(&pfd, 1, remaining_ms(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      if (Clock::now() >= deadline) {
        out.timed_out = true;
        break;
      }
      continue;
    }
    const ssize_t n = read(fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // End of file can come before the child exits, when it closes its output early; the wait loop
    // below then polls every 2 ms until the same deadline.
    if (n <= 0) break;  // end of output
    out.standard_output.append(buffer, static_cast<std::size_t>(n));
  }
  close(fds[0]);

  int status = 0;
  for (;;) {
    const pid_t done = out.timed_out ? 0 : waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) return out;
    if (out.timed_out || Clock::now() >= deadline) {
      out.timed_out = true;
      kill(pid, SIGKILL);
      // The killed child is reaped here so that it does not linger as a zombie.
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return out;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  out.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}

}  // namespace util
