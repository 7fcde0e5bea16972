// <utility> first: Boost.Asio's coroutine support uses std::exchange without including it.
#include <utility>

#include "server/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <deque>
#include <limits>
#include <memory>
#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "logging/logging.h"
#include "server/dispatch.h"
#include "server/state.h"
#include "telemetry/events.h"
#include "telemetry/telemetry.h"

namespace server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Strand = asio::strand<asio::any_io_executor>;
using error_code = boost::system::error_code;

// The socket under a connection's WebSocket stream. Every write through it is whole before the next
// one starts, in the order they were asked for, so a batch of event frames that the writer puts on
// the socket itself never interleaves with a frame the WebSocket layer writes (a reply, a pong, a
// close). Used on the connection's strand only.
class WholeWriteStream {
 public:
  using executor_type = beast::tcp_stream::executor_type;

  explicit WholeWriteStream(beast::tcp_stream stream) : next_(std::move(stream)) {
    error_code ignored;
    // For write_now: a synchronous write then takes what fits and never waits.
    next_.socket().non_blocking(true, ignored);
  }

  executor_type get_executor() noexcept { return next_.get_executor(); }
  beast::tcp_stream& next_layer() noexcept { return next_; }

  template <class MutableBuffers, class ReadHandler>
  auto async_read_some(const MutableBuffers& buffers, ReadHandler&& handler) {
    return next_.async_read_some(buffers, std::forward<ReadHandler>(handler));
  }

  // Writes all of `buffers` after the writes asked for before it.
  template <class ConstBuffers, class WriteHandler>
  auto async_write_some(const ConstBuffers& buffers, WriteHandler&& handler) {
    return asio::async_compose<WriteHandler, void(error_code, std::size_t)>(WholeWrite<ConstBuffers>{*this, buffers},
                                                                            handler, next_);
  }

  // Writes what the socket takes at once, in one system call; 0 while another write is under way.
  // The caller writes the rest with async_write_some before it yields the strand.
  std::size_t write_now(const std::vector<asio::const_buffer>& buffers, error_code& ec) {
    ec = {};
    if (writing_) return 0;
    const std::size_t written = next_.socket().write_some(buffers, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) ec = {};
    return written;
  }

 private:
  template <class ConstBuffers>
  struct WholeWrite {
    enum class Step { start, waiting, writing };
    WholeWriteStream& stream;
    ConstBuffers buffers;
    Step step = Step::start;

    template <class Self>
    void operator()(Self& self, error_code ec = {}, std::size_t written = 0) {
      switch (step) {
        case Step::start:
          if (stream.writing_) {
            step = Step::waiting;
            stream.waiting_.push_back([self = std::move(self)]() mutable { self(); });
            return;
          }
          [[fallthrough]];
        case Step::waiting:
          step = Step::writing;
          stream.writing_ = true;
          asio::async_write(stream.next_, buffers, std::move(self));
          return;
        case Step::writing:
          stream.hand_over();
          self.complete(ec, written);
          return;
      }
    }
  };

  // The finished write passes the socket on to the next one waiting.
  void hand_over() {
    if (waiting_.empty()) {
      writing_ = false;
      return;
    }
    auto next = std::move(waiting_.front());
    waiting_.pop_front();
    writing_ = false;
    next();
  }

  beast::tcp_stream next_;
  bool writing_ = false;
  std::deque<std::move_only_function<void()>> waiting_;
};

// The WebSocket layer's closing handshake ends on the socket itself.
template <class TeardownHandler>
void async_teardown(beast::role_type role, WholeWriteStream& stream, TeardownHandler&& handler) {
  beast::async_teardown(role, stream.next_layer(), std::forward<TeardownHandler>(handler));
}

using WebSocket = websocket::stream<WholeWriteStream>;

constexpr std::string_view LOG_TARGET = "corvane::server";
constexpr auto ACCEPT_ERROR_PAUSE = std::chrono::milliseconds(100);

std::string os_error_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// Runs `work` on the blocking pool and resumes the calling coroutine on its own executor with the
// result.
template <class Work>
asio::awaitable<std::string> on_blocking_pool(asio::any_io_executor pool, Work work) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::string)>(
      [pool](auto handler, Work work) {
        auto home = asio::get_associated_executor(handler);
        auto guard = asio::make_work_guard(home);
        asio::post(pool, [work = std::move(work), handler = std::move(handler), guard = std::move(guard)]() mutable {
          std::string result = work();
          auto home = guard.get_executor();
          asio::post(home, [handler = std::move(handler), result = std::move(result)]() mutable {
            std::move(handler)(std::move(result));
          });
          guard.reset();
        });
      },
      asio::use_awaitable, std::move(work));
}

