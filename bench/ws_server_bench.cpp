// The WebSocket server against baselines measured in the same run:
//  - a request's round trip through the server, against a bare Beast echo server on the same
//    loopback (counter "vs_bare_echo": server time / echo time);
//  - emit_event to 8 subscribers, against a plain locked push of the payload (counter
//    "vs_locked_push").

#include <utility>

#include <chrono>
#include <deque>
#include <mutex>
#include <thread>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "kit/server_state.h"
#include "kit/ws_client.h"
#include "kit/ws_server.h"
#include "server/method_table.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using Clock = std::chrono::steady_clock;

// Replies with the request's params as they are.
server::MethodResult echo(const server::ServerState&, const nlohmann::json& params) { return params; }
constexpr server::MethodEntry BENCH_METHODS[] = {{"echo", echo}};

// A WebSocket server that sends every message back, with nothing else in the way.
class BareEchoServer {
 public:
  // Port 0 lets the system pick a free loopback port, read back on the next line.
  BareEchoServer() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    port_ = acceptor_.local_endpoint().port();
    // The accept coroutine is queued before the thread starts running io_.
    asio::co_spawn(io_, accept(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  // Stopping the context ends every pending accept and session before the join.
  ~BareEchoServer() {
    io_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  asio::awaitable<void> accept() {
    for (;;) {
      // Each accepted socket gets its own session coroutine while this loop goes on accepting.
      auto socket = co_await acceptor_.async_accept(asio::use_awaitable);
      asio::co_spawn(io_, session(std::move(socket)), asio::detached);
    }
  }
  static asio::awaitable<void> session(asio::ip::tcp::socket socket) {
    beast::websocket::stream<beast::tcp_stream> ws(std::move(socket));
    co_await ws.async_accept(asio::use_awaitable);
    beast::flat_buffer buffer;
    for (;;) {
      co_await ws.async_read(buffer, asio::use_awaitable);
      // Replies with the same frame type, text or binary, as the message received.
      ws.text(ws.got_text());
      co_await ws.async_write(buffer.data(), asio::use_awaitable);
      // Empties the buffer so the next read does not append to the echoed message.
      buffer.consume(buffer.size());
    }
  }

  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// Times one send and the one read that follows, so one reply is waited for per call.
double round_trip_seconds(kit::WsTestClient& client, const std::string& request) {
  const auto start = Clock::now();
  client.send(request);
  auto reply = client.read();
  benchmark::DoNotOptimize(reply);
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_RoundTrip(benchmark::State& state) {
  // Registers "echo" for the benchmark's scope so the server can dispatch the request.
  server::ScopedTestMethods methods{BENCH_METHODS};
  kit::ServerStateParts parts;
  kit::LoopbackServer server(parts.make_state());
  BareEchoServer bare;
  // The connect results are dereferenced without a check.
  auto client = std::move(*kit::WsTestClient::connect(server.port()));
  auto bare_client = std::move(*kit::WsTestClient::connect(bare.port()));
  const std::string request = R"({"jsonrpc":"2.0","id":1,"method":"echo","params":{"port":"P","brightness":50}})";
  double server_total = 0;
  double bare_total = 0;
  for (auto _ : state) {
    server_total += round_trip_seconds(*client, request);
    // The bare echo round trip runs outside the measured time; its own clock still sums it for the
    // ratio.
    state.PauseTiming();
    bare_total += round_trip_seconds(*bare_client, request);
    state.ResumeTiming();
  }
  // Server time over bare time: 40 µs against 20 µs gives 2.0; if nothing was summed it reports 0.
  state.counters["vs_bare_echo"] = bare_total > 0 ? server_total / bare_total : 0;
}
BENCHMARK(BM_RoundTrip)->UseRealTime()->MinTime(1.0);

void BM_EmitToEightSubscribers(benchmark::State& state) {
  auto broadcaster = server::WsEventBroadcaster::create();
  std::vector<std::unique_ptr<server::EventSubscription>> subscribers;
  for (int i = 0; i < 8; ++i) subscribers.push_back(broadcaster->subscribe());
  const nlohmann::json payload = {{"port", "ttyACM0"}, {"outputId", "strip"}, {"leds", std::vector<int>(64, 255)}};

  std::mutex mutex;
  std::deque<nlohmann::json> queue;
  double emit_total = 0;
  double push_total = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    benchmark::DoNotOptimize(broadcaster->emit_event("device-led-update", payload));
    emit_total += std::chrono::duration<double>(Clock::now() - start).count();

    state.PauseTiming();
    start = Clock::now();
    {
      std::lock_guard lock(mutex);
      queue.push_back(payload);
      // Bounded at the broadcaster's DEFAULT_CAPACITY so the baseline queue stays as large as that
      // capacity.
      if (queue.size() > server::WsEventBroadcaster::DEFAULT_CAPACITY) queue.pop_front();
    }
    push_total += std::chrono::duration<double>(Clock::now() - start).count();
    state.ResumeTiming();
  }
  // Emit time over push time; 0 when no push time was summed.
  state.counters["vs_locked_push"] = push_total > 0 ? emit_total / push_total : 0;
}
BENCHMARK(BM_EmitToEightSubscribers);

}  // namespace
