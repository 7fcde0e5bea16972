#pragma once

// An in-process WebSocket JSON-RPC server on an ephemeral loopback port, for tests, with the
// runtime's two executors (I/O threads and a blocking pool) owned by the fixture. The Boost.Asio
// side lives in ws_server.cpp (library corvane_test_kit_server).

#include <cstdint>
#include <memory>

#include "server/state_fwd.h"

namespace kit {

// The server running on its own I/O threads and blocking pool until destroyed.
class LoopbackServer {
 public:
  // Throws std::runtime_error when the server cannot start.
  explicit LoopbackServer(server::SharedServerState state, int io_threads = 2, int pool_threads = 4);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  std::uint16_t port() const;

 private:
  struct Executors;

  std::unique_ptr<Executors> executors_;
};

}  // namespace kit