// One client: the reply queue between its reader and writer, its event subscription and its lag
// accounting. Everything here is touched only on the connection's strand. The reader's task owns
// the connection and ends only after the writer has.
struct Connection {
  Connection(WebSocket socket, std::unique_ptr<EventSubscription> events)
      : ws(std::move(socket)),
        reader_wake(ws.get_executor(), asio::steady_timer::time_point::max()),
        subscription(std::move(events)) {}

  // The waiting writer goes on: a reply is queued or the reader has ended.
  void wake_writer() { subscription->wake_now(); }

  WebSocket ws;
  std::deque<std::string> replies;
  bool replies_closed = false;  // the reader has ended
  bool writer_done = false;
  // A timer that never expires, cancelled to wake the reader (room in the queue, or the writer ended).
  asio::steady_timer reader_wake;
  std::unique_ptr<EventSubscription> subscription;
  LagAccounting lag;
};

// Suspends the writer until its subscription has an event for it or wake_writer is called. The
// writer's continuation waits in the subscription and is posted straight to the connection's
// strand when woken: one hand-off from the publishing thread, with nothing in between.
asio::awaitable<void> wait_for_event_or_wake(Connection& c) {
  auto park = [&c, strand = c.ws.get_executor()](auto handler) {
    c.subscription->notify_when_ready(
        [handler = std::move(handler), strand]() mutable { asio::post(strand, std::move(handler)); });
  };
  // Named, not a temporary inside co_await: g++ 12 destroys such temporaries twice.
  auto woken = asio::async_initiate<const asio::use_awaitable_t<>&, void()>(std::move(park), asio::use_awaitable);
  co_await std::move(woken);
}

