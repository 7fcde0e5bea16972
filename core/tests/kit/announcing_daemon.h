#pragma once

// A helper daemon for tests that announces where it listens by writing one line to a file
// descriptor it is given (Xvfb's -displayfd, dbus-daemon's --print-address): the program runs with
// that line's pipe as fd 3 and its standard streams on the null device, and is stopped with the object.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace kit {

class AnnouncingDaemon {
 public:
  // `argv` names the program (looked up on PATH) and its arguments; the first line written to fd 3
  // within ten seconds is the announcement, empty when none came.
  explicit AnnouncingDaemon(const std::vector<const char*>& argv) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      // fd 3 must survive the exec.
      if (fds[1] == 3) {
        fcntl(3, F_SETFD, 0);
      } else {
        dup2(fds[1], 3);
      }
      // None of the test's standard streams: services the daemon starts (a session bus activates
      // them) inherit these and may outlive the test, and ctest waits for the test's output pipe to
      // close, not for the test.
      const int null = open("/dev/null", O_RDWR);
      dup2(null, 0);
      dup2(null, 1);
      dup2(null, 2);
      std::vector<const char*> args(argv);
      args.push_back(nullptr);
      execvp(args[0], const_cast<char* const*>(args.data()));
      _exit(127);
    }
    close(fds[1]);
    pollfd pfd{fds[0], POLLIN, 0};
    while (poll(&pfd, 1, 10000) > 0) {
      char c = 0;
      if (read(fds[0], &c, 1) != 1 || c == '\n') break;
      line_ += c;
    }
    close(fds[0]);
    if (line_.empty()) stop();
  }
  ~AnnouncingDaemon() { stop(); }
  AnnouncingDaemon(const AnnouncingDaemon&) = delete;
  AnnouncingDaemon& operator=(const AnnouncingDaemon&) = delete;

  const std::string& announcement() const { return line_; }

 private:
  // SIGTERM, then SIGKILL when the daemon has not ended within five seconds: a server stuck in its
  // own shut-down must not hold the test until its time-out.
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    for (int waited_ms = 0; waitpid(pid_, nullptr, WNOHANG) == 0; waited_ms += 10) {
      if (waited_ms >= 5000) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        break;
      }
      usleep(10 * 1000);
    }
    pid_ = -1;
  }

  pid_t pid_ = -1;
  std::string line_;
};

}  // namespace kit
