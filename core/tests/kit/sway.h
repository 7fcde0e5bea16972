#pragma once

// A private Wayland compositor for tests: sway, headless with the pixman renderer, in a runtime
// directory of its own, one output painted a solid colour by swaybg. sway refuses to run as root,
// so a root test process starts it as the unprivileged user "nobody". Tests skip when sway is
// missing.

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "kit/files.h"
#include "util/child_process.h"

namespace kit {

class Sway {
 public:
  explicit Sway(std::uint32_t background_rgb, const char* resolution = "1920x1080") {
    const auto& dir = runtime_dir_.path();
    {
      std::ofstream config(dir / "config");
      config << "xwayland disable\n"
             << fmt::format("output HEADLESS-1 resolution {} position 0 0 bg {} solid_color\n", resolution,
                            colour_text(background_rgb));
    }
    const bool root = ::getuid() == 0;
    if (root && (::chown(dir.c_str(), NOBODY, NOBODY) != 0 || ::chmod(dir.c_str(), 0700) != 0)) {
      error_ = "cannot hand the runtime directory to nobody";
      return;
    }
    const std::string log = (dir / "sway.log").string();
    const std::string config = (dir / "config").string();
    const std::string runtime = "XDG_RUNTIME_DIR=" + dir.string();
    const std::string home = "HOME=" + dir.string();
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (::getppid() != parent) ::_exit(127);
      const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (out >= 0) {
        ::dup2(out, 1);
        ::dup2(out, 2);
      }
      if (root && (::setgroups(0, nullptr) != 0 || ::setgid(NOBODY) != 0 || ::setuid(NOBODY) != 0)) ::_exit(126);
      const char* env[] = {runtime.c_str(),      home.c_str(), "PATH=/usr/local/bin:/usr/bin:/bin",
                           "WLR_BACKENDS=headless", "WLR_RENDERER=pixman", "WLR_LIBINPUT_NO_DEVICES=1", nullptr};
      const char* argv[] = {"sway", "-c", config.c_str(), nullptr};
      ::execve("/usr/bin/sway", const_cast<char* const*>(argv), const_cast<char* const*>(env));
      ::_exit(127);
    }
    if (pid_ < 0) {
      error_ = "fork failed";
      return;
    }
    // The compositor is ready once its IPC socket answers: by then its output exists.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      find_sockets();
      if (!socket_.empty() && !ipc_socket_.empty() && answers()) return;
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    error_ = "sway is missing or did not start (see " + log + ")";
    socket_.clear();
    stop();
  }

  ~Sway() { stop(); }
  Sway(const Sway&) = delete;
  Sway& operator=(const Sway&) = delete;

  // The absolute path of the Wayland socket; empty when the compositor did not start.
  const std::string& socket() const { return socket_; }
  const std::string& error() const { return error_; }

  // Paints the output another colour (swaybg is restarted, so the change shows a little later).
  bool set_background(std::uint32_t rgb) const {
    auto done = util::run_to_completion(
        "swaymsg", {"-s", ipc_socket_, "output", "HEADLESS-1", "bg", colour_text(rgb), "solid_color"},
        std::chrono::seconds(10));
    return done && done->succeeded();
  }

 private:
  static constexpr uid_t NOBODY = 65534;

  bool answers() const {
    auto done = util::run_to_completion("swaymsg", {"-s", ipc_socket_, "-t", "get_outputs"}, std::chrono::seconds(10));
    return done && done->succeeded();
  }

  static std::string colour_text(std::uint32_t rgb) { return fmt::format("#{:06x}", rgb & 0xFFFFFF); }

  void find_sockets() {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(runtime_dir_.path(), error)) {
      if (!entry.is_socket(error)) continue;
      const std::string name = entry.path().filename().string();
      if (name.starts_with("wayland-")) socket_ = entry.path().string();
      if (name.starts_with("sway-ipc.")) ipc_socket_ = entry.path().string();
    }
  }

  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  test_support::TempDir runtime_dir_;
  pid_t pid_ = -1;
  std::string socket_;
  std::string ipc_socket_;
  std::string error_;
};

}  // namespace kit
