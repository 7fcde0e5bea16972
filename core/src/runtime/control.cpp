/*
 * Implements both ends of the local control channel and the token helpers behind it. The blocking
 * client, request, first looks up the listener's owner in /proc/net/tcp. It then connects through
 * a poll-bounded non-blocking connect, sets send and receive timeouts, writes one JSON line and
 * reads one line back; request_ping and request_ping_for_profile check fields of that reply. The
 * server binds a non-blocking listener and hands it to an asio acceptor, and serve accepts in a
 * loop, spawning one detached coroutine per connection that reads a line, answers through
 * handle_request and logs failures.
 */
#include "runtime/control.h"
#include "runtime/control_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "logging/logging.h"
#include "util/atomic_file.h"
#include "util/deadline.h"
#include "util/utf8.h"
#include "util/uuid.h"

namespace runtime::control {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr std::string_view LOG_TARGET = "corvane::runtime::control";
// Size of the stack buffer for each recv in read_line; a longer reply takes several passes.
constexpr std::size_t READ_CHUNK = 8192;
// The six characters the C locale counts as white space.
constexpr std::string_view SPACES = " \t\r\n\f\v";

// Returns a view into text, so the result lives only as long as its argument. All-space or empty
// input gives an empty view.
std::string_view trim(std::string_view text) {
  const auto begin = text.find_first_not_of(SPACES);
  if (begin == std::string_view::npos) return {};
  // The length is the last position minus the first plus one: for " ab " begin is 1 and the last
  // non-space is 2, giving substr(1, 2), which is "ab".
  return text.substr(begin, text.find_last_not_of(SPACES) - begin + 1);
}

// Indent -1 gives one line with no breaks, and ensure_ascii off keeps UTF-8 as is. The strict
// handler throws on a string that is not valid UTF-8, and that exception becomes the error here
// instead of an escaped character.
template <class T>
std::expected<std::string, std::string> compact_line(const T& value) {
  try {
    return record::to_ordered(value).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

// A reader's error without the text it quoted, which may hold the token: its kind (the words
// before the first quoted part or colon) and its position.
std::string describe_parse_error(std::string_view error) {
  std::string_view position;
  if (const auto at = error.rfind(" at line "); at != std::string_view::npos) {
    position = error.substr(at);
    error = error.substr(0, at);
  }
  const auto cut = error.find_first_of(":`\"'");
  return fmt::format("{}{}", trim(error.substr(0, cut)), position);
}

// inet_pton accepts only a dotted IPv4 literal and does no name lookup, so a host such as
// "localhost" gives none. The port is stored in network byte order.
std::optional<sockaddr_in> ipv4_address(const ControlAddress& address) {
  sockaddr_in out{};
  out.sin_family = AF_INET;
  out.sin_port = htons(address.port);
  if (::inet_pton(AF_INET, address.host.c_str(), &out.sin_addr) != 1) return std::nullopt;
  return out;
}

std::string errno_text(int error) { return util::os_error_text(error); }

// Connects within the timeout; the socket is blocking again afterwards.
std::expected<profile::fs::Fd, std::string> connect_within(const ControlAddress& address, std::chrono::milliseconds timeout) {
  const auto target = ipv4_address(address);
  if (!target) return std::unexpected(fmt::format("invalid address {}", address.to_string()));
  // Opened non-blocking so that connect returns EINPROGRESS at once instead of waiting out the
  // kernel's own connect timeout.
  profile::fs::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return std::unexpected(errno_text(errno));
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*target), sizeof *target) != 0) {
    if (errno != EINPROGRESS) return std::unexpected(errno_text(errno));
    const util::Deadline deadline = util::deadline_after(timeout);
    pollfd waiting{fd.get(), POLLOUT, 0};
    int ready;
    // Each pass hands poll the same deadline, retrying after EINTR and after a zero return that
    // came before the deadline.
    do {
      ready = ::poll(&waiting, 1, util::poll_timeout_ms(deadline));
    } while ((ready < 0 && errno == EINTR) || (ready == 0 && !util::expired(deadline)));
    if (ready < 0) return std::unexpected(errno_text(errno));
    if (ready == 0) return std::unexpected(errno_text(ETIMEDOUT));
    // POLLOUT only says the attempt finished. SO_ERROR holds its outcome, such as ECONNREFUSED
    // when nothing listens on the port.
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) return std::unexpected(errno_text(errno));
    if (error != 0) return std::unexpected(errno_text(error));
  }
  // Back to blocking, so send and recv in request wait, bounded by the SO_SNDTIMEO and SO_RCVTIMEO
  // set afterwards.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return std::unexpected(errno_text(errno));
  return fd;
}

