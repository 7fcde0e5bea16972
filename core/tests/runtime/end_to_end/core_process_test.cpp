// corvane-core as a user starts it: a separate process with its own HOME and XDG directories, no
// display (so it runs headless), and a pseudo-terminal LED device listed through the serial test
// hook.

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kit/eventually.h"
#include "kit/fake_serial_device.h"
#include "kit/files.h"
#include "kit/session_bus.h"
#include "kit/status_notifier_watcher.h"
#include "kit/xvfb.h"
#include "runtime/control.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using test_support::eventually;

constexpr auto START_WAIT = 30s;

// One run of the program with its standard streams in files.
class CoreProcess {
 public:
  CoreProcess(const std::filesystem::path& home, std::vector<std::string> args, std::string extra_serial_ports = "",
              std::string name = "core", std::vector<std::string> env = {})
      : out_(home / (name + ".out")), err_(home / (name + ".err")) {
    env.insert(env.end(), {"HOME=" + home.string(), "XDG_CONFIG_HOME=" + (home / "config").string(),
                                    "XDG_DATA_HOME=" + (home / "data").string(), "PATH=/usr/bin:/bin",
                                    "CORVANE_LOG=info"});
    if (!extra_serial_ports.empty()) env.push_back("CORVANE_EXTRA_SERIAL_PORTS=" + extra_serial_ports);
    args.insert(args.begin(), CORVANE_CORE_BINARY);
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int spawned = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) pid_ = -1;
  }
  ~CoreProcess() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  std::string out() const { return read(out_); }
  std::string err() const { return read(err_); }

  // The port of the one "CORE_PORT=" line, once it is there.
  std::optional<std::uint16_t> wait_port() const {
    std::optional<std::uint16_t> port;
    eventually(
        [&] {
          const auto text = out();
          const auto end = text.find('\n');
          if (text.rfind("CORE_PORT=", 0) != 0 || end == std::string::npos) return false;
          port = static_cast<std::uint16_t>(std::stoul(text.substr(10, end - 10)));
          return true;
        },
        START_WAIT);
    return port;
  }

  // The exit status, once the process has ended normally within the wait; -1 for a signal.
  std::optional<int> wait_exit(std::chrono::milliseconds wait = 30s) {
    eventually(
        [&] {
          int status = 0;
          if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
          status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
          return true;
        },
        wait);
    return status_;
  }

  // The JSON log lines with this message.
  std::vector<nlohmann::json> logged(std::string_view message) const {
    std::vector<nlohmann::json> out;
    std::istringstream lines(err());
    for (std::string line; std::getline(lines, line);) {
      auto record = nlohmann::json::parse(line, nullptr, false);
      if (record.is_object() && record.value("message", "") == message) out.push_back(std::move(record));
    }
    return out;
  }

  pid_t pid() const { return pid_; }

 private:
  static std::string read(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::filesystem::path out_;
  std::filesystem::path err_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

std::filesystem::path shared_dir(const test_support::TempDir& home) { return home.path() / "config" / "com.corvane.desktop"; }

TEST(CoreProcess, StartsFindsThePtyDeviceHandsOverAndStopsOnTheControlChannel) {
  test_support::TempDir home;
  test_support::FakeSerialDevice device("cv2q04,\x12\x34\r\n");
  CoreProcess core(home.path(), {}, device.port() + "=1a86:7523");
  ASSERT_GT(core.pid(), 0);
  const auto port = core.wait_port();
  ASSERT_TRUE(port) << core.err();
  EXPECT_EQ(core.out(), "CORE_PORT=" + std::to_string(*port) + "\n");

  // The start-up task completes with the device found and lit.
  ASSERT_TRUE(eventually([&] { return !core.logged("startup summary").empty(); }, START_WAIT)) << core.err();
  const auto summary = core.logged("startup summary").front();
  EXPECT_EQ(summary["outcome"], "complete") << summary.dump();
  EXPECT_EQ(summary["device_count"], 1) << summary.dump();
  EXPECT_EQ(device.received().rfind("Vexa-R", 0), 0u);
  EXPECT_TRUE(eventually([&] { return device.received().find("Ada") != std::string::npos; }, 10s))
      << "no frame reached the device";

  // The token file: owner-only, 64 hex digits and a line end.
  const auto token_path = shared_dir(home) / "control.token";
  struct stat info {};
  ASSERT_EQ(::stat(token_path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  const auto token_file = test_support::read_file(token_path);
  ASSERT_EQ(token_file.size(), 65u);
  EXPECT_EQ(token_file.find_first_not_of("0123456789abcdef"), 64u);
  EXPECT_EQ(token_file.back(), '\n');

  // A second start for the same profile prints the first one's port and ends with 0.
  CoreProcess second(home.path(), {}, "", "second");
  EXPECT_EQ(second.wait_exit(), 0) << second.err();
  EXPECT_EQ(second.out(), "CORE_PORT=" + std::to_string(*port) + "\n");

  // A crash test needs the control port for itself.
  CoreProcess crash(home.path(), {"--crash-test"}, "", "crash");
  EXPECT_EQ(crash.wait_exit(), 1);
  EXPECT_NE(crash.err().find("\n--crash-test requires no existing core instance: Failed to bind core control socket: "),
            std::string::npos)
      << crash.err();
  EXPECT_EQ(crash.out(), "");

  // Shut down through the control channel with the token.
  const std::string token = token_file.substr(0, 64);
  auto refused = runtime::control::request(2s, runtime::control::ControlCommand::Shutdown, "wrong",
                                           profile::RuntimeProfile::Advanced);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->message, "unauthorized");
  auto accepted = runtime::control::request(2s, runtime::control::ControlCommand::Shutdown, token,
                                            profile::RuntimeProfile::Advanced);
  ASSERT_TRUE(accepted) << accepted.error();
  EXPECT_TRUE(accepted->ok);
  EXPECT_EQ(core.wait_exit(), 0) << core.err();
  const auto complete = core.logged("core shutdown complete");
  ASSERT_EQ(complete.size(), 1u) << core.err();
  EXPECT_EQ(complete.front()["reason"], "runtime_command");
  EXPECT_TRUE(core.logged("tray runtime unavailable").size() == 1u);
}

TEST(CoreProcess, SignalsStopInOrderWithStatusZero) {
  const struct {
    int signal;
    std::string_view reason;
  } cases[] = {{SIGTERM, "sigterm"}, {SIGINT, "ctrl_c"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    test_support::TempDir home;
    CoreProcess core(home.path(), {"--simple"});
    ASSERT_TRUE(core.wait_port()) << core.err();
    ::kill(core.pid(), c.signal);
    EXPECT_EQ(core.wait_exit(), 0) << core.err();
    const auto complete = core.logged("core shutdown complete");
    ASSERT_EQ(complete.size(), 1u) << core.err();
    EXPECT_EQ(complete.front()["reason"], c.reason);
    EXPECT_EQ(complete.front()["runtime_profile"], "simple");
    // The control port is free for the next start.
    auto rebound = runtime::control::bind_single_instance_listener();
    EXPECT_TRUE(rebound) << rebound.error();
  }
}

TEST(CoreProcess, TheTrayQuitEndsTheProcessWithStatusZero) {
  kit::Xvfb xvfb("640x480x24");
  if (xvfb.display().empty()) GTEST_SKIP() << xvfb.error();
  kit::SessionBus bus;
  if (bus.address().empty()) GTEST_SKIP() << bus.error();
  kit::FakeStatusNotifierWatcher watcher(bus.address());
  ASSERT_TRUE(watcher.ok()) << watcher.error();
  test_support::TempDir home;
  test_support::TempDir runtime_dir;
  CoreProcess core(home.path(), {}, "", "core",
                   {"DISPLAY=" + xvfb.display(), "DBUS_SESSION_BUS_ADDRESS=" + bus.address(),
                    "XDG_RUNTIME_DIR=" + runtime_dir.path().string(), "NO_AT_BRIDGE=1", "LC_ALL=C"});
  ASSERT_TRUE(core.wait_port()) << core.err();
  ASSERT_TRUE(watcher.pump_until([&] { return !watcher.items().empty(); }, 20s)) << core.err();
  const auto item = watcher.items().front();
  const auto menu = watcher.menu_path(item);
  ASSERT_TRUE(menu);
  std::vector<std::pair<std::int32_t, std::string>> items;
  ASSERT_TRUE(watcher.pump_until(
      [&] {
        items = watcher.menu_items(item.bus_name, *menu);
        return items.size() >= 4;
      },
      10s));
  ASSERT_EQ(items[3].second, "Quit");
  ASSERT_TRUE(watcher.click(item.bus_name, *menu, items[3].first));
  EXPECT_EQ(core.wait_exit(), 0) << core.err();
  const auto complete = core.logged("core shutdown complete");
  ASSERT_EQ(complete.size(), 1u) << core.err();
  EXPECT_EQ(complete.front()["reason"], "runtime_command");
  EXPECT_TRUE(core.logged("tray runtime unavailable").empty());
}

TEST(CoreProcess, ArgumentErrorsEndWithStatusOneBeforeTouchingTheDisk) {
  const struct {
    std::vector<std::string> args;
    std::string_view line;
  } cases[] = {
      {{"--app-id"}, "--app-id requires a value\n"},
      {{"--app-id", " "}, "app id cannot be empty\n"},
      {{"--app-id", "a/b"}, "app id 'a/b' is not a valid directory name\n"},
      {{"--simple", "--log-dir", "/tmp/x"}, "--log-dir is no longer supported; pass --app-id and optional --simple instead\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    test_support::TempDir home;
    CoreProcess core(home.path(), c.args);
    EXPECT_EQ(core.wait_exit(), 1);
    EXPECT_EQ(core.err(), c.line);
    EXPECT_EQ(core.out(), "");
    EXPECT_FALSE(std::filesystem::exists(home.path() / "config"));
    EXPECT_FALSE(std::filesystem::exists(home.path() / "data"));
  }
}

}  // namespace
