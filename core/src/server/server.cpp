// <utility> first: Boost.Asio's coroutine support uses std::exchange without including it.
#include <utility>

#include "server/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <fstream>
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
using WebSocket = websocket::stream<beast::tcp_stream>;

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

// Sends queued replies first, then events; ends on a send failure, when the queue is closed and
// empty, or when the broadcaster is gone.
asio::awaitable<void> write_loop(Connection& connection) {
  Connection* c = &connection;
  for (;;) {
    if (!c->replies.empty()) {
      std::string reply = std::move(c->replies.front());
      c->replies.pop_front();
      c->reader_wake.cancel();
      if (!co_await send_text(*c, reply)) break;
      continue;
    }
    if (c->replies_closed) break;
    auto received = c->subscription->try_receive();
    if (auto* text = std::get_if<EventTextPtr>(&received)) {
      if (!co_await send_text(*c, **text)) break;
      continue;
    }
    if (auto* missed = std::get_if<MissedEvents>(&received)) {
      warn_dropped_events(c->lag, missed->count, std::chrono::steady_clock::now());
      continue;
    }
    if (std::holds_alternative<EventStreamClosed>(received)) break;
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

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  return out;
}

std::string trim(std::string_view text) {
  constexpr std::string_view spaces = " \t\r\n\f\v";
  auto begin = text.find_first_not_of(spaces);
  if (begin == std::string_view::npos) return {};
  auto end = text.find_last_not_of(spaces);
  return std::string(text.substr(begin, end - begin + 1));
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

void warn_dropped_events(LagAccounting& lag, std::uint64_t skipped, std::chrono::steady_clock::time_point now,
                         std::string_view message) {
  lag.dropped_event_count = skipped > std::numeric_limits<std::uint64_t>::max() - lag.dropped_event_count
                                ? std::numeric_limits<std::uint64_t>::max()
                                : lag.dropped_event_count + skipped;
  if (lag.last_warning) {
    auto elapsed = std::max(now - *lag.last_warning, std::chrono::steady_clock::duration::zero());
    if (std::chrono::duration_cast<std::chrono::seconds>(elapsed) < LAG_WARNING_INTERVAL) return;
  }
  logging::warn(LOG_TARGET, message, {{"dropped_event_count", lag.dropped_event_count}});
  lag.dropped_event_count = 0;
  lag.last_warning = now;
}

std::expected<void, std::string> check_origin(std::optional<std::string_view> origin) {
  if (!origin) return {};
  auto refuse = [&] { return std::unexpected(fmt::format("origin not allowed: {}", *origin)); };
  const std::string value = ascii_lower(*origin);
  const auto scheme_end = value.find("://");
  if (scheme_end == std::string::npos || scheme_end == 0) return refuse();
  const std::string_view scheme(value.data(), scheme_end);
  if (scheme != "http" && scheme != "https") return {};

  std::string_view authority(value);
  authority.remove_prefix(scheme_end + 3);
  authority = authority.substr(0, authority.find('/'));
  if (authority.find('@') != std::string_view::npos) return refuse();
  std::string_view host = authority;
  std::string_view port;
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return refuse();
    host = authority.substr(0, close + 1);
    port = authority.substr(close + 1);
  } else if (auto colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon);
  }
  if (!port.empty()) {
    if (!port.starts_with(':')) return refuse();
    port.remove_prefix(1);
    if (!std::all_of(port.begin(), port.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) return refuse();
  }
  if (host == "127.0.0.1" || host == "[::1]" || host == "localhost") return {};
  return refuse();
}

std::string configured_frontend_executable_name_from_app_config(const std::filesystem::path& shared_config_dir) {
  constexpr std::string_view unknown = "unknown";
  std::ifstream file(shared_config_dir / "app.json", std::ios::binary);
  if (!file) return std::string(unknown);
  std::stringstream content;
  content << file.rdbuf();
  auto parsed = nlohmann::json::parse(content.str(), nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded() || !parsed.is_object()) return std::string(unknown);
  auto it = parsed.find("frontendPath");
  if (it == parsed.end() || !it->is_string()) return std::string(unknown);
  const std::string path = trim(it->get_ref<const std::string&>());
  if (path.empty() || path.ends_with('/') || path.ends_with('\\')) return std::string(unknown);
  const std::string name = std::filesystem::path(path).filename().string();
  if (name.empty() || name == "." || name == "..") return std::string(unknown);
  return name;
}

void track_ws_client_connected(const std::filesystem::path& shared_config_dir) {
  if (!telemetry::is_enabled()) return;
  telemetry::track("ws_client_connected",
                   telemetry::events::ws_client_connected_props(
                       configured_frontend_executable_name_from_app_config(shared_config_dir)));
}

}  // namespace server
