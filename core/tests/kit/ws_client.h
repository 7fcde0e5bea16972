#pragma once

// A WebSocket client for tests of the JSON-RPC server: connects to 127.0.0.1 at a port, sends text
// messages and pings, and reads what the server sends with a time limit. A read keeps running
// between calls, so a time-out never disturbs the stream. One thread at a time uses a client.

// <utility> first: Boost.Asio's coroutine support uses std::exchange without including it.
#include <utility>

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace kit {

class WsTestClient {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds DEFAULT_WAIT{5};

  // Connects and performs the handshake, with an Origin header when one is given.
  static std::expected<std::unique_ptr<WsTestClient>, std::string> connect(
      std::uint16_t port, std::optional<std::string> origin = std::nullopt) {
    auto client = std::unique_ptr<WsTestClient>(new WsTestClient());
    boost::system::error_code ec;
    auto& socket = boost::beast::get_lowest_layer(client->ws_);
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
    if (ec) return std::unexpected("connect: " + ec.message());
    if (origin) {
      client->ws_.set_option(boost::beast::websocket::stream_base::decorator(
          [origin = *origin](boost::beast::websocket::request_type& request) {
            request.set(boost::beast::http::field::origin, origin);
          }));
    }
    client->ws_.handshake("127.0.0.1:" + std::to_string(port), "/", ec);
    if (ec) return std::unexpected("handshake: " + ec.message());
    client->ws_.control_callback([client = client.get()](boost::beast::websocket::frame_type kind,
                                                         boost::beast::string_view payload) {
      if (kind == boost::beast::websocket::frame_type::pong) client->pongs_.emplace_back(payload);
    });
    client->ws_.read_message_max(0);
    client->start_read();
    return client;
  }

  // Sends one text (or binary) message; false when it could not be sent within `wait`.
  // A send that timed out stays pending; the next send first waits for it.
  bool send(std::string payload, bool text = true, std::chrono::milliseconds wait = DEFAULT_WAIT) {
    if (!run_until([&] { return !write_pending_; }, wait)) return false;
    ws_.text(text);
    auto message = std::make_shared<std::string>(std::move(payload));
    write_pending_ = true;
    write_error_.reset();
    ws_.async_write(boost::asio::buffer(*message), [this, message](boost::system::error_code ec, std::size_t) {
      write_pending_ = false;
      write_error_ = ec;
    });
    return run_until([&] { return !write_pending_; }, wait) && !*write_error_;
  }

  bool ping(const std::string& payload, std::chrono::milliseconds wait = DEFAULT_WAIT) {
    std::optional<boost::system::error_code> done;
    ws_.async_ping(boost::beast::websocket::ping_data(payload.c_str()),
                   [&](boost::system::error_code ec) { done = ec; });
    return run_until([&] { return done.has_value(); }, wait) && !*done;
  }

  // The next message the server sent, waiting at most `wait`; nothing on time-out or after the
  // connection ended.
  std::optional<std::string> read(std::chrono::milliseconds wait = DEFAULT_WAIT) {
    run_until([&] { return !inbox_.empty() || read_error_; }, wait);
    if (inbox_.empty()) return std::nullopt;
    std::string message = std::move(inbox_.front());
    inbox_.pop_front();
    return message;
  }

  // The next pong payload, waiting at most `wait`.
  std::optional<std::string> read_pong(std::chrono::milliseconds wait = DEFAULT_WAIT) {
    run_until([&] { return !pongs_.empty() || read_error_; }, wait);
    if (pongs_.empty()) return std::nullopt;
    std::string pong = std::move(pongs_.front());
    pongs_.pop_front();
    return pong;
  }

  // Whether the server ended the connection, waiting at most `wait` for it.
  bool wait_closed(std::chrono::milliseconds wait = DEFAULT_WAIT) {
    run_until([&] { return read_error_.has_value(); }, wait);
    return read_error_.has_value();
  }

  // Stops reading: the server's sends then fill the socket buffers and its writer stalls.
  void pause_reading() { paused_ = true; }
  void resume_reading() {
    paused_ = false;
    if (!reading_) start_read();
  }

  std::size_t buffered_messages() const { return inbox_.size(); }

  // The HTTP status with which the server answers a WebSocket upgrade request carrying these
  // headers (0 when no answer came).
  static int upgrade_status(std::uint16_t port, std::optional<std::string> origin, bool upgrade = true) {
    namespace http = boost::beast::http;
    boost::asio::io_context io;
    boost::beast::tcp_stream stream(io);
    boost::system::error_code ec;
    stream.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
    if (ec) return 0;
    http::request<http::empty_body> request{http::verb::get, "/", 11};
    request.set(http::field::host, "127.0.0.1");
    if (upgrade) {
      request.set(http::field::upgrade, "websocket");
      request.set(http::field::connection, "upgrade");
      request.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
      request.set(http::field::sec_websocket_version, "13");
    }
    if (origin) request.set(http::field::origin, *origin);
    http::write(stream, request, ec);
    if (ec) return 0;
    boost::beast::flat_buffer buffer;
    http::response<http::string_body> response;
    http::read(stream, buffer, response, ec);
    return ec ? 0 : response.result_int();
  }

 private:
  WsTestClient() : ws_(io_) {}

  void start_read() {
    if (paused_ || read_error_) return;
    reading_ = true;
    ws_.async_read(buffer_, [this](boost::system::error_code ec, std::size_t) {
      reading_ = false;
      if (ec) {
        read_error_ = ec;
        return;
      }
      inbox_.push_back(boost::beast::buffers_to_string(buffer_.data()));
      buffer_.consume(buffer_.size());
      start_read();
    });
  }

  template <class Done>
  bool run_until(Done done, std::chrono::milliseconds wait) {
    const auto deadline = Clock::now() + wait;
    while (!done()) {
      const auto now = Clock::now();
      if (now >= deadline) return false;
      if (io_.stopped()) io_.restart();
      io_.run_one_for(deadline - now);
    }
    return true;
  }

  boost::asio::io_context io_;
  boost::beast::websocket::stream<boost::beast::tcp_stream> ws_;
  boost::beast::flat_buffer buffer_;
  std::deque<std::string> inbox_;
  std::deque<std::string> pongs_;
  std::optional<boost::system::error_code> read_error_;
  bool reading_ = false;
  bool write_pending_ = false;
  std::optional<boost::system::error_code> write_error_;
  bool paused_ = false;
};

}  // namespace kit