// Splits milliseconds into a timeval: 1500 ms gives 1 s and 500000 µs. A zero timeout leaves the
// socket with no time limit, since a zero timeval means that for these options.
std::expected<void, std::string> set_timeout(int fd, int option, std::chrono::milliseconds timeout) {
  timeval value{};
  value.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  value.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  if (::setsockopt(fd, SOL_SOCKET, option, &value, sizeof value) != 0) return std::unexpected(errno_text(errno));
  return {};
}

// Loops because send may take only part of the bytes. MSG_NOSIGNAL turns a closed peer into an
// EPIPE error instead of a SIGPIPE for the process.
std::expected<void, std::string> send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const auto sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_text(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return {};
}

// One line without its end; an empty result with nothing read means the peer closed at once.
std::expected<std::string, std::string> read_line(int fd, bool& got_any) {
  std::string line;
  char buffer[READ_CHUNK];
  got_any = false;
  for (;;) {
    // Stops at the first newline, and anything after it in the same chunk is not kept, since the
    // exchange carries only one reply line.
    const auto got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_text(errno));
    }
    // On close, the gathered text is returned even without a newline; got_any separates that case
    // from a peer that sent nothing.
    if (got == 0) return line;
    got_any = true;
    const std::string_view chunk(buffer, static_cast<std::size_t>(got));
    // A "\r" before the newline stays in the line and is trimmed later by parse_response.
    if (const auto end = chunk.find('\n'); end != std::string_view::npos) {
      line.append(chunk.substr(0, end));
      return line;
    }
    line.append(chunk);
  }
}

// Only the IPv4 table is read, matching the IPv4-only addresses of ipv4_address.
std::optional<std::string> read_proc_net_tcp() {
  std::ifstream in("/proc/net/tcp");
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return text.str();
}

// Before the token leaves this process: the listener must belong to this user. A table that cannot
// be read lets the exchange go on.
std::expected<void, std::string> check_listener_owner(const ControlAddress& address) {
  const auto table = read_proc_net_tcp();
  if (!table) return {};
  // No matching row, such as when nothing listens yet, also lets the exchange go on; the connect
  // then fails on its own.
  const auto owner = listener_uid(*table, address);
  if (owner && *owner != ::geteuid()) {
    return std::unexpected(fmt::format("core control socket {} is held by another user (uid {})", address.to_string(), *owner));
  }
  return {};
}

// Taken before the socket moves into its task, so a failure log still names the peer. Gives
// "unknown" when the endpoint cannot be read.
std::string peer_text(const tcp::socket& socket) {
  boost::system::error_code ec;
  const auto peer = socket.remote_endpoint(ec);
  if (ec) return "unknown";
  return fmt::format("{}:{}", peer.address().to_string(), peer.port());
}

asio::awaitable<std::expected<void, std::string>> handle_connection(tcp::socket& socket, const ControlServerState& state) {
  asio::streambuf input;
  boost::system::error_code ec;
  // async_read_until may read past the newline. length counts up to and including the newline,
  // while the streambuf can hold more.
  const std::size_t length = co_await asio::async_read_until(socket, input, '\n', asio::redirect_error(asio::use_awaitable, ec));
  // The whole buffer is copied first so that, at end of stream, a request without a newline is
  // still parsed.
  std::string line(asio::buffers_begin(input.data()), asio::buffers_end(input.data()));
  if (ec && ec != asio::error::eof) co_return std::unexpected(ec.message());
  // A peer that connects and closes without sending anything counts as success and is not logged.
  if (ec == asio::error::eof && line.empty()) co_return std::expected<void, std::string>{};
  // Cuts the copy after the first newline, leaving out any bytes after it; trim then removes the
  // newline and any "\r" before it.
  if (!ec) line.resize(length);
  auto parsed = parse_request(trim(line));
  // describe_parse_error keeps the quoted request text, which may hold the token, out of the error
  // and so out of the log.
  if (!parsed) co_return std::unexpected(fmt::format("Invalid control request: {}", describe_parse_error(parsed.error())));
  auto reply = to_line(handle_request(*parsed, state));
  if (!reply) co_return std::unexpected(fmt::format("Serialize response failed: {}", reply.error()));
  // The newline frames the reply; the client's read_line stops at it.
  reply->push_back('\n');
  co_await asio::async_write(socket, asio::buffer(*reply), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(ec.message());
  co_return std::expected<void, std::string>{};
}

// Takes the socket, a copy of the state and the peer text by value, so they live in this
// coroutine's frame after serve's loop moves on. Because it runs detached, failures are only
// logged here.
asio::awaitable<void> connection_task(tcp::socket socket, ControlServerState state, std::string peer) {
  auto handling = handle_connection(socket, state);
  auto result = co_await std::move(handling);
  if (!result) logging::warn(LOG_TARGET, "control connection failed", {{"peer", peer}, {"err", result.error()}});
}

ControlResponse refused(std::string message) { return ControlResponse{false, std::move(message), std::nullopt, std::nullopt}; }

// A closed command channel is reported to the client as a refusal rather than raised.
ControlResponse queue_command(const ControlServerState& state, RuntimeCommand command, std::string_view what) {
  if (!state.commands.send(std::move(command))) {
    return refused(fmt::format("failed to queue {}: channel closed", what));
  }
  return ControlResponse{true, std::nullopt, std::nullopt, std::nullopt};
}

}  // namespace

