/*
 * Opens, reads, writes and closes TCP connections held by handle in a map. tcp_connect resolves
 * through the injected resolver and tries each address in turn through connect_one, which uses a
 * non-blocking connect and poll when a limit applies. It then sets TCP_NODELAY and the default
 * send and receive time-outs, and only then takes a handle. Every read and write goes through
 * prepare, which looks up the handle and installs that call's time-out, so sockets stay blocking
 * and SO_RCVTIMEO or SO_SNDTIMEO bound each wait. Errors come back as text built from strerror or
 * gai_strerror, and a failed step closes the socket it opened.
 */
#include "extension/handles/network_handles.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "util/deadline.h"

namespace plugin::extension {
namespace {

// Used for each address separately when connect_timeout_ms is absent: with three addresses that
// all time out, tcp_connect can wait about 15 s.
constexpr std::uint64_t DEFAULT_CONNECT_TIMEOUT_MS = 5000;
// Pieces in which `tcp_read_exact` grows its buffer, so a large count allocates only what arrives.
constexpr std::size_t READ_EXACT_STEP = 64 * 1024;

// The strerror text of an errno value, used in every socket failure message here.
std::string errno_text(int error) { return std::strerror(error); }

// "127.0.0.1:80" or "[::1]:80".
std::string address_text(const SocketAddress& address) {
  // Zero-filled and sized for the longer IPv6 form, so inet_ntop has room for either family.
  char text[INET6_ADDRSTRLEN] = {};
  if (address.storage.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address.storage);
    ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
    return fmt::format("[{}]:{}", text, ntohs(v6->sin6_port));
  }
  // Any family other than AF_INET6 is printed as IPv4.
  const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address.storage);
  ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
  return fmt::format("{}:{}", text, ntohs(v4->sin_port));
}

// A connected socket, or the error of this address. `timeout_ms` none: no limit.
std::expected<int, int> connect_one(const SocketAddress& address, std::optional<std::uint64_t> timeout_ms) {
  // Non-blocking only when a limit applies, so the connect can be waited on with poll; without a
  // limit the plain blocking connect does the waiting. SOCK_CLOEXEC keeps the descriptor out of
  // child processes.
  const int fd = ::socket(address.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | (timeout_ms ? SOCK_NONBLOCK : 0), 0);
  if (fd < 0) return std::unexpected(errno);
  // Closes the socket on each error path so a failed address leaks no descriptor, and passes the
  // error number on.
  const auto fail = [fd](int error) {
    ::close(fd);
    return std::unexpected(error);
  };
  if (!timeout_ms) {
    // A blocking connect returns 0 once connected; only EINTR is not a final answer.
    while (::connect(fd, reinterpret_cast<const sockaddr*>(&address.storage), address.length) != 0) {
      if (errno != EINTR) return fail(errno);
      // An interrupted connect goes on in the background; wait for it as below.
      pollfd p{fd, POLLOUT, 0};
      while (::poll(&p, 1, -1) < 0) {
        if (errno != EINTR) return fail(errno);
      }
      // SO_ERROR holds the outcome of the connect that went on in the background: 0 means
      // connected.
      int error = 0;
      socklen_t length = sizeof error;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
      if (error != 0) return fail(error);
      return fd;
    }
    return fd;
  }
  // One deadline for this address, covering the connect and all of its polls.
  const util::Deadline deadline = util::deadline_after(util::UnsignedMilliseconds(*timeout_ms));
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address.storage), address.length) != 0) {
    // EINPROGRESS is the normal answer of a non-blocking connect, and EINTR also leaves it
    // running, so both wait on POLLOUT.
    if (errno != EINPROGRESS && errno != EINTR) return fail(errno);
    for (;;) {
      // Checked before each poll, so a poll that returned 0 or was interrupted ends the wait once
      // the deadline has passed.
      if (util::expired(deadline)) return fail(ETIMEDOUT);
      pollfd p{fd, POLLOUT, 0};
      const int ready = ::poll(&p, 1, util::poll_timeout_ms(deadline));
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) return fail(errno);
      if (ready == 0) continue;  // the deadline passed, or lies beyond one poll's reach
      break;
    }
    // Writability alone does not mean success: SO_ERROR carries the connect's result, for example
    // ECONNREFUSED.
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return fail(errno);
    if (error != 0) return fail(error);
  }
  // Back to blocking mode, so later reads and writes wait and are bounded only by SO_RCVTIMEO and
  // SO_SNDTIMEO. This also runs when the non-blocking connect succeeded at once.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return fail(errno);
  return fd;
}

