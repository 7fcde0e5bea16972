#pragma once

// A WebSocket client for tests of the JSON-RPC server: connects to 127.0.0.1 at a port, sends text
// messages and pings, and reads what the server sends with a time limit. A read keeps running
// between calls, so a time-out never disturbs the stream. One thread at a time uses a client.
// The Boost.Beast side lives in ws_client.cpp (library corvane_test_kit_net).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace kit {

class WsTestClient {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds DEFAULT_WAIT{5};

  // Connects and performs the handshake, with an Origin header when one is given.
  static std::expected<std::unique_ptr<WsTestClient>, std::string> connect(
      std::uint16_t port, std::optional<std::string> origin = std::nullopt);

  ~WsTestClient();
  WsTestClient(const WsTestClient&) = delete;
  WsTestClient& operator=(const WsTestClient&) = delete;

  // Sends one text (or binary) message; false when it could not be sent within `wait`.
  // A send that timed out stays pending; the next send first waits for it.
  bool send(std::string payload, bool text = true, std::chrono::milliseconds wait = DEFAULT_WAIT);

  bool ping(const std::string& payload, std::chrono::milliseconds wait = DEFAULT_WAIT);

  // The next message the server sent, waiting at most `wait`; nothing on time-out or after the
  // connection ended.
  std::optional<std::string> read(std::chrono::milliseconds wait = DEFAULT_WAIT);

  // The next pong payload, waiting at most `wait`.
  std::optional<std::string> read_pong(std::chrono::milliseconds wait = DEFAULT_WAIT);

  // Whether the server ended the connection, waiting at most `wait` for it.
  bool wait_closed(std::chrono::milliseconds wait = DEFAULT_WAIT);

  // Stops reading: the server's sends then fill the socket buffers and its writer stalls.
  void pause_reading();
  void resume_reading();

  std::size_t buffered_messages() const;

  // The HTTP status with which the server answers a WebSocket upgrade request carrying these
  // headers (0 when no answer came).
  static int upgrade_status(std::uint16_t port, std::optional<std::string> origin, bool upgrade = true);

 private:
  struct Connection;

  WsTestClient();

  std::unique_ptr<Connection> connection_;
};

}  // namespace kit
