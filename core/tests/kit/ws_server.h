#pragma once

// An in-process WebSocket JSON-RPC server on an ephemeral loopback port, for tests, with the
// runtime's two executors (I/O threads and a blocking pool) owned by the fixture.

// <utility> first: Boost.Asio's coroutine support uses std::exchange without including it.
#include <utility>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "server/server.h"
#include "server/state.h"

namespace kit {

// The server running on its own I/O threads and blocking pool until destroyed.
class LoopbackServer {
 public:
  explicit LoopbackServer(server::SharedServerState state, int io_threads = 2, int pool_threads = 4)
      : pool_(pool_threads), work_(io_.get_executor()) {
    auto bound = server::run(std::move(state), 0, io_.get_executor(), pool_.get_executor());
    if (!bound) throw std::runtime_error("server::run failed: " + bound.error());
    port_ = *bound;
    for (int i = 0; i < io_threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~LoopbackServer() {
    io_.stop();
    for (auto& thread : threads_) thread.join();
    pool_.join();
  }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  std::uint16_t port() const { return port_; }

 private:
  boost::asio::io_context io_;
  boost::asio::thread_pool pool_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
  std::uint16_t port_ = 0;
};

}  // namespace kit
