// <utility> first: Boost.Asio's coroutine support uses std::exchange without including it.
#include <utility>

#include "kit/ws_server.h"

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "server/server.h"

namespace kit {

struct LoopbackServer::Executors {
  // The work guard keeps io.run() from returning while nothing is pending, so the I/O threads stay
  // up until the destructor stops the context. The server starts on port 0, and the bound port is
  // stored before any thread runs.
  Executors(server::SharedServerState state, int io_threads, int pool_threads)
      : pool(pool_threads), work(io.get_executor()) {
    auto bound = server::run(std::move(state), 0, io.get_executor(), pool.get_executor());
    if (!bound) throw std::runtime_error("server::run failed: " + bound.error());
    port = *bound;
    for (int i = 0; i < io_threads; ++i) threads.emplace_back([this] { io.run(); });
  }
  ~Executors() {
    // Stops the context first so that run() returns in every I/O thread, then joins those threads
    // and then the pool; the members are destroyed afterwards.
    io.stop();
    for (auto& thread : threads) thread.join();
    pool.join();
  }

  boost::asio::io_context io;
  boost::asio::thread_pool pool;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work;
  std::vector<std::thread> threads;
  std::uint16_t port = 0;
};

LoopbackServer::LoopbackServer(server::SharedServerState state, int io_threads, int pool_threads)
    : executors_(std::make_unique<Executors>(std::move(state), io_threads, pool_threads)) {}

LoopbackServer::~LoopbackServer() = default;

std::uint16_t LoopbackServer::port() const { return executors_->port; }

}  // namespace kit
