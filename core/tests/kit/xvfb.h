#pragma once

// A private X server for tests: Xvfb on a free display number (chosen by the server through
// -displayfd), one 1920x1080x24 screen, stopped with the fixture. Tests skip when Xvfb is missing.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>

#include <xcb/xcb.h>

namespace kit {

class Xvfb {
 public:
  // Starts the server; display() is empty when it could not start (see error()).
  // Without `shm` the server offers no MIT-SHM extension.
  explicit Xvfb(const char* screen = "1920x1080x24", bool shm = true) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
      error_ = "pipe failed";
      return;
    }
    pid_ = fork();
    if (pid_ == 0) {
      // -displayfd writes the display number to fd 3, which must survive the exec.
      if (fds[1] == 3) {
        fcntl(3, F_SETFD, 0);
      } else {
        dup2(fds[1], 3);
      }
      const char* argv[] = {"Xvfb",     "-displayfd", "3",        "-screen", "0", screen, "-nolisten", "tcp",
                            "-noreset", shm ? nullptr : "-extension", "MIT-SHM", nullptr};
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, 2);
      execvp("Xvfb", const_cast<char* const*>(argv));
      _exit(127);
    }
    close(fds[1]);
    std::string number;
    pollfd pfd{fds[0], POLLIN, 0};
    while (poll(&pfd, 1, 10000) > 0) {
      char c = 0;
      if (read(fds[0], &c, 1) != 1 || c == '\n') break;
      number += c;
    }
    close(fds[0]);
    if (number.empty()) {
      error_ = "Xvfb is missing or did not start";
      stop();
      return;
    }
    display_ = ":" + number;
  }

  ~Xvfb() { stop(); }
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  const std::string& display() const { return display_; }
  const std::string& error() const { return error_; }

  // Paints the root window one colour (0xRRGGBB), as xsetroot -solid does; true once the server
  // has done it.
  bool paint_root(std::uint32_t rgb) const {
    xcb_connection_t* conn = xcb_connect(display_.c_str(), nullptr);
    bool ok = xcb_connection_has_error(conn) == 0;
    if (ok) {
      const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(conn)).data;
      xcb_change_window_attributes(conn, screen->root, XCB_CW_BACK_PIXEL, &rgb);
      xcb_clear_area(conn, 0, screen->root, 0, 0, 0, 0);
      // A round trip: the server has painted when it answers.
      free(xcb_get_input_focus_reply(conn, xcb_get_input_focus(conn), nullptr));
      ok = xcb_connection_has_error(conn) == 0;
    }
    xcb_disconnect(conn);
    return ok;
  }

 private:
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  pid_t pid_ = -1;
  std::string display_;
  std::string error_;
};

}  // namespace kit