asio::awaitable<void> wait_for_wake(asio::steady_timer& timer) {
  boost::system::error_code ignored;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

asio::awaitable<bool> send_text(Connection& c, const std::string& text) {
  boost::system::error_code ec;
  c.ws.text(true);
  co_await c.ws.async_write(asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
  co_return !ec;
}

// Event texts waiting for one connection, as WebSocket frames for one gathered write: each text is
// a final text frame of its own (a client reads one message per event), unmasked as a server's.
class EventBatch {
 public:
  static constexpr std::size_t MAX_EVENTS = 256;
  static constexpr std::size_t MAX_BYTES = 4 * 1024 * 1024;

  bool empty() const { return texts_.empty(); }
  bool full() const { return texts_.size() >= MAX_EVENTS || bytes_ >= MAX_BYTES; }
  void add(EventTextPtr text) {
    bytes_ += text->size();
    texts_.push_back(std::move(text));
  }
  void clear() {
    texts_.clear();
    bytes_ = 0;
  }

  // Header and text of every frame in order; valid until the batch changes.
  std::vector<asio::const_buffer> frames() {
    headers_.resize(texts_.size());
    std::vector<asio::const_buffer> buffers;
    buffers.reserve(2 * texts_.size());
    for (std::size_t i = 0; i < texts_.size(); ++i) {
      const std::size_t length = header(texts_[i]->size(), headers_[i]);
      buffers.emplace_back(headers_[i].data(), length);
      buffers.emplace_back(texts_[i]->data(), texts_[i]->size());
    }
    return buffers;
  }

 private:
  // FIN and the text opcode, then the length in 7 bits, or 126 and 16 bits, or 127 and 64 bits.
  static std::size_t header(std::size_t length, std::array<std::uint8_t, 10>& out) {
    out[0] = 0x81;
    if (length < 126) {
      out[1] = static_cast<std::uint8_t>(length);
      return 2;
    }
    if (length <= 0xFFFF) {
      out[1] = 126;
      out[2] = static_cast<std::uint8_t>(length >> 8);
      out[3] = static_cast<std::uint8_t>(length);
      return 4;
    }
    out[1] = 127;
    for (std::size_t i = 0; i < 8; ++i) out[2 + i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(length) >> (56 - 8 * i));
    return 10;
  }

  std::vector<EventTextPtr> texts_;
  std::vector<std::array<std::uint8_t, 10>> headers_;
  std::size_t bytes_ = 0;
};

// Drops the first `count` bytes of a buffer sequence.
void drop_front(std::vector<asio::const_buffer>& buffers, std::size_t count) {
  auto it = buffers.begin();
  for (; it != buffers.end() && count >= it->size(); ++it) count -= it->size();
  buffers.erase(buffers.begin(), it);
  if (!buffers.empty()) buffers.front() += count;
}

// Puts the batch on the socket: what the socket takes at once in one system call on this thread,
// the rest (a client that reads slowly) asynchronously. False when the connection cannot take it.
asio::awaitable<bool> send_events(Connection& c, EventBatch& batch) {
  // Closing: the WebSocket layer has sent its close frame, or is about to.
  if (!c.ws.is_open()) co_return false;
  auto buffers = batch.frames();
  const std::size_t total = asio::buffer_size(buffers);
  WholeWriteStream& socket = c.ws.next_layer();
  error_code ec;
  const std::size_t written = socket.write_now(buffers, ec);
  if (ec) co_return false;
  if (written == total) co_return true;
  drop_front(buffers, written);
  auto rest = socket.async_write_some(buffers, asio::redirect_error(asio::use_awaitable, ec));
  co_await std::move(rest);
  co_return !ec;
}

// Sends queued replies first, then every waiting event in one gathered write per batch; ends on a
// send failure, when the queue is closed and empty, or when the broadcaster is gone.
asio::awaitable<void> write_loop(Connection& connection) {
  Connection* c = &connection;
  EventBatch batch;
  for (;;) {
    if (!c->replies.empty()) {
      std::string reply = std::move(c->replies.front());
      c->replies.pop_front();
      c->reader_wake.cancel();
      if (!co_await send_text(*c, reply)) break;
      continue;
    }
    if (c->replies_closed) break;
    bool closed = false;
    while (!batch.full()) {
      auto received = c->subscription->try_receive();
      if (auto* text = std::get_if<EventTextPtr>(&received)) {
        batch.add(std::move(*text));
        continue;
      }
      if (auto* missed = std::get_if<MissedEvents>(&received)) {
        warn_dropped_events(c->lag, missed->count, std::chrono::steady_clock::now());
        continue;
      }
      closed = std::holds_alternative<EventStreamClosed>(received);
      break;
    }
    if (!batch.empty()) {
      if (!co_await send_events(*c, batch)) break;
      batch.clear();
      continue;
    }
    if (closed) break;
    co_await wait_for_event_or_wake(*c);
  }
  c->writer_done = true;
  c->reader_wake.cancel();
}

bool is_quiet_end(const boost::system::error_code& ec) {
  return ec == websocket::error::closed || ec == asio::error::eof || ec == http::error::end_of_stream;
}

// Hands every text message to dispatch on the blocking pool and queues its reply, waiting while
// the queue is full; binary messages are ignored, pings answered by the WebSocket layer.
asio::awaitable<void> read_loop(std::shared_ptr<Connection> c, SharedServerState state,
                                asio::any_io_executor blocking) {
  for (;;) {
    beast::flat_buffer buffer;
    boost::system::error_code ec;
    co_await c->ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (!is_quiet_end(ec)) logging::warn(LOG_TARGET, "websocket read failed", {{"err", ec.message()}});
      break;
    }
    if (!c->ws.got_text()) continue;
    // Named, not temporaries inside co_await: g++ 12 destroys such temporaries twice.
    auto work = [state, text = beast::buffers_to_string(buffer.data())] { return dispatch(*state, text); };
    auto dispatched = on_blocking_pool(blocking, std::move(work));
    std::string reply = co_await std::move(dispatched);
    while (c->replies.size() >= REPLY_QUEUE_CAPACITY && !c->writer_done) co_await wait_for_wake(c->reader_wake);
    if (c->writer_done) break;
    c->replies.push_back(std::move(reply));
    c->wake_writer();
  }
  c->replies_closed = true;
  c->wake_writer();
  while (!c->writer_done) co_await wait_for_wake(c->reader_wake);
}

std::string peer_address(const tcp::socket& socket) {
  boost::system::error_code ec;
  auto endpoint = socket.remote_endpoint(ec);
  if (ec) return "unknown";
  std::ostringstream out;
  out << endpoint;
  return out.str();
}

void handshake_failed(const std::string& reason) {
  logging::error(LOG_TARGET, "websocket handshake failed", {{"err", reason}});
  telemetry::track("diagnostic_ws_handshake_failed", telemetry::events::diagnostic_ws_handshake_failed_props());
}

asio::awaitable<void> handle_connection(tcp::socket socket, SharedServerState state, asio::any_io_executor blocking) {
  const std::string peer = peer_address(socket);
  beast::tcp_stream stream(std::move(socket));
  stream.expires_never();

  beast::flat_buffer buffer;
  http::request<http::string_body> request;
  boost::system::error_code ec;
  co_await http::async_read(stream, buffer, request, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    handshake_failed(ec.message());
    co_return;
  }

  std::optional<std::string_view> origin;
  if (auto it = request.find(http::field::origin); it != request.end()) {
    origin = std::string_view(it->value().data(), it->value().size());
  }
  if (auto allowed = check_origin(origin); !allowed) {
    handshake_failed(allowed.error());
    http::response<http::string_body> refusal{http::status::forbidden, request.version()};
    refusal.set(http::field::content_type, "text/plain");
    refusal.keep_alive(false);
    refusal.body() = "Forbidden origin\n";
    refusal.prepare_payload();
    boost::system::error_code ignored;
    co_await http::async_write(stream, refusal, asio::redirect_error(asio::use_awaitable, ignored));
    co_return;
  }

  WebSocket ws(std::move(stream));
  ws.read_message_max(MAX_MESSAGE_BYTES);
  co_await ws.async_accept(request, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    handshake_failed(ec.message());
    co_return;
  }

  track_ws_client_connected(state->manager->shared_config_dir);
  auto connection = std::make_shared<Connection>(std::move(ws), state->broadcaster->subscribe());
  auto strand = connection->ws.get_executor();
  // The writer borrows the connection: this task keeps it until the writer has ended.
  asio::co_spawn(strand, write_loop(*connection), asio::detached);
  auto reading = read_loop(connection, state, blocking);
  co_await std::move(reading);
  logging::info(LOG_TARGET, "websocket connection closed", {{"peer_addr", peer}});
}

// A listening socket on 127.0.0.1, close-on-exec from the start.
std::expected<tcp::acceptor, std::string> bind_loopback(asio::any_io_executor io, std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected(os_error_text(errno));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    int err = errno;
    ::close(fd);
    return std::unexpected(os_error_text(err));
  }
  tcp::acceptor acceptor(io);
  boost::system::error_code ec;
  acceptor.assign(tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return std::unexpected(ec.message());
  }
  return acceptor;
}

