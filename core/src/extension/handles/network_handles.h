#pragma once

// Plain TCP connections of one extension, by handle, on POSIX sockets.
//
// The table has no lock of its own: the extension runtime keeps it behind the extension's lock and
// holds that for a whole call, so a read that waits holds up the extension's other TCP calls.
// Handles count from 1 and are never reused; dropping the table closes every connection.

#include <sys/socket.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace plugin::extension {

// The most bytes one `tcp_read` allocates, whatever count is asked for.
inline constexpr std::size_t MAX_TCP_READ = 1 << 20;

struct TcpConnectOptions {
  std::string host;  // a name or an address; IPv6 may be bracketed
  std::uint16_t port = 0;
  std::optional<std::uint64_t> connect_timeout_ms;  // per address; absent: 5000 ms; 0: no limit
  std::optional<std::uint64_t> read_timeout_ms;     // absent or 0: reads wait without limit
  std::optional<std::uint64_t> write_timeout_ms;    // absent or 0: writes wait without limit
  bool no_delay = false;
};

struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
};

class NetworkHandles {
 public:
  // The socket addresses of a host and port in the resolver's order, or the resolver's text.
  using Resolver = std::function<std::expected<std::vector<SocketAddress>, std::string>(const std::string& host,
                                                                                        std::uint16_t port)>;
  // The system resolver.
  static std::expected<std::vector<SocketAddress>, std::string> resolve(const std::string& host, std::uint16_t port);

  explicit NetworkHandles(Resolver resolver = &NetworkHandles::resolve) : resolver_(std::move(resolver)) {}
  NetworkHandles(NetworkHandles&&) noexcept = default;
  NetworkHandles& operator=(NetworkHandles&&) noexcept;
  NetworkHandles(const NetworkHandles&) = delete;
  NetworkHandles& operator=(const NetworkHandles&) = delete;
  ~NetworkHandles();

  std::expected<std::uint64_t, std::string> tcp_connect(const TcpConnectOptions& options);
  // One read of at most `max_bytes` (capped); empty at the end of the stream.
  std::expected<std::vector<std::uint8_t>, std::string> tcp_read(std::uint64_t handle, std::uint64_t max_bytes,
                                                                 std::optional<std::uint64_t> timeout_ms);
  // Exactly `count` bytes, or a failure (nothing partial).
  std::expected<std::vector<std::uint8_t>, std::string> tcp_read_exact(std::uint64_t handle, std::uint64_t count,
                                                                       std::optional<std::uint64_t> timeout_ms);
  // One write; the bytes it took.
  std::expected<std::size_t, std::string> tcp_write(std::uint64_t handle, std::span<const std::uint8_t> data,
                                                    std::optional<std::uint64_t> timeout_ms);
  // Every byte; their count.
  std::expected<std::size_t, std::string> tcp_write_all(std::uint64_t handle, std::span<const std::uint8_t> data,
                                                        std::optional<std::uint64_t> timeout_ms);
  std::expected<void, std::string> close(std::uint64_t handle);
  // Closes every connection (an extension's end); the numbering goes on.
  void close_all();

 private:
  struct Connection {
    int fd = -1;
    std::optional<std::uint64_t> read_timeout_ms;
    std::optional<std::uint64_t> write_timeout_ms;
  };
  std::expected<Connection*, std::string> find(std::uint64_t handle);
  // The connection, with the time-out of one call set for `option` (SO_RCVTIMEO or SO_SNDTIMEO).
  std::expected<Connection*, std::string> prepare(std::uint64_t handle, int option,
                                                  std::optional<std::uint64_t> timeout_ms);

  Resolver resolver_;
  std::map<std::uint64_t, Connection> connections_;
  std::uint64_t next_handle_ = 1;
};

}  // namespace plugin::extension
