#pragma once

// The local control channel: one well-known loopback TCP endpoint through which a second start of
// the program finds the running service (and, holding the same control token, learns its WebSocket
// port), and through which local programs ask it to open the user interface or to shut down.
//
// Each connection carries one request line and one reply line, both compact JSON objects. "ping"
// without the right token only proves that something listens; every other answer needs the token
// of "control.token" in the shared configuration directory.
//
// The client is blocking (the program entry calls it before any runtime exists); the server is a
// coroutine on the runtime's I/O executor with one coroutine per connection.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "profile/app_paths.h"
#include "profile/fs.h"
#include "record/record.h"
#include "runtime/command.h"
#include "util/channel.h"

namespace runtime::control {

// A loopback IPv4 address and port. The service always uses CONTROL_ADDR; tests pass others.
struct ControlAddress {
  std::string host;
  std::uint16_t port = 0;
  std::string to_string() const;
};

inline const ControlAddress CONTROL_ADDR{"127.0.0.1", 38967};

inline constexpr std::string_view TOKEN_FILE_NAME = "control.token";

enum class ControlCommand { Ping, OpenUi, Shutdown };

struct ControlRequest {
  ControlCommand command = ControlCommand::Ping;
  std::optional<std::string> token;
  std::optional<profile::RuntimeProfile> expected_profile;
  bool operator==(const ControlRequest&) const = default;
};

struct ControlResponse {
  bool ok = false;
  std::optional<std::string> message;
  std::optional<std::uint16_t> ws_port;
  std::optional<profile::RuntimeProfile> active_profile;
  bool operator==(const ControlResponse&) const = default;
};

// One line each way: compact JSON in the order of the fields, without the line end.
std::expected<std::string, std::string> to_line(const ControlRequest& request);
std::expected<std::string, std::string> to_line(const ControlResponse& response);
// White space around the object is allowed; keys in any order, other keys skipped, a repeated key
// refused.
std::expected<ControlRequest, std::string> parse_request(std::string_view line);
std::expected<ControlResponse, std::string> parse_response(std::string_view line);

// ---- client --------------------------------------------------------------------------------

// One blocking exchange; `timeout` bounds the connection attempt and each read and write. The
// token goes only to a listener of this user (see listener_uid).
std::expected<ControlResponse, std::string> request(std::chrono::milliseconds timeout, ControlCommand command,
                                                    std::optional<std::string> token,
                                                    std::optional<profile::RuntimeProfile> expected_profile,
                                                    const ControlAddress& address = CONTROL_ADDR);

struct PingAnswer {
  std::uint16_t ws_port = 0;
  profile::RuntimeProfile active_profile = profile::RuntimeProfile::Advanced;
  bool operator==(const PingAnswer&) const = default;
};

// "ping" with the token of "control.token" in `config_dir` (none: no token).
std::expected<PingAnswer, std::string> request_ping(std::chrono::milliseconds timeout,
                                                    const std::optional<std::filesystem::path>& config_dir,
                                                    const ControlAddress& address = CONTROL_ADDR);
// The same, answering only for a service of `expected_profile`.
std::expected<PingAnswer, std::string> request_ping_for_profile(std::chrono::milliseconds timeout,
                                                                const std::optional<std::filesystem::path>& config_dir,
                                                                profile::RuntimeProfile expected_profile,
                                                                const ControlAddress& address = CONTROL_ADDR);

// The uid owning the LISTEN row of `address` in a /proc/net/tcp table; none when the table holds
// no such row or cannot be read.
std::optional<uid_t> listener_uid(std::string_view proc_net_tcp, const ControlAddress& address);

// ---- token ---------------------------------------------------------------------------------

// The file's text trimmed of white space; none when unreadable, not UTF-8 or blank.
std::optional<std::string> read_token_file(const std::filesystem::path& path);
// 64 lower-case hexadecimal characters: two random version-4 UUIDs without hyphens.
std::string generate_token();
// The token of "control.token" in `config_dir`, created (mode 0600 from the first byte) when the
// file is missing, unreadable or blank.
std::expected<std::string, std::string> load_or_create_token(const std::filesystem::path& config_dir);

// ---- server --------------------------------------------------------------------------------

// A listening, non-blocking, close-on-exec socket on `address`, with SO_REUSEADDR so that a
// restart within TIME_WAIT still binds.
std::expected<profile::fs::Fd, std::string> bind_single_instance_listener(const ControlAddress& address = CONTROL_ADDR);

struct ControlServerState {
  std::string token;
  util::channel::Sender<RuntimeCommand> commands;
  std::uint16_t ws_port = 0;
  profile::RuntimeProfile runtime_profile = profile::RuntimeProfile::Advanced;
};

// Whether the sender's token equals the server's, comparing every byte whatever differs first.
bool token_matches(const std::optional<std::string>& offered, std::string_view expected);

// The reply to one request; queues OpenUi or Shutdown on the command channel. Never blocks.
ControlResponse handle_request(const ControlRequest& request, const ControlServerState& state);

// The listener on the runtime's executor and its accept loop: "runtime/control_server.h".

}  // namespace runtime::control

template <>
struct record::EnumNames<runtime::control::ControlCommand> {
  static constexpr std::array<std::string_view, 3> names = {"ping", "open_ui", "shutdown"};
};

template <>
struct record::Record<runtime::control::ControlRequest> {
  using T = runtime::control::ControlRequest;
  static constexpr std::string_view name = "ControlRequest";
  static constexpr bool positional = false;
  static constexpr auto fields = std::tuple{
      field("command", &T::command),
      field("token", &T::token),
      field("expectedProfile", &T::expected_profile).omit_if_none(),
  };
};

template <>
struct record::Record<runtime::control::ControlResponse> {
  using T = runtime::control::ControlResponse;
  static constexpr std::string_view name = "ControlResponse";
  static constexpr bool positional = false;
  static constexpr auto fields = std::tuple{
      field("ok", &T::ok),
      field("message", &T::message).omit_if_none(),
      field("wsPort", &T::ws_port).omit_if_none(),
      field("activeProfile", &T::active_profile).omit_if_none(),
  };
};
