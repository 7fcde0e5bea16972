#pragma once

// Loopback TCP listeners for tests of TCP clients. TcpPeer listens on 127.0.0.1 (or ::1) on a port
// the system chooses and serves every connection on a thread of its own with the behaviour given at start:
//  - echo: sends back every byte that arrives, until the client closes;
//  - send_and_close(bytes): sends the bytes, then closes its side;
//  - silent: reads and drops whatever arrives, sends nothing;
//  - send_when_opened(gate, bytes): waits until the test opens the gate, then sends the bytes and
//    goes on like silent.
// Stopping (or destroying) the peer shuts every connection down and joins its threads.
// `client_no_delay` tells whether a client socket of this process that is connected to the peer
// has TCP_NODELAY set, found through /proc/self/fd.

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kit {

// A socket listening on the loopback address of `family` (AF_INET or AF_INET6) at a port the system
// chooses, and that port. Aborts when the system refuses: no test can go on without it.
struct LoopbackSocket {
  int fd = -1;
  std::uint16_t port = 0;
};

inline LoopbackSocket listen_on_loopback(int family, int backlog) {
  LoopbackSocket out;
  out.fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_storage address{};
  socklen_t length = 0;
  if (family == AF_INET6) {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
    v6->sin6_family = AF_INET6;
    v6->sin6_addr = in6addr_loopback;
    length = sizeof *v6;
  } else {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
    v4->sin_family = AF_INET;
    v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    length = sizeof *v4;
  }
  if (out.fd < 0 || ::bind(out.fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(out.fd, backlog) != 0) {
    std::abort();
  }
  ::getsockname(out.fd, reinterpret_cast<sockaddr*>(&address), &length);
  out.port = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                                      : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
  return out;
}

// A loopback listener that serves nothing itself: the test accepts each connection and works the
// peer's socket by hand. Stopping closes the listening socket, so the port refuses from then on.
class LoopbackListener {
 public:
  explicit LoopbackListener(int family = AF_INET) {
    const auto socket = listen_on_loopback(family, 8);
    fd_ = socket.fd;
    port_ = socket.port;
  }
  ~LoopbackListener() {
    for (int fd : peers_) ::close(fd);
    if (fd_ >= 0) ::close(fd_);
  }
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  std::uint16_t port() const { return port_; }

  // The next connection's socket; closed with the listener.
  int accept() {
    const int peer = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    peers_.push_back(peer);
    return peer;
  }

  void stop() {
    ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::vector<int> peers_;
};

class TcpPeer {
 public:
  class Gate {
   public:
    void open() {
      {
        std::lock_guard lock(mutex_);
        open_ = true;
      }
      changed_.notify_all();
    }
    // False when the peer stopped first.
    bool wait(const std::atomic<bool>& stopping) {
      std::unique_lock lock(mutex_);
      while (!open_ && !stopping.load()) changed_.wait_for(lock, std::chrono::milliseconds(20));
      return open_;
    }

   private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
  };

  using Behaviour = std::function<void(int fd, TcpPeer& peer)>;

  static Behaviour echo() {
    return [](int fd, TcpPeer&) {
      char buffer[65536];
      for (;;) {
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) return;
        if (!send_all(fd, std::string_view(buffer, static_cast<std::size_t>(got)))) return;
      }
    };
  }
  static Behaviour send_and_close(std::string bytes) {
    return [bytes = std::move(bytes)](int fd, TcpPeer&) {
      send_all(fd, bytes);
      ::shutdown(fd, SHUT_WR);
    };
  }
  static Behaviour silent() {
    return [](int fd, TcpPeer&) { drain(fd); };
  }
  static Behaviour send_when_opened(std::shared_ptr<Gate> gate, std::string bytes) {
    return [gate = std::move(gate), bytes = std::move(bytes)](int fd, TcpPeer& peer) {
      if (gate->wait(peer.stopping_)) send_all(fd, bytes);
      drain(fd);
    };
  }

  explicit TcpPeer(Behaviour behaviour, int family = AF_INET) : behaviour_(std::move(behaviour)) {
    const auto socket = listen_on_loopback(family, 16);
    listener_ = socket.fd;
    port_ = socket.port;
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~TcpPeer() { stop(); }
  TcpPeer(const TcpPeer&) = delete;
  TcpPeer& operator=(const TcpPeer&) = delete;

  std::uint16_t port() const { return port_; }

  // Connections accepted so far.
  std::size_t accepted() const {
    std::lock_guard lock(mutex_);
    return connections_.size();
  }

  void stop() {
    if (stopping_.exchange(true)) return;
    ::shutdown(listener_, SHUT_RDWR);
    if (acceptor_.joinable()) acceptor_.join();
    ::close(listener_);
    std::vector<Connection> connections;
    {
      std::lock_guard lock(mutex_);
      connections.swap(connections_);
    }
    for (auto& c : connections) ::shutdown(c.fd, SHUT_RDWR);
    for (auto& c : connections) {
      if (c.thread.joinable()) c.thread.join();
      ::close(c.fd);
    }
  }

  // TCP_NODELAY of this process's socket whose peer is this listener's port; none when not found.
  std::optional<bool> client_no_delay() const {
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) return std::nullopt;
    std::optional<bool> found;
    while (const dirent* entry = ::readdir(dir)) {
      const int fd = std::atoi(entry->d_name);
      if (fd <= 2) continue;
      sockaddr_storage peer{};
      socklen_t length = sizeof peer;
      if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) continue;
      const std::uint16_t port = peer.ss_family == AF_INET6
                                     ? ntohs(reinterpret_cast<sockaddr_in6*>(&peer)->sin6_port)
                                     : ntohs(reinterpret_cast<sockaddr_in*>(&peer)->sin_port);
      if (port != port_ || (peer.ss_family != AF_INET && peer.ss_family != AF_INET6)) continue;
      int value = 0;
      socklen_t size = sizeof value;
      if (::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &value, &size) == 0) found = value != 0;
    }
    ::closedir(dir);
    return found;
  }

 private:
  struct Connection {
    int fd;
    std::thread thread;
  };

  static bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
  }
  static void drain(int fd) {
    char buffer[4096];
    while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
    }
  }

  void accept_loop() {
    for (;;) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      std::lock_guard lock(mutex_);
      if (stopping_) {
        ::close(fd);
        return;
      }
      connections_.push_back({fd, std::thread([this, fd] { behaviour_(fd, *this); })});
    }
  }

  Behaviour behaviour_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_ = false;
  mutable std::mutex mutex_;
  std::vector<Connection> connections_;
  std::thread acceptor_;
};

}  // namespace kit
