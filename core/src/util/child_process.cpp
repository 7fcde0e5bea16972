#include "util/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>

#include "util/atomic_file.h"
#include "util/deadline.h"

extern char** environ;

namespace util {

namespace {

// One message on the report pipe: the started pid, or the errno of the step that failed.
struct Report {
  enum Kind : int { Started, Failed } kind;
  int value;
};

// Candidate paths for execve, in the order a shell would try them.
std::vector<std::string> candidates(const std::string& program) {
  if (program.find('/') != std::string::npos) return {program};
  if (program.empty()) return {};
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  std::vector<std::string> out;
  for (;;) {
    const auto colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    if (dir.empty()) dir = ".";  // an empty PATH element means the working directory
    std::string candidate;
    candidate.reserve(dir.size() + 1 + program.size());
    candidate.append(dir).append(1, '/').append(program);
    out.push_back(std::move(candidate));
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return out;
}

// The program's argument vector: its name, its arguments and a null pointer, pointing into
// `texts` (whose elements stay in place when the whole is moved).
struct ArgumentVector {
  std::vector<std::string> texts;
  std::vector<char*> pointers;
};

ArgumentVector argument_vector(const ChildProcessSpec& spec) {
  ArgumentVector out;
  out.texts.push_back(spec.program);
  out.texts.insert(out.texts.end(), spec.args.begin(), spec.args.end());
  for (auto& text : out.texts) out.pointers.push_back(text.data());
  out.pointers.push_back(nullptr);
  return out;
}

// Only async-signal-safe calls from here on: the service has other threads when it forks.
void write_report(int fd, Report report) {
  const char* data = reinterpret_cast<const char*>(&report);
  std::size_t done = 0;
  while (done < sizeof report) {
    const ssize_t n = ::write(fd, data + done, sizeof report - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      return;
    }
  }
}

[[noreturn]] void run_program(int report_fd, int null_fd, const char* working_dir,
                              const std::vector<char*>& paths, char* const* argv) {
  // The program starts with default signal handling and nothing blocked, whatever the service set.
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &action, nullptr);
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  if (null_fd >= 0) {
    for (int target = 0; target <= 2; ++target) {
      if (::dup2(null_fd, target) < 0) {
        write_report(report_fd, {Report::Failed, errno});
        ::_exit(127);
      }
    }
  }
  if (working_dir != nullptr && ::chdir(working_dir) != 0) {
    write_report(report_fd, {Report::Failed, errno});
    ::_exit(127);
  }
  // As execvp: a missing candidate moves on to the next one, a permission error is remembered.
  int error = ENOENT;
  bool denied = false;
  for (char* path : paths) {
    ::execve(path, argv, environ);
    error = errno;
    if (error == EACCES) {
      denied = true;
    } else if (error != ENOENT && error != ENOTDIR) {
      break;
    }
  }
  if (denied && (error == ENOENT || error == ENOTDIR)) error = EACCES;
  write_report(report_fd, {Report::Failed, error});
  ::_exit(127);
}

}  // namespace

std::expected<pid_t, std::string> spawn_detached(const ChildProcessSpec& spec) {
  // Everything the children need is prepared here: after fork only async-signal-safe calls.
  std::vector<std::string> path_texts = candidates(spec.program);
  if (path_texts.empty()) return std::unexpected(os_error_text(ENOENT));
  std::vector<char*> paths;
  for (auto& text : path_texts) paths.push_back(text.data());
  ArgumentVector argv = argument_vector(spec);
  const std::string working_dir = spec.working_dir ? spec.working_dir->string() : std::string();

  int null_fd = -1;
  if (spec.streams == ChildStreams::Null) {
    null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_fd < 0) return std::unexpected(os_error_text(errno));
  }
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    const int error = errno;
    if (null_fd >= 0) ::close(null_fd);
    return std::unexpected(os_error_text(error));
  }

  const pid_t intermediate = ::fork();
  if (intermediate == 0) {
    ::close(pipe_fds[0]);
    const pid_t program = ::fork();
    if (program == 0) {
      run_program(pipe_fds[1], null_fd, spec.working_dir ? working_dir.c_str() : nullptr, paths,
                  argv.pointers.data());
    }
    if (program < 0) {
      write_report(pipe_fds[1], {Report::Failed, errno});
    } else {
      write_report(pipe_fds[1], {Report::Started, program});
    }
    ::_exit(0);
  }
  const int fork_error = errno;
  ::close(pipe_fds[1]);
  if (null_fd >= 0) ::close(null_fd);
  if (intermediate < 0) {
    ::close(pipe_fds[0]);
    return std::unexpected(os_error_text(fork_error));
  }

  // The pipe ends when the intermediate child has exited and the program has exec'd or given up.
  std::optional<pid_t> started;
  int failure = 0;
  Report report{};
  std::size_t have = 0;
  for (;;) {
    const ssize_t n = ::read(pipe_fds[0], reinterpret_cast<char*>(&report) + have, sizeof report - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    have += static_cast<std::size_t>(n);
    if (have < sizeof report) continue;
    have = 0;
    if (report.kind == Report::Started) {
      started = report.value;
    } else if (failure == 0) {
      failure = report.value;
    }
  }
  ::close(pipe_fds[0]);
  // Only the intermediate child is waited for; it exits as soon as the program is forked.
  while (::waitpid(intermediate, nullptr, 0) < 0 && errno == EINTR) {
  }
  if (failure != 0) return std::unexpected(os_error_text(failure));
  if (!started) return std::unexpected(std::string("the child process ended before reporting its start"));
  return *started;
}

