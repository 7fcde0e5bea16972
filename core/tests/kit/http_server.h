#pragma once

// A loopback HTTP/1.1 server for tests of HTTP clients: listens on 127.0.0.1 on a port the system
// chooses, records every request, and answers from a script per method and path: one-shot replies
// first, in the order given, then the standing reply, else 404. A reply may wait (a delay, or a
// gate the test opens) before it is sent, carry extra headers (a Location for a redirect, repeated
// names), or stall after its head and the first bytes of its body until the server stops; each
// connection has a thread of its own, so a held reply does not hold up others. One request per
// connection.

#include <sys/socket.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kit {

class HttpServer {
 public:
  struct Request {
    std::string method;
    std::string target;  // path and query as sent
    std::string path;
    std::optional<std::string> query;  // after "?", as sent
    std::vector<std::pair<std::string, std::string>> headers;  // in order, names as sent
    std::string body;

    // The first header of that name, compared without regard to ASCII case.
    std::optional<std::string> header(std::string_view name) const {
      for (const auto& [key, value] : headers) {
        if (key.size() == name.size() &&
            std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) { return lower(a) == lower(b); })) {
          return value;
        }
      }
      return std::nullopt;
    }
    // Every header name, lower-cased, in order.
    std::vector<std::string> header_names() const {
      std::vector<std::string> out;
      for (const auto& [key, value] : headers) {
        std::string name;
        for (char c : key) name += lower(c);
        out.push_back(name);
      }
      return out;
    }
  };

  // Opened once by the test; every reply holding it waits until then (or until the server stops).
  class Gate {
   public:
    void open() {
      std::lock_guard lock(mutex_);
      open_ = true;
      changed_.notify_all();
    }

   private:
    friend class HttpServer;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
  };

  struct Reply {
    unsigned status = 200;
    std::string body;
    std::string content_type = "application/json";
    std::chrono::milliseconds delay{0};
    std::shared_ptr<Gate> gate{};
    std::vector<std::pair<std::string, std::string>> headers{};  // added after the content type
    std::optional<std::size_t> stall_after{};  // body bytes sent before the reply stalls
  };

  HttpServer() : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    port_ = acceptor_.local_endpoint().port();
    accept_thread_ = std::thread([this] { accept_loop(); });
  }

  ~HttpServer() {
    std::vector<std::shared_ptr<Gate>> gates;
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      gates = gates_;
      stop_changed_.notify_all();
      for (int fd : open_sockets_) ::shutdown(fd, SHUT_RDWR);
    }
    // A waiter holds its gate's lock while it reads `stopping_`, so none misses this.
    for (auto& gate : gates) {
      std::lock_guard gate_lock(gate->mutex_);
      gate->changed_.notify_all();
    }
    // Wakes the blocking accept.
    try {
      boost::asio::ip::tcp::socket wake(io_);
      wake.connect({boost::asio::ip::make_address("127.0.0.1"), port_});
    } catch (...) {
    }
    accept_thread_.join();
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mutex_);
      threads.swap(connection_threads_);
    }
    for (auto& thread : threads) thread.join();
  }

  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // The standing reply for this method and path.
  void on(const std::string& method, const std::string& path, Reply reply) {
    std::lock_guard lock(mutex_);
    remember_gate(reply);
    routes_[{method, path}].standing = std::move(reply);
  }
  // A reply used once, after the one-shot replies given before it.
  void once(const std::string& method, const std::string& path, Reply reply) {
    std::lock_guard lock(mutex_);
    remember_gate(reply);
    routes_[{method, path}].queued.push_back(std::move(reply));
  }

  std::vector<Request> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

  // Replies written out completely.
  std::size_t replies_sent() const {
    std::lock_guard lock(mutex_);
    return replies_sent_;
  }

  // Waits until at least `count` requests have arrived; false after `timeout`.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return request_arrived_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
  }

 private:
  struct Route {
    std::deque<Reply> queued;
    std::optional<Reply> standing;
  };

  static char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

  void remember_gate(const Reply& reply) {
    if (reply.gate) gates_.push_back(reply.gate);
  }

  void accept_loop() {
    for (;;) {
      boost::system::error_code ec;
      boost::asio::ip::tcp::socket socket(io_);
      acceptor_.accept(socket, ec);
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      if (ec) continue;
      open_sockets_.push_back(socket.native_handle());
      connection_threads_.emplace_back(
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
      const auto mark = request.target.find('?');
      request.path = request.target.substr(0, mark);
      if (mark != std::string::npos) request.query = request.target.substr(mark + 1);
      for (const auto& field : incoming) {
        request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      }
      request.body = incoming.body();
      const Reply reply = record_and_choose(request);
      if (wait_before_reply(reply)) {
        http::response<http::string_body> outgoing{static_cast<http::status>(reply.status), 11};
        outgoing.set(http::field::content_type, reply.content_type);
        outgoing.set(http::field::connection, "close");
        for (const auto& [name, value] : reply.headers) outgoing.insert(name, value);
        outgoing.body() = reply.body;
        outgoing.prepare_payload();
        if (reply.stall_after) {
          http::response_serializer<http::string_body> head(outgoing);
          http::write_header(socket, head, ec);
          const std::size_t sent = std::min(*reply.stall_after, reply.body.size());
          if (!ec) boost::asio::write(socket, boost::asio::buffer(reply.body.data(), sent), ec);
          std::unique_lock lock(mutex_);
          stop_changed_.wait(lock, [&] { return stopping_; });
        } else {
          http::write(socket, outgoing, ec);
          std::lock_guard lock(mutex_);
          if (!ec) ++replies_sent_;
        }
      }
    }
    socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
    std::lock_guard lock(mutex_);
    std::erase(open_sockets_, socket.native_handle());
    socket.close(ec);
  }

  Reply record_and_choose(const Request& request) {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
    request_arrived_.notify_all();
    auto route = routes_.find({request.method, request.path});
    if (route == routes_.end()) return Reply{404, R"({"message":"no scripted reply"})"};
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
      std::unique_lock lock(mutex_);
      if (stop_changed_.wait_for(lock, reply.delay, [&] { return stopping_; })) return false;
    }
    if (reply.gate) {
      std::unique_lock lock(reply.gate->mutex_);
      reply.gate->changed_.wait(lock, [&] { return reply.gate->open_ || stopping(); });
      return reply.gate->open_;
    }
    return true;
  }

  bool stopping() {
    std::lock_guard lock(mutex_);
    return stopping_;
  }

  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::thread accept_thread_;

  mutable std::mutex mutex_;
  std::condition_variable request_arrived_;
  std::condition_variable stop_changed_;
  bool stopping_ = false;
  std::map<std::pair<std::string, std::string>, Route> routes_;
  std::vector<Request> requests_;
  std::size_t replies_sent_ = 0;
  std::vector<std::shared_ptr<Gate>> gates_;
  std::vector<int> open_sockets_;
  std::vector<std::thread> connection_threads_;
};

}  // namespace kit
