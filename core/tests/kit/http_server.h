#pragma once

// A loopback HTTP/1.1 server for tests of HTTP clients: listens on 127.0.0.1 on a port the system
// chooses, records every request, and answers from a script per method and path: one-shot replies
// first, in the order given, then the standing reply, else 404. A reply may wait (a delay, or a
// gate the test opens) before it is sent, carry extra headers (a Location for a redirect, repeated
// names), or stall after its head and the first bytes of its body until the server stops; each
// connection has a thread of its own, so a held reply does not hold up others. One request per
// connection. The Boost.Beast side lives in http_server.cpp (library corvane_test_kit_net).

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kit {

class HttpServer {
  struct Listener;

 public:
  struct Request {
    std::string method;
    std::string target;  // path and query as sent
    std::string path;
    std::optional<std::string> query;  // after "?", as sent
    std::vector<std::pair<std::string, std::string>> headers;  // in order, names as sent
    std::string body;

    // The first header of that name, compared without regard to ASCII case.
    std::optional<std::string> header(std::string_view name) const;
    // Every header name, lower-cased, in order.
    std::vector<std::string> header_names() const;
  };

  // Opened once by the test; every reply holding it waits until then (or until the server stops).
  class Gate {
   public:
    void open();

   private:
    friend struct HttpServer::Listener;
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

  HttpServer();
  ~HttpServer();

  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:<port>"
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port()); }

  // The standing reply for this method and path.
  void on(const std::string& method, const std::string& path, Reply reply);
  // A reply used once, after the one-shot replies given before it.
  void once(const std::string& method, const std::string& path, Reply reply);

  std::vector<Request> requests() const;

  // Replies written out completely.
  std::size_t replies_sent() const;

  // Waits until at least `count` requests have arrived; false after `timeout`.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  std::unique_ptr<Listener> listener_;
};

}  // namespace kit
