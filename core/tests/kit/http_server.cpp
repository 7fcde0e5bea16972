/*
 * Serves scripted HTTP replies on loopback through a Listener that owns the acceptor, an accept
 * thread and one thread per connection. Each connection thread reads one request with Boost.Beast,
 * records it and picks a reply under the shared `mutex`, waits out any delay or gate, then writes
 * the reply or stalls. The mutex guards the routes, the request record, the gates, the open
 * sockets and the thread list, so the public methods lock it too. Destruction sets `closing`,
 * wakes every waiter and blocked call, then joins all threads.
 */
#include "kit/http_server.h"

#include <sys/socket.h>

#include <algorithm>
#include <deque>
#include <map>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

namespace kit {
namespace {

// ASCII-only lower-casing, independent of the C locale.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::optional<std::string> HttpServer::Request::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    // Sizes are compared first because this form of std::equal reads as many characters of `name`
    // as `key` has.
    if (key.size() == name.size() &&
        std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) { return lower(a) == lower(b); })) {
      return value;
    }
  }
  return std::nullopt;
}

std::vector<std::string> HttpServer::Request::header_names() const {
  std::vector<std::string> out;
  for (const auto& [key, value] : headers) {
    std::string name;
    for (char c : key) name += lower(c);
    out.push_back(name);
  }
  return out;
}

void HttpServer::Gate::open() {
  std::lock_guard lock(mutex_);
  open_ = true;
  changed_.notify_all();
}

// The listening socket, the script, the record of requests and the threads that serve them.
struct HttpServer::Listener {
  // Queued replies are used front first and removed; the standing reply is copied on every use.
  struct Route {
    std::deque<Reply> queued;
    std::optional<Reply> standing;
  };