// Sets SO_RCVTIMEO or SO_SNDTIMEO; none, 0, or a time-out too long for the clock waits without limit.
bool set_timeout(int fd, int option, std::optional<std::uint64_t> timeout_ms) {
  timeval value{};
  if (timeout_ms && *timeout_ms != 0 && util::deadline_after(util::UnsignedMilliseconds(*timeout_ms))) {
    // A zeroed timeval means no limit to the socket. Example: 2500 ms gives tv_sec 2 and tv_usec
    // 500000.
    value.tv_sec = static_cast<time_t>(*timeout_ms / 1000);
    value.tv_usec = static_cast<suseconds_t>((*timeout_ms % 1000) * 1000);
  }
  return ::setsockopt(fd, SOL_SOCKET, option, &value, sizeof value) == 0;
}

}  // namespace

std::expected<std::vector<SocketAddress>, std::string> NetworkHandles::resolve(const std::string& host,
                                                                                std::uint16_t port) {
  // AF_UNSPEC returns IPv4 and IPv6 addresses alike; SOCK_STREAM keeps one entry per address
  // instead of one per socket type.
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (const int code = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); code != 0) {
    // EAI_SYSTEM means the cause is in errno, which gai_strerror does not describe.
    return std::unexpected(std::string(code == EAI_SYSTEM ? errno_text(errno) : ::gai_strerror(code)));
  }
  std::vector<SocketAddress> addresses;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    // An entry that does not fit SocketAddress is skipped rather than truncated, so the list can
    // come back empty; tcp_connect reports that case with its own message.
    if (a->ai_addrlen > sizeof(sockaddr_storage)) continue;
    SocketAddress address;
    std::memcpy(&address.storage, a->ai_addr, a->ai_addrlen);
    address.length = a->ai_addrlen;
    addresses.push_back(address);
  }
  ::freeaddrinfo(found);
  return addresses;
}

// The connections held here are closed before the other table's are taken over. The counter comes
// along, so later handles continue the other table's numbering.
NetworkHandles& NetworkHandles::operator=(NetworkHandles&& other) noexcept {
  if (this != &other) {
    close_all();
    resolver_ = std::move(other.resolver_);
    connections_ = std::move(other.connections_);
    next_handle_ = other.next_handle_;
  }
  return *this;
}

NetworkHandles::~NetworkHandles() { close_all(); }

// Closes each descriptor and empties the map but leaves next_handle_ as it is, so an earlier
// number is not handed out again.
void NetworkHandles::close_all() {
  for (auto& [handle, connection] : connections_) ::close(connection.fd);
  connections_.clear();
}

