#pragma once

// The built corvane-core as a user starts it, for end-to-end tests and benchmarks: a separate
// process with its own HOME and XDG directories and its standard streams in files, a JSON-RPC
// client on its WebSocket port, and the frames a serial LED device on a pseudo-terminal received.
// The program names the service's path as its build path "corvane_core".

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kit/build_paths.h"
#include "kit/eventually.h"
#include "kit/fake_serial_device.h"
#include "kit/glib_tsan_suppressions.h"
#include "kit/ws_client.h"

namespace kit {

// The identification reply of a serial strip whose LED count may be edited, so it takes LED edit
// previews. Its controller sends only frames after the probe, nothing else.
inline constexpr std::string_view EDITABLE_STRIP_REPLY = "CV2T10,\x12\x34\r\n";
// The USB ids the serial test hook gives the pseudo-terminal.
inline constexpr std::string_view SERIAL_USB_IDS = "1a86:7523";

// The serial test hook's entry for a pseudo-terminal device.
inline std::string extra_serial_port(const test_support::FakeSerialDevice& device) {
  return device.port() + "=" + std::string(SERIAL_USB_IDS);
}

// The control port of every service this test program starts: one port per program, so that the
// single-instance tests still meet their own first instance, while test programs running side by
// side (another checkout's, CI's, the user's own service) never take each other's port. The kernel
// picks a free port; it is released at once and taken again by the first service.
inline std::uint16_t control_port_of_this_program() {
  static const std::uint16_t port = [] {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    const bool bound = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
                       ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    if (fd >= 0) ::close(fd);
    return bound ? ntohs(address.sin_port) : std::uint16_t{0};
  }();
  return port;
}

// One run of the program with its standard streams in files under `home`.
class CoreProcess {
 public:
  static constexpr std::chrono::seconds START_WAIT{30};

  CoreProcess(const std::filesystem::path& home, std::vector<std::string> args, std::string extra_serial_ports = "",
              std::string name = "core", std::vector<std::string> env = {})
      : out_(home / (name + ".out")), err_(home / (name + ".err")) {
    env.insert(env.end(), {"HOME=" + home.string(), "XDG_CONFIG_HOME=" + (home / "config").string(),
                           "XDG_DATA_HOME=" + (home / "data").string(), "PATH=/usr/bin:/bin", "CORVANE_LOG=info"});
    if (!extra_serial_ports.empty()) env.push_back("CORVANE_EXTRA_SERIAL_PORTS=" + extra_serial_ports);
    if (const auto port = control_port_of_this_program(); port != 0) {
      env.push_back("CORVANE_CONTROL_PORT=" + std::to_string(port));
    }
    // Read only by a ThreadSanitizer build of the service (the tray runs GLib).
    const auto suppressions = home / (name + ".tsan-suppressions");
    std::ofstream(suppressions) << GLIB_TSAN_SUPPRESSIONS;
    env.push_back("TSAN_OPTIONS=suppressions=" + suppressions.string());
    args.insert(args.begin(), test_support::build_path("corvane_core").string());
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
  CoreProcess(const CoreProcess&) = delete;
  CoreProcess& operator=(const CoreProcess&) = delete;

  std::string out() const { return read(out_); }
  std::string err() const { return read(err_); }

  // The port of the one "CORE_PORT=" line, once it is there.
  std::optional<std::uint16_t> wait_port() const {
    std::optional<std::uint16_t> port;
    test_support::eventually(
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
  std::optional<int> wait_exit(std::chrono::milliseconds wait = std::chrono::seconds(30)) {
    test_support::eventually(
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

// JSON-RPC calls over the kit's WebSocket client. Events the service pushes in between are skipped.
class RpcClient {
 public:
  static std::expected<RpcClient, std::string> connect(std::uint16_t port) {
    auto ws = WsTestClient::connect(port);
    if (!ws) return std::unexpected(ws.error());
    return RpcClient(std::move(*ws));
  }

  // The call's result, or its error message ("no reply" when none came within `wait`).
  std::expected<nlohmann::json, std::string> call(std::string_view method,
                                                  nlohmann::json params = nlohmann::json::object(),
                                                  std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    const auto id = ++last_id_;
    const nlohmann::json request{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}};
    if (!ws_->send(request.dump(), true, wait)) return std::unexpected(std::string("cannot send"));
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::unexpected(std::string("no reply"));
      auto message = ws_->read(left);
      if (!message) return std::unexpected(std::string("no reply"));
      auto reply = nlohmann::json::parse(*message, nullptr, false);
      if (!reply.is_object() || reply.value("id", nlohmann::json()) != id) continue;
      if (reply.contains("error")) return std::unexpected(reply["error"].value("message", reply["error"].dump()));
      return reply.value("result", nlohmann::json());
    }
  }

 private:
  explicit RpcClient(std::unique_ptr<WsTestClient> ws) : ws_(std::move(ws)) {}

  std::unique_ptr<WsTestClient> ws_;
  std::int64_t last_id_ = 0;
};

// One frame of the serial LED protocol: "Ada", a zero byte, the LED count in two bytes (high
// first), then red, green and blue per LED.
struct SerialFrame {
  std::size_t end = 0;  // offset just past the frame in the received bytes
  std::string rgb;
};

// The complete frames in bytes a serial device received, from the first frame header on. `from`
// must be 0 or the `end` of an earlier frame.
inline std::vector<SerialFrame> serial_frames(std::string_view received, std::size_t from = 0) {
  static constexpr std::string_view HEADER("Ada\0", 4);
  constexpr std::size_t HEADER_LEN = 6;
  std::vector<SerialFrame> frames;
  std::size_t at = received.find(HEADER, from);
  while (at != std::string_view::npos && at + HEADER_LEN <= received.size()) {
    if (received.substr(at, HEADER.size()) != HEADER) {
      at = received.find(HEADER, at + 1);
      continue;
    }
    const std::size_t leds = static_cast<std::uint8_t>(received[at + 4]) << 8 | static_cast<std::uint8_t>(received[at + 5]);
    const std::size_t end = at + HEADER_LEN + 3 * leds;
    if (end > received.size()) break;
    frames.push_back({end, std::string(received.substr(at + HEADER_LEN, 3 * leds))});
    at = end;
  }
  return frames;
}

// Whether the latest complete frame the device received satisfies `check` (given its colour bytes),
// within the start-up wait.
template <class Check>
bool latest_frame_becomes(const test_support::FakeSerialDevice& device, Check check) {
  return test_support::eventually(
      [&] {
        const auto frames = serial_frames(device.received());
        return !frames.empty() && check(frames.back().rgb);
      },
      CoreProcess::START_WAIT);
}

// The port of the first device get_devices lists, once there is one.
inline std::optional<std::string> wait_device_port(RpcClient& client,
                                                   std::chrono::milliseconds wait = CoreProcess::START_WAIT) {
  std::optional<std::string> port;
  test_support::eventually(
      [&] {
        auto devices = client.call("get_devices");
        if (!devices || !devices->is_array() || devices->empty()) return false;
        port = (*devices)[0].value("port", "");
        return true;
      },
      wait);
  return port;
}

}  // namespace kit