  // Port 0 lets the system pick a free port, read back before the accept thread starts.
  Listener() : acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    port = acceptor.local_endpoint().port();
    accept_thread = std::thread([this] { accept_loop(); });
  }

  // Order matters: `closing` wakes delayed and stalled replies, shutdown unblocks connection reads
  // and writes, the gate notifications wake gated replies, and the dummy connect unblocks accept.
  ~Listener() {
    std::vector<std::shared_ptr<Gate>> held;
    {
      std::lock_guard lock(mutex);
      closing = true;
      held = gates;
      stop_changed.notify_all();
      for (int fd : open_sockets) ::shutdown(fd, SHUT_RDWR);
    }
    // A waiter holds its gate's lock while it reads `closing`, so none misses this.
    for (auto& gate : held) {
      std::lock_guard gate_lock(gate->mutex_);
      gate->changed_.notify_all();
    }
    // Wakes the blocking accept.
    try {
      boost::asio::ip::tcp::socket wake(io);
      wake.connect({boost::asio::ip::make_address("127.0.0.1"), port});
    } catch (...) {
    }
    // The accept thread is joined before the thread list is taken, so no connection thread can be
    // added after the swap.
    accept_thread.join();
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mutex);
      threads.swap(connection_threads);
    }
    for (auto& thread : threads) thread.join();
  }

  // Called with `mutex` held; the destructor needs every gate to wake its waiters.
  void remember_gate(const Reply& reply) {
    if (reply.gate) gates.push_back(reply.gate);
  }

  void accept_loop() {
    for (;;) {
      boost::system::error_code ec;
      boost::asio::ip::tcp::socket socket(io);
      acceptor.accept(socket, ec);
      std::lock_guard lock(mutex);
      // The destructor's wake-up connection lands here and is dropped without a thread.
      if (closing) return;
      if (ec) continue;
      // The raw descriptor lets the destructor shut the socket down from another thread.
      open_sockets.push_back(socket.native_handle());
      connection_threads.emplace_back(
          [this, s = std::make_shared<boost::asio::ip::tcp::socket>(std::move(socket))] { serve(*s); });
    }
  }

  void serve(boost::asio::ip::tcp::socket& socket) {
    namespace http = boost::beast::http;
    boost::beast::flat_buffer buffer;
    http::request<http::string_body> incoming;
    boost::system::error_code ec;
    http::read(socket, buffer, incoming, ec);
    if (!ec) {
      Request request;
      request.method = std::string(incoming.method_string());
      request.target = std::string(incoming.target());
      // Splits at the first '?': "/a?b=1?c" gives path "/a" and query "b=1?c"; without '?' the
      // query stays empty.
      const auto mark = request.target.find('?');
      request.path = request.target.substr(0, mark);
      if (mark != std::string::npos) request.query = request.target.substr(mark + 1);
      for (const auto& field : incoming) {
        request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      }
      request.body = incoming.body();
      const Reply reply = record_and_choose(request);
      if (wait_before_reply(reply)) {
        // Version 11 is HTTP/1.1; `Connection: close` matches serving one request per connection.
        http::response<http::string_body> outgoing{static_cast<http::status>(reply.status), 11};
        outgoing.set(http::field::content_type, reply.content_type);
        outgoing.set(http::field::connection, "close");
        // insert rather than set keeps repeated header names.
        for (const auto& [name, value] : reply.headers) outgoing.insert(name, value);
        outgoing.body() = reply.body;
        outgoing.prepare_payload();
        if (reply.stall_after) {
          http::response_serializer<http::string_body> head(outgoing);
          http::write_header(socket, head, ec);
          // For a 10-byte body and stall_after 4, four body bytes are sent; a stalled reply is
          // never counted in `replies_sent`.
          const std::size_t sent = std::min(*reply.stall_after, reply.body.size());
          if (!ec) boost::asio::write(socket, boost::asio::buffer(reply.body.data(), sent), ec);
          std::unique_lock lock(mutex);
          stop_changed.wait(lock, [&] { return closing; });
        } else {
          http::write(socket, outgoing, ec);
          std::lock_guard lock(mutex);
          if (!ec) ++replies_sent;
        }
      }
    }
    socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
    std::lock_guard lock(mutex);
    // Removed under the lock before closing, so the destructor never shuts down a descriptor that
    // was already closed.
    std::erase(open_sockets, socket.native_handle());
    socket.close(ec);
  }

  Reply record_and_choose(const Request& request) {
    std::lock_guard lock(mutex);
    // Recorded before a reply is chosen, so a request counts even when its reply is delayed or
    // held.
    requests.push_back(request);
    request_arrived.notify_all();
    auto route = routes.find({request.method, request.path});
    if (route == routes.end()) return Reply{404, R"({"message":"no scripted reply"})"};
    if (!route->second.queued.empty()) {
      Reply reply = std::move(route->second.queued.front());
      route->second.queued.pop_front();
      return reply;
    }
    if (route->second.standing) return *route->second.standing;
    return Reply{404, R"({"message":"no scripted reply"})"};
  }

  // False when the server stops first.
  bool wait_before_reply(const Reply& reply) {
    if (reply.delay.count() > 0) {
      std::unique_lock lock(mutex);
      // A true predicate means the server stopped during the delay.
      if (stop_changed.wait_for(lock, reply.delay, [&] { return closing; })) return false;
    }
    if (reply.gate) {
      std::unique_lock lock(reply.gate->mutex_);
      // Locks are taken gate first, then `mutex`; the destructor releases `mutex` before locking
      // gates, so the order never inverts.
      reply.gate->changed_.wait(lock, [&] { return reply.gate->open_ || stopping(); });
      // False when woken by the server stopping with the gate still shut.
      return reply.gate->open_;
    }
    return true;
  }

  bool stopping() {
    std::lock_guard lock(mutex);
    return closing;
  }

  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor;
  std::uint16_t port = 0;
  std::thread accept_thread;

  mutable std::mutex mutex;
  std::condition_variable request_arrived;
  std::condition_variable stop_changed;
  bool closing = false;
  std::map<std::pair<std::string, std::string>, Route> routes;
  std::vector<Request> requests;
  std::size_t replies_sent = 0;
  std::vector<std::shared_ptr<Gate>> gates;
  std::vector<int> open_sockets;
  std::vector<std::thread> connection_threads;
};

HttpServer::HttpServer() : listener_(std::make_unique<Listener>()) {}
HttpServer::~HttpServer() = default;

std::uint16_t HttpServer::port() const { return listener_->port; }

void HttpServer::on(const std::string& method, const std::string& path, Reply reply) {
  std::lock_guard lock(listener_->mutex);
  listener_->remember_gate(reply);
  // Replaces any earlier standing reply; queued one-shot replies stay ahead of it.
  listener_->routes[{method, path}].standing = std::move(reply);
}

void HttpServer::once(const std::string& method, const std::string& path, Reply reply) {
  std::lock_guard lock(listener_->mutex);
  listener_->remember_gate(reply);
  listener_->routes[{method, path}].queued.push_back(std::move(reply));
}

std::vector<HttpServer::Request> HttpServer::requests() const {
  std::lock_guard lock(listener_->mutex);
  return listener_->requests;
}

std::size_t HttpServer::replies_sent() const {
  std::lock_guard lock(listener_->mutex);
  return listener_->replies_sent;
}

bool HttpServer::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(listener_->mutex);
  return listener_->request_arrived.wait_for(lock, timeout, [&] { return listener_->requests.size() >= count; });
}

}  // namespace kit