std::expected<std::uint64_t, std::string> NetworkHandles::tcp_connect(const TcpConnectOptions& options) {
  const std::string& host = options.host;
  std::string name = host;
  // Strips the brackets of an IPv6 literal for the resolver, so "[::1]" resolves as "::1";
  // messages still show the host as given. "[]" is passed on unchanged.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') name = host.substr(1, host.size() - 2);
  auto addresses = resolver_(name, options.port);
  if (!addresses) return std::unexpected(fmt::format("Failed to resolve '{}:{}': {}", host, options.port, addresses.error()));
  if (addresses->empty()) {
    return std::unexpected(fmt::format("Failed to resolve '{}:{}': no addresses found", host, options.port));
  }

  int fd = -1;
  // An explicit 0 tries every address without a limit and reports only the last errno. Otherwise
  // each address gets the limit, and the message names the last address tried.
  if (options.connect_timeout_ms == 0u) {
    int last = 0;
    for (const auto& address : *addresses) {
      auto connected = connect_one(address, std::nullopt);
      if (connected) {
        fd = *connected;
        break;
      }
      last = connected.error();
    }
    if (fd < 0) return std::unexpected(fmt::format("TCP connect to {}:{} failed: {}", host, options.port, errno_text(last)));
  } else {
    const std::uint64_t limit = options.connect_timeout_ms.value_or(DEFAULT_CONNECT_TIMEOUT_MS);
    std::optional<std::string> last;
    for (const auto& address : *addresses) {
      auto connected = connect_one(address, limit);
      if (connected) {
        fd = *connected;
        break;
      }
      last = fmt::format("TCP connect to {} failed: {}", address_text(address), errno_text(connected.error()));
    }
    if (fd < 0) {
      return std::unexpected(last.value_or(fmt::format("TCP connect to {}:{} failed: no address resolved", host, options.port)));
    }
  }

  // From here the socket is connected but has no handle yet, so a failed option closes it and the
  // call takes no handle.
  const auto fail = [fd](std::string message) {
    ::close(fd);
    return std::unexpected(std::move(message));
  };
  const int no_delay = options.no_delay ? 1 : 0;
  if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &no_delay, sizeof no_delay) != 0) {
    return fail(fmt::format("set_nodelay failed: {}", errno_text(errno)));
  }
  if (!set_timeout(fd, SO_RCVTIMEO, options.read_timeout_ms)) return fail(fmt::format("set_read_timeout failed: {}", errno_text(errno)));
  if (!set_timeout(fd, SO_SNDTIMEO, options.write_timeout_ms)) {
    return fail(fmt::format("set_write_timeout failed: {}", errno_text(errno)));
  }
  // The counter advances only here, after every step has succeeded, so a failed connect uses up no
  // number.
  const std::uint64_t handle = next_handle_++;
  // The configured time-outs are kept so that prepare can restore them for calls that pass none.
  connections_.emplace(handle, Connection{fd, options.read_timeout_ms, options.write_timeout_ms});
  return handle;
}

// The pointer stays valid until the entry is erased, because std::map does not move its nodes on
// insertion.
std::expected<NetworkHandles::Connection*, std::string> NetworkHandles::find(std::uint64_t handle) {
  const auto found = connections_.find(handle);
  if (found == connections_.end()) return std::unexpected(fmt::format("Invalid connection handle {}", handle));
  return &found->second;
}

std::expected<NetworkHandles::Connection*, std::string> NetworkHandles::prepare(std::uint64_t handle, int option,
                                                                               std::optional<std::uint64_t> timeout_ms) {
  auto connection = find(handle);
  if (!connection) return connection;
  Connection& c = **connection;
  // Any option other than SO_RCVTIMEO is treated as the write side.
  const bool read = option == SO_RCVTIMEO;
  // The call's own time-out, else the connection's; it stays on the socket afterwards.
  if (!set_timeout(c.fd, option, timeout_ms ? timeout_ms : read ? c.read_timeout_ms : c.write_timeout_ms)) {
    return std::unexpected(fmt::format("set_{}_timeout failed: {}", read ? "read" : "write", errno_text(errno)));
  }
  return connection;
}