std::string ControlAddress::to_string() const { return fmt::format("{}:{}", host, port); }

std::expected<std::string, std::string> to_line(const ControlRequest& request) { return compact_line(request); }
std::expected<std::string, std::string> to_line(const ControlResponse& response) { return compact_line(response); }

std::expected<ControlRequest, std::string> parse_request(std::string_view line) {
  return record::from_text<ControlRequest>(trim(line));
}
std::expected<ControlResponse, std::string> parse_response(std::string_view line) {
  return record::from_text<ControlResponse>(trim(line));
}

std::expected<ControlResponse, std::string> request(std::chrono::milliseconds timeout, ControlCommand command,
                                                    std::optional<std::string> token,
                                                    std::optional<profile::RuntimeProfile> expected_profile,
                                                    const ControlAddress& address) {
  // The owner check runs before connecting, so a listener owned by another uid never receives the
  // token.
  if (auto owner = check_listener_owner(address); !owner) return std::unexpected(owner.error());
  auto connected = connect_within(address, timeout);
  if (!connected) return std::unexpected(fmt::format("Failed to connect to core control socket: {}", connected.error()));
  const int fd = connected->get();
  // Set after connect_within made the socket blocking again. Each timeout limits one send or recv
  // call, not the whole exchange.
  if (auto set = set_timeout(fd, SO_RCVTIMEO, timeout); !set) {
    return std::unexpected(fmt::format("Failed to set control read timeout: {}", set.error()));
  }
  if (auto set = set_timeout(fd, SO_SNDTIMEO, timeout); !set) {
    return std::unexpected(fmt::format("Failed to set control write timeout: {}", set.error()));
  }
  // A none expected_profile is left out of the line by omit_if_none.
  auto line = to_line(ControlRequest{command, std::move(token), expected_profile});
  if (!line) return std::unexpected(fmt::format("Failed to serialize control request: {}", line.error()));
  if (auto sent = send_all(fd, *line); !sent) {
    return std::unexpected(fmt::format("Failed to write control request: {}", sent.error()));
  }
  // The newline goes in its own send; the server reads until it before parsing.
  if (auto sent = send_all(fd, "\n"); !sent) {
    return std::unexpected(fmt::format("Failed to write control request newline: {}", sent.error()));
  }
  bool got_any = false;
  auto reply = read_line(fd, got_any);
  if (!reply) return std::unexpected(fmt::format("Failed to read control response: {}", reply.error()));
  // An empty line after some bytes, such as a bare newline, goes on to the parser; only a close
  // with nothing read is reported here.
  if (!got_any) return std::unexpected("Core control socket closed without response");
  auto parsed = parse_response(*reply);
  if (!parsed) return std::unexpected(fmt::format("Invalid control response: {}", parsed.error()));
  return parsed;
}

// Without config_dir or with an unreadable token file, no token is sent. The server then answers
// ok with no wsPort, and this returns the missing-wsPort error.
std::expected<PingAnswer, std::string> request_ping(std::chrono::milliseconds timeout,
                                                    const std::optional<std::filesystem::path>& config_dir,
                                                    const ControlAddress& address) {
  std::optional<std::string> token;
  if (config_dir) token = read_token_file(*config_dir / TOKEN_FILE_NAME);
  auto reply = request(timeout, ControlCommand::Ping, std::move(token), std::nullopt, address);
  if (!reply) return std::unexpected(std::move(reply).error());
  if (!reply->ok) return std::unexpected(reply->message.value_or("control ping failed"));
  if (!reply->ws_port) return std::unexpected("control ping response missing wsPort");
  // A reply with a port but no profile is refused rather than given a default profile.
  if (!reply->active_profile) {
    return std::unexpected("control ping response missing activeProfile; the running Core is incompatible");
  }
  return PingAnswer{*reply->ws_port, *reply->active_profile};
}

