// <utility> first: Boost.Asio's coroutine support uses std::exchange without including it.
#include <utility>

#include "kit/ws_client.h"

#include <deque>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace kit {

// The socket, its I/O context and what the background read collected.
struct WsTestClient::Connection {
  // io must stay declared before ws: members are initialised in declaration order, and the stream
  // is built on the context.
  Connection() : ws(io) {}

  // Keeps a single async_read outstanding: each completion stores the message and starts the next,
  // so messages pile up in inbox between calls. It stops after the first error, kept in
  // read_error, and while paused. Handlers run only inside run_until, on the caller's thread.
  void start_read() {
    if (paused || read_error) return;
    reading = true;
    ws.async_read(buffer, [this](boost::system::error_code ec, std::size_t) {
      reading = false;
      if (ec) {
        read_error = ec;
        return;
      }
      inbox.push_back(boost::beast::buffers_to_string(buffer.data()));
      // Empties the buffer so that the next message is read into an empty one.
      buffer.consume(buffer.size());
      start_read();
    });
  }

  template <class Done>
  bool run_until(Done done, std::chrono::milliseconds wait) {
    const auto deadline = Clock::now() + wait;
    while (!done()) {
      const auto now = Clock::now();
      if (now >= deadline) return false;
      if (io.stopped()) io.restart();
      io.run_one_for(deadline - now);
    }
    return true;
  }

  boost::asio::io_context io;
  boost::beast::websocket::stream<boost::beast::tcp_stream> ws;
  boost::beast::flat_buffer buffer;
  std::deque<std::string> inbox;
  std::deque<std::string> pongs;
  std::optional<boost::system::error_code> read_error;
  bool reading = false;
  bool write_pending = false;
  std::optional<boost::system::error_code> write_error;
  bool paused = false;
};

WsTestClient::WsTestClient() : connection_(std::make_unique<Connection>()) {}
WsTestClient::~WsTestClient() = default;

std::expected<std::unique_ptr<WsTestClient>, std::string> WsTestClient::connect(std::uint16_t port,
                                                                              std::optional<std::string> origin) {
  auto client = std::unique_ptr<WsTestClient>(new WsTestClient());
  Connection& c = *client->connection_;
  boost::system::error_code ec;
  auto& socket = boost::beast::get_lowest_layer(c.ws);
  socket.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
  if (ec) return std::unexpected("connect: " + ec.message());
  if (origin) {
    c.ws.set_option(boost::beast::websocket::stream_base::decorator(
        [origin = *origin](boost::beast::websocket::request_type& request) {
          request.set(boost::beast::http::field::origin, origin);
        }));
  }
  c.ws.handshake("127.0.0.1:" + std::to_string(port), "/", ec);
  if (ec) return std::unexpected("handshake: " + ec.message());
  // Pongs go to their own queue, so read() returns only data messages; the callback fires while
  // the background read is handling frames.
  c.ws.control_callback([&c](boost::beast::websocket::frame_type kind, boost::beast::string_view payload) {
    if (kind == boost::beast::websocket::frame_type::pong) c.pongs.emplace_back(payload);
  });
  // 0 removes the size limit on incoming messages.
  c.ws.read_message_max(0);
  c.start_read();
  return client;
}

bool WsTestClient::send(std::string payload, bool text, std::chrono::milliseconds wait) {
  Connection& c = *connection_;
  // Waits out a send that timed out earlier, since the stream allows only one write at a time.
  if (!c.run_until([&] { return !c.write_pending; }, wait)) return false;
  c.ws.text(text);
  // The completion handler holds the payload through the shared_ptr, so the payload outlives this
  // call when the send times out and completes later.
  auto message = std::make_shared<std::string>(std::move(payload));
  c.write_pending = true;
  c.write_error.reset();
  c.ws.async_write(boost::asio::buffer(*message), [&c, message](boost::system::error_code ec, std::size_t) {
    c.write_pending = false;
    c.write_error = ec;
  });
  // If the wait times out, && short-circuits, so the still-empty write_error is never read.
  return c.run_until([&] { return !c.write_pending; }, wait) && !*c.write_error;
}

bool WsTestClient::ping(const std::string& payload, std::chrono::milliseconds wait) {
  Connection& c = *connection_;
  std::optional<boost::system::error_code> done;
  c.ws.async_ping(boost::beast::websocket::ping_data(payload.c_str()), [&](boost::system::error_code ec) { done = ec; });
  return c.run_until([&] { return done.has_value(); }, wait) && !*done;
}

std::optional<std::string> WsTestClient::read(std::chrono::milliseconds wait) {
  Connection& c = *connection_;
  // The result is ignored on purpose: the contents of inbox decide, so messages that arrived
  // before the connection ended are still returned after read_error is set.
  c.run_until([&] { return !c.inbox.empty() || c.read_error; }, wait);
  if (c.inbox.empty()) return std::nullopt;
  std::string message = std::move(c.inbox.front());
  c.inbox.pop_front();
  return message;
}

std::optional<std::string> WsTestClient::read_pong(std::chrono::milliseconds wait) {
  Connection& c = *connection_;
  c.run_until([&] { return !c.pongs.empty() || c.read_error; }, wait);
  if (c.pongs.empty()) return std::nullopt;
  std::string pong = std::move(c.pongs.front());
  c.pongs.pop_front();
  return pong;
}

bool WsTestClient::wait_closed(std::chrono::milliseconds wait) {
  Connection& c = *connection_;
  // True only once the background read has failed, which is how a close or reset shows; a paused
  // client with no read running never sees it.
  c.run_until([&] { return c.read_error.has_value(); }, wait);
  return c.read_error.has_value();
}

void WsTestClient::pause_reading() { connection_->paused = true; }

void WsTestClient::resume_reading() {
  connection_->paused = false;
  // Starts a read only if none is outstanding. A read started before the pause keeps running, but
  // while paused its handler does not start another.
  if (!connection_->reading) connection_->start_read();
}

std::size_t WsTestClient::buffered_messages() const { return connection_->inbox.size(); }

int WsTestClient::upgrade_status(std::uint16_t port, std::optional<std::string> origin, bool upgrade) {
  namespace http = boost::beast::http;
  boost::asio::io_context io;
  boost::beast::tcp_stream stream(io);
  boost::system::error_code ec;
  stream.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
  if (ec) return 0;
  // An HTTP/1.1 request. The Sec-WebSocket-Key is a fixed value; only the status is returned, so
  // the accept key in the answer is never checked.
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
  // 0 stands for any connect, write or read failure, so a server that drops the connection without
  // answering yields 0.
  return ec ? 0 : response.result_int();
}

}  // namespace kit
