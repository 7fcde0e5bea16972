// The real tray loop in a child process, under a private X server and session bus: a stand-in tray
// host sees the item register, reads the menu and clicks it; the child's runtime commands come back
// through a pipe, and the stop notice ends the child.

#include "tray/tray.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kit/files.h"
#include "kit/glib_tsan_suppressions.h"
#include "kit/session_bus.h"
#include "kit/tray_desktop.h"

// GLib and GIO are not built with ThreadSanitizer (see the kit's suppressions).
extern "C" const char* __tsan_default_suppressions() { return kit::GLIB_TSAN_SUPPRESSIONS; }

namespace {

using namespace std::chrono_literals;

// One child running tray::run. Each runtime command it sends arrives as a line on `lines`; a byte
// written to `stop` makes it send the runtime's stop notice.
class TrayChild {
 public:
  TrayChild(const std::string& display, const std::string& bus, const std::string& runtime_dir) {
    int out[2];
    int in[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(in, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(out[0]);
      close(in[1]);
      run_child(display, bus, runtime_dir, out[1], in[0]);
    }
    close(out[1]);
    close(in[0]);
    lines_ = out[0];
    stop_ = in[1];
  }
  ~TrayChild() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (lines_ >= 0) close(lines_);
    if (stop_ >= 0) close(stop_);
  }

  bool started() const { return pid_ > 0; }

  // The next line from the child, waiting up to `timeout`.
  std::optional<std::string> next_line(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      if (auto newline = buffer_.find('\n'); newline != std::string::npos) {
        std::string line = buffer_.substr(0, newline);
        buffer_.erase(0, newline + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd pfd{lines_, POLLIN, 0};
      if (poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[256];
      const ssize_t n = read(lines_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  void send_stop_notice() { (void)!write(stop_, "s", 1); }

  // The exit status once the child has ended, waiting up to `timeout`.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  }

 private:
  [[noreturn]] static void run_child(const std::string& display, const std::string& bus,
                                     const std::string& runtime_dir, int out, int in) {
    if (display.empty()) {
      unsetenv("DISPLAY");
    } else {
      setenv("DISPLAY", display.c_str(), 1);
    }
    unsetenv("WAYLAND_DISPLAY");
    setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);
    setenv("XDG_RUNTIME_DIR", runtime_dir.c_str(), 1);
    setenv("LC_ALL", "C", 1);
    setenv("CORVANE_LOG", "off", 1);
    // No accessibility bridge: it would have the private bus start accessibility services.
    setenv("NO_AT_BRIDGE", "1", 1);

    auto [commands_tx, commands_rx] = util::channel::unbounded<runtime::RuntimeCommand>();
    auto [lifecycle_tx, lifecycle_rx] = util::channel::oneshot<runtime::RuntimeLifecycleEvent>();
    auto [shortcuts, requests] = shortcut::ShortcutController::create();
    std::thread([rx = std::move(commands_rx), out]() mutable {
      while (auto command = rx.recv()) {
        const std::string line = runtime::describe(*command) + "\n";
        (void)!write(out, line.data(), line.size());
      }
    }).detach();
    std::thread([tx = std::move(lifecycle_tx), in]() mutable {
      char c = 0;
      if (read(in, &c, 1) == 1) (void)std::move(tx).send(runtime::RuntimeLifecycleEvent::Stopped);
    }).detach();
    const std::string error =
        tray::run(std::move(commands_tx), std::move(lifecycle_rx), shortcuts, std::move(requests));
    const std::string line = "error: " + error + "\n";
    (void)!write(out, line.data(), line.size());
    _exit(3);
  }

  pid_t pid_ = -1;
  int lines_ = -1;
  int stop_ = -1;
  std::string buffer_;
};

// Every wait below is bounded, together well inside the test's time-out.
TEST(TrayLoop, TheMenuReachesATrayHostAndItsClicksBecomeCommands) {
  kit::TrayDesktop desktop;
  if (const auto missing = desktop.missing(); !missing.empty()) GTEST_SKIP() << missing;
  ASSERT_TRUE(desktop.host().ok()) << desktop.host().error();
  test_support::TempDir runtime_dir;

  TrayChild child(desktop.display(), desktop.bus_address(), runtime_dir.path().string());
  ASSERT_TRUE(child.started());
  const auto menu = desktop.wait_for_menu(4);
  ASSERT_TRUE(menu) << menu.error();
  const auto& items = menu->entries;
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0].second, "Open UI");
  EXPECT_EQ(items[1].second, "Turn On All Lights");
  EXPECT_EQ(items[2].second, "Turn Off All Lights");
  EXPECT_EQ(items[3].second, "Quit");

  ASSERT_TRUE(desktop.click(*menu, 0));
  EXPECT_EQ(child.next_line(5s), "open_ui");
  ASSERT_TRUE(desktop.click(*menu, 1));
  EXPECT_EQ(child.next_line(5s), "shortcut(turn_all_lights_on)");

  // The icon file handed to the desktop sits in a directory only this user can enter.
  const auto icon_dir = runtime_dir.path() / "corvane-tray";
  EXPECT_TRUE(std::filesystem::exists(icon_dir / "corvane-tray.png"));
  EXPECT_EQ(std::filesystem::status(icon_dir).permissions() & std::filesystem::perms::all, std::filesystem::perms(0700));

  child.send_stop_notice();
  EXPECT_EQ(child.wait_exit(10s), 0);
}

TEST(TrayLoop, WithoutADisplayRunReturnsItsError) {
  kit::SessionBus bus;
  test_support::TempDir runtime_dir;
  TrayChild child("", bus.address(), runtime_dir.path().string());
  ASSERT_TRUE(child.started());
  const auto line = child.next_line(10s);
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, "error: Failed to initialize GTK: no graphical display could be opened");
  EXPECT_EQ(child.wait_exit(10s), 3);
}

}  // namespace