std::expected<pid_t, std::string> spawn_owned(const ChildProcessSpec& spec) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  if (const int error = posix_spawn_file_actions_init(&actions); error != 0) return std::unexpected(os_error_text(error));
  if (const int error = posix_spawnattr_init(&attributes); error != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return std::unexpected(os_error_text(error));
  }
  // Every step is tried; the first failure is reported.
  int error = 0;
  const auto step = [&](int result) {
    if (error == 0) error = result;
  };
  if (spec.streams == ChildStreams::Null) {
    step(posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0));
    step(posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0));
    step(posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0));
  }
  // Descriptors opened without close-on-exec (by libraries, or between another thread's open and
  // its fcntl) must not reach the program either.
  step(posix_spawn_file_actions_addclosefrom_np(&actions, 3));
  const std::string working_dir = spec.working_dir ? spec.working_dir->string() : std::string();
  if (spec.working_dir) step(posix_spawn_file_actions_addchdir_np(&actions, working_dir.c_str()));
  sigset_t all;
  sigset_t none;
  ::sigfillset(&all);
  ::sigemptyset(&none);
  step(posix_spawnattr_setsigdefault(&attributes, &all));
  step(posix_spawnattr_setsigmask(&attributes, &none));
  step(posix_spawnattr_setpgroup(&attributes, 0));
  step(posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK));

  pid_t pid = -1;
  if (error == 0) {
    ArgumentVector argv = argument_vector(spec);
    // A name without "/" is looked up on PATH; a failed exec is reported here, not in the child.
    error = posix_spawnp(&pid, spec.program.c_str(), &actions, &attributes, argv.pointers.data(), environ);
  }
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) return std::unexpected(os_error_text(error));
  return pid;
}

std::expected<ProcessOutput, std::string> run_to_completion(const std::string& program,
                                                            const std::vector<std::string>& args,
                                                            std::chrono::milliseconds time_limit) {
  int fds[2];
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
  close(fds[1]);
  if (spawned != 0) {
    close(fds[0]);
    return std::unexpected(program + ": " + std::strerror(spawned));
  }

  ProcessOutput out;
  const Deadline deadline = deadline_after(time_limit);
  char buffer[4096];
  for (;;) {
    pollfd pfd{fds[0], POLLIN, 0};
    const int ready = poll(&pfd, 1, poll_timeout_ms(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      if (expired(deadline)) {
        out.timed_out = true;
        break;
      }
      continue;
    }
    const ssize_t n = read(fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // end of output
    out.standard_output.append(buffer, static_cast<std::size_t>(n));
  }
  close(fds[0]);

  int status = 0;
  for (;;) {
    const pid_t done = out.timed_out ? 0 : waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) return out;
    if (out.timed_out || expired(deadline)) {
      out.timed_out = true;
      kill(pid, SIGKILL);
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