std::expected<PingAnswer, std::string> request_ping_for_profile(std::chrono::milliseconds timeout,
                                                                const std::optional<std::filesystem::path>& config_dir,
                                                                profile::RuntimeProfile expected_profile,
                                                                const ControlAddress& address) {
  auto answer = request_ping(timeout, config_dir, address);
  // Only a successful ping is compared; an error passes through unchanged.
  if (answer && answer->active_profile != expected_profile) {
    return std::unexpected(fmt::format("Core profile mismatch: expected {}, but the running Core uses {}",
                                       profile::profile_name(expected_profile),
                                       profile::profile_name(answer->active_profile)));
  }
  return answer;
}

// Each row's tokens are slot, local address, remote address, state, the tx:rx queue pair, the
// timer pair, retransmits and uid, so uid is the eighth. The first LISTEN row whose address and
// port equal the target decides the result.
std::optional<uid_t> listener_uid(std::string_view proc_net_tcp, const ControlAddress& address) {
  const auto target = ipv4_address(address);
  if (!target) return std::nullopt;
  std::istringstream lines{std::string(proc_net_tcp)};
  std::string line;
  std::getline(lines, line);  // the column titles
  while (std::getline(lines, line)) {
    std::istringstream columns(line);
    std::string slot, local, remote, state, queues, timer, retransmits;
    unsigned long uid = 0;
    // A row that does not split into these eight tokens is skipped rather than ending the scan.
    if (!(columns >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid)) continue;
    if (state != "0A") continue;  // LISTEN
    const auto colon = local.find(':');
    if (colon != 8 || local.size() != 13) continue;
    std::uint32_t raw_address = 0;
    unsigned port = 0;
    // stoul throws on bad digits or out-of-range values, and the catch skips that row.
    try {
      raw_address = static_cast<std::uint32_t>(std::stoul(local.substr(0, 8), nullptr, 16));
      port = static_cast<unsigned>(std::stoul(local.substr(9), nullptr, 16));
    } catch (const std::exception&) {
      continue;
    }
    // The kernel prints the address as the 32-bit word in memory, so it compares to s_addr as is.
    if (raw_address == target->sin_addr.s_addr && port == address.port) return static_cast<uid_t>(uid);
  }
  return std::nullopt;
}

std::optional<std::string> read_token_file(const std::filesystem::path& path) {
  auto bytes = util::read_file_bytes(path);
  if (!bytes || !util::is_valid_utf8(*bytes)) return std::nullopt;
  // The view points into bytes, so it is copied into the returned string while bytes still lives.
  const auto token = trim(*bytes);
  if (token.empty()) return std::nullopt;
  return std::string(token);
}

std::string generate_token() {
  std::string token;
  for (int i = 0; i < 2; ++i) {
    for (char ch : util::new_uuid_v4()) {
      if (ch != '-') token.push_back(ch);
    }
  }
  return token;
}

std::expected<std::string, std::string> load_or_create_token(const std::filesystem::path& config_dir) {
  const auto path = config_dir / TOKEN_FILE_NAME;
  // An existing valid token is reused, so a restart keeps the token that clients already read.
  if (auto existing = read_token_file(path)) return *existing;
  std::string token = generate_token();
  if (auto created = util::create_dir_all(config_dir); !created) {
    return std::unexpected(fmt::format("Failed to create config dir for control token: {}", errno_text(created.error())));
  }
  // Owner-only from the first byte: a file that already existed keeps its old mode through O_CREAT,
  // so it is restricted before anything is written.
  auto file = profile::fs::open_fd(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600);
  if (!file) return std::unexpected(fmt::format("Failed to write control token: {}", errno_text(file.error())));
  if (::fchmod(file->get(), 0600) != 0) {
    return std::unexpected(fmt::format("Failed to set control token permissions: {}", errno_text(errno)));
  }
  // The trailing newline is removed again by trim in read_token_file.
  const std::string content = token + "\n";
  if (auto written = profile::fs::write_all(file->get(), content.data(), content.size()); !written) {
    return std::unexpected(fmt::format("Failed to write control token: {}", errno_text(written.error())));
  }
  // fsync puts the content on disk before the token is handed back for use.
  if (::fsync(file->get()) != 0) return std::unexpected(fmt::format("Failed to write control token: {}", errno_text(errno)));
  return token;
}