asio::awaitable<void> accept_loop(tcp::acceptor acceptor, SharedServerState state, asio::any_io_executor io,
                                  asio::any_io_executor blocking) {
  asio::steady_timer pause(io);
  for (;;) {
    boost::system::error_code ec;
    co_await acceptor.async_wait(tcp::acceptor::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted) co_return;
    int fd = -1;
    if (!ec) {
      fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
        ec = boost::system::error_code(errno, boost::system::generic_category());
      }
    }
    if (ec) {
      // Without the pause a lasting failure (no descriptors left) would spin and flood the log.
      logging::error(LOG_TARGET, "websocket accept failed", {{"err", ec.message()}});
      pause.expires_after(ACCEPT_ERROR_PAUSE);
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    Strand strand = asio::make_strand(io);
    tcp::socket socket(strand);
    socket.assign(tcp::v4(), fd, ec);
    if (ec) {
      ::close(fd);
      logging::error(LOG_TARGET, "websocket accept failed", {{"err", ec.message()}});
      continue;
    }
    socket.set_option(tcp::no_delay(true), ec);
    logging::info(LOG_TARGET, "accepted websocket connection", {{"peer_addr", peer_address(socket)}});
    asio::co_spawn(strand, handle_connection(std::move(socket), state, blocking), asio::detached);
  }
}

}  // namespace

std::expected<std::uint16_t, std::string> run(SharedServerState state, std::uint16_t port, asio::any_io_executor io,
                                              asio::any_io_executor blocking) {
  auto acceptor = bind_loopback(io, port);
  if (!acceptor) return std::unexpected(std::move(acceptor).error());
  boost::system::error_code ec;
  auto local = acceptor->local_endpoint(ec);
  if (ec) return std::unexpected(ec.message());
  const std::uint16_t bound = local.port();
  logging::info(LOG_TARGET, "websocket server listening", {{"bind_port", bound}, {"bind_addr", "127.0.0.1"}});
  asio::co_spawn(io, accept_loop(std::move(*acceptor), std::move(state), io, std::move(blocking)), asio::detached);
  return bound;
}

}  // namespace server
