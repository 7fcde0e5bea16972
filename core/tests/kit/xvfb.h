#pragma once

// A private X server for tests: Xvfb on a free display number (chosen by the server through
// -displayfd), one 1920x1080x24 screen, stopped with the fixture. Tests skip when Xvfb is missing.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <xcb/xcb.h>

#include "kit/announcing_daemon.h"

namespace kit {

class Xvfb {
 public:
  // Starts the server; display() is empty when it could not start (see error()).
  // Without `shm` the server offers no MIT-SHM extension.
  explicit Xvfb(const char* screen = "1920x1080x24", bool shm = true)
      : server_(server_args(screen, shm)) {
    if (server_.announcement().empty()) {
      error_ = "Xvfb is missing or did not start";
      return;
    }
    display_ = ":" + server_.announcement();
  }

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
  static std::vector<const char*> server_args(const char* screen, bool shm) {
    std::vector<const char*> args = {"Xvfb", "-displayfd", "3",   "-screen", "0",
                                     screen, "-nolisten",  "tcp", "-noreset"};
    if (!shm) args.insert(args.end(), {"-extension", "MIT-SHM"});
    return args;
  }

  AnnouncingDaemon server_;
  std::string display_;
  std::string error_;
};

}  // namespace kit