std::expected<std::vector<std::uint8_t>, std::string> NetworkHandles::tcp_read(std::uint64_t handle,
                                                                               std::uint64_t max_bytes,
                                                                               std::optional<std::uint64_t> timeout_ms) {
  auto connection = prepare(handle, SO_RCVTIMEO, timeout_ms);
  if (!connection) return std::unexpected(std::move(connection.error()));
  Connection& c = **connection;
  // Example: max_bytes of 5 MiB allocates 1 MiB, and a short read then shrinks the buffer to what
  // arrived.
  std::vector<std::uint8_t> buffer(std::min<std::uint64_t>(max_bytes, MAX_TCP_READ));
  // A receive of no bytes would wait for data on a stream socket; nothing asked is nothing read.
  if (buffer.empty()) return buffer;
  ssize_t got = 0;
  do {
    // A single recv may return fewer bytes than asked, and 0 means the peer closed, which gives
    // the empty result. An expired SO_RCVTIMEO shows as a failure (EAGAIN or EWOULDBLOCK).
    got = ::recv(c.fd, buffer.data(), buffer.size(), 0);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return std::unexpected(fmt::format("TCP read failed: {}", errno_text(errno)));
  buffer.resize(static_cast<std::size_t>(got));
  return buffer;
}

std::expected<std::vector<std::uint8_t>, std::string> NetworkHandles::tcp_read_exact(
    std::uint64_t handle, std::uint64_t count, std::optional<std::uint64_t> timeout_ms) {
  auto connection = prepare(handle, SO_RCVTIMEO, timeout_ms);
  if (!connection) return std::unexpected(std::move(connection.error()));
  Connection& c = **connection;
  std::vector<std::uint8_t> buffer;
  // A count of 0 returns an empty buffer without calling recv. Example: 100000 bytes are read in
  // windows of 65536 and 34464, and the buffer grows only as data arrives.
  while (buffer.size() < count) {
    const std::size_t have = buffer.size();
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(count - have, READ_EXACT_STEP));
    buffer.resize(have + want);
    const ssize_t got = ::recv(c.fd, buffer.data() + have, want, 0);
    if (got < 0 && errno == EINTR) {
      // The unused window is dropped before the retry, so the size keeps matching the bytes
      // received.
      buffer.resize(have);
      continue;
    }
    // A failure discards the bytes received so far along with the buffer, and they are already
    // gone from the socket.
    if (got < 0) return std::unexpected(fmt::format("TCP read_exact failed: {}", errno_text(errno)));
    // A recv result of 0 means the peer closed before `count` bytes came.
    if (got == 0) return std::unexpected(std::string("TCP read_exact failed: failed to fill whole buffer"));
    buffer.resize(have + static_cast<std::size_t>(got));
  }
  return buffer;
}

std::expected<std::size_t, std::string> NetworkHandles::tcp_write(std::uint64_t handle,
                                                                  std::span<const std::uint8_t> data,
                                                                  std::optional<std::uint64_t> timeout_ms) {
  auto connection = prepare(handle, SO_SNDTIMEO, timeout_ms);
  if (!connection) return std::unexpected(std::move(connection.error()));
  Connection& c = **connection;
  ssize_t sent = 0;
  do {
    // MSG_NOSIGNAL turns a write to a closed peer into EPIPE instead of a SIGPIPE that would end
    // the process. One send may take fewer bytes than given, and the caller gets that count.
    sent = ::send(c.fd, data.data(), data.size(), MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) return std::unexpected(fmt::format("TCP write failed: {}", errno_text(errno)));
  return static_cast<std::size_t>(sent);
}

std::expected<std::size_t, std::string> NetworkHandles::tcp_write_all(std::uint64_t handle,
                                                                      std::span<const std::uint8_t> data,
                                                                      std::optional<std::uint64_t> timeout_ms) {
  auto connection = prepare(handle, SO_SNDTIMEO, timeout_ms);
  if (!connection) return std::unexpected(std::move(connection.error()));
  Connection& c = **connection;
  std::size_t done = 0;
  // Empty data returns 0 without any send.
  while (done < data.size()) {
    const ssize_t sent = ::send(c.fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0) return std::unexpected(fmt::format("TCP write_all failed: {}", errno_text(errno)));
    // A send that takes 0 bytes of non-empty data would loop forever, so it is reported as a
    // failure.
    if (sent == 0) return std::unexpected(std::string("TCP write_all failed: failed to write whole buffer"));
    done += static_cast<std::size_t>(sent);
  }
  return data.size();
}

std::expected<void, std::string> NetworkHandles::close(std::uint64_t handle) {
  const auto found = connections_.find(handle);
  if (found == connections_.end()) return std::unexpected(fmt::format("Invalid connection handle {}", handle));
  ::close(found->second.fd);
  connections_.erase(found);
  return {};
}

}  // namespace plugin::extension