// SO_REUSEPORT is not set, so a second bind to an address that is already listening fails with
// EADDRINUSE, which limits the machine to one running service; SO_REUSEADDR only lets a TIME_WAIT
// leftover be reused.
std::expected<profile::fs::Fd, std::string> bind_single_instance_listener(const ControlAddress& address) {
  const auto target = ipv4_address(address);
  if (!target) return std::unexpected(fmt::format("Failed to bind core control socket: invalid address {}", address.to_string()));
  profile::fs::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(fmt::format("Failed to bind core control socket: {}", errno_text(errno)));
  const int on = 1;
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*target), sizeof *target) != 0 ||
      ::listen(fd.get(), SOMAXCONN) != 0) {
    return std::unexpected(fmt::format("Failed to bind core control socket: {}", errno_text(errno)));
  }
  // Made non-blocking after listen so that accept4 in serve returns EAGAIN, instead of waiting,
  // when a ready connection vanished.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    return std::unexpected(fmt::format("Failed to set control socket nonblocking: {}", errno_text(errno)));
  }
  return fd;
}

// release comes only after assign succeeded, so the acceptor alone then holds the descriptor; on
// failure, listener still holds it.
std::expected<std::shared_ptr<tcp::acceptor>, std::string> adopt_listener(asio::any_io_executor io, profile::fs::Fd listener) {
  auto acceptor = std::make_shared<tcp::acceptor>(io);
  boost::system::error_code ec;
  acceptor->assign(tcp::v4(), listener.get(), ec);
  if (ec) return std::unexpected(ec.message());
  listener.release();
  return acceptor;
}

// A length mismatch returns at once. For equal lengths every byte is XORed into difference: "ab"
// against "ac" leaves 0x01, giving false.
bool token_matches(const std::optional<std::string>& offered, std::string_view expected) {
  if (!offered || offered->size() != expected.size()) return false;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    difference |= static_cast<unsigned char>((*offered)[i] ^ expected[i]);
  }
  return difference == 0;
}

// Ping succeeds for any caller but reveals the port and profile only with the right token.
// Shutdown also needs the client's expectedProfile to equal this service's, so a client for one
// profile cannot stop a service of another.
ControlResponse handle_request(const ControlRequest& request, const ControlServerState& state) {
  const bool authorized = token_matches(request.token, state.token);
  switch (request.command) {
    case ControlCommand::Ping:
      if (!authorized) return ControlResponse{true, std::nullopt, std::nullopt, std::nullopt};
      return ControlResponse{true, std::nullopt, state.ws_port, state.runtime_profile};
    case ControlCommand::OpenUi:
      if (!authorized) return refused("unauthorized");
      return queue_command(state, OpenUi{}, "open_ui");
    case ControlCommand::Shutdown:
      if (!authorized) return refused("unauthorized");
      if (!request.expected_profile) return refused("shutdown requires expectedProfile");
      if (*request.expected_profile != state.runtime_profile) {
        return refused(fmt::format("Core profile mismatch: shutdown expected {}, but the running Core uses {}",
                                   profile::profile_name(*request.expected_profile),
                                   profile::profile_name(state.runtime_profile)));
      }
      return queue_command(state, Shutdown{}, "shutdown");
  }
  // Reached only for a command value outside the three cases.
  return refused("unsupported command");
}

// Waits for readability and then calls accept4 directly, so each socket is accepted non-blocking
// and close-on-exec. A cancelled wait or a closed acceptor ends the loop with success; other wait
// errors end it with the error.
asio::awaitable<std::expected<void, std::string>> serve(std::shared_ptr<tcp::acceptor> listener, ControlServerState state) {
  const auto executor = co_await asio::this_coro::executor;
  for (;;) {
    boost::system::error_code ec;
    co_await listener->async_wait(tcp::acceptor::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted || !listener->is_open()) co_return std::expected<void, std::string>{};
    if (ec) co_return std::unexpected(ec.message());
    const int fd = ::accept4(listener->native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      // These errors mean the connection vanished or the call was interrupted, so the loop waits
      // again; any other errno ends serve.
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) continue;
      co_return std::unexpected(errno_text(errno));
    }
    tcp::socket socket(executor);
    // If assign fails the socket never took the descriptor, so it is closed by hand.
    socket.assign(tcp::v4(), fd, ec);
    if (ec) {
      ::close(fd);
      co_return std::unexpected(ec.message());
    }
    std::string peer = peer_text(socket);
    // Detached, so serve goes back to accepting at once; each task gets its own copy of state.
    asio::co_spawn(executor, connection_task(std::move(socket), state, std::move(peer)), asio::detached);
  }
}

}  // namespace runtime::control
