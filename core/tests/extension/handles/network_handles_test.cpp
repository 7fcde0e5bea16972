/*
 * Checks NetworkHandles TCP connections against kit loopback listeners. A connect resolves the
 * host, through the system or a resolver passed to the constructor, and tries each address in
 * turn; a success gets the next handle number, and every later call names that handle. The tests
 * cover bracketed IPv6 hosts, the write and read variants, the error texts for closed handles,
 * refused and unresolved connects, how a per-call timeout overrides the connection's, short reads
 * at end of stream, and timeouts too large for the clock.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <thread>

#include "extension/handles/network_handles.h"
#include "kit/tcp_peer.h"
#include "kit/watchdog.h"

namespace plugin::extension {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using Listener = kit::LoopbackListener;

// Builds an IPv4 address with the port in network byte order; the length is set to sockaddr_in so
// the storage is read as IPv4.
SocketAddress v4(const char* ip, std::uint16_t port) {
  SocketAddress a;
  auto* in = reinterpret_cast<sockaddr_in*>(&a.storage);
  in->sin_family = AF_INET;
  in->sin_port = htons(port);
  ::inet_pton(AF_INET, ip, &in->sin_addr);
  a.length = sizeof *in;
  return a;
}

std::string text(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }
// Views a string's bytes without copying, for the write calls.
std::span<const std::uint8_t> bytes(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

TEST(NetworkHandles, BracketedIpv6ReadsWritesAndHandles) {
  Listener listener(AF_INET6);
  NetworkHandles handles;
  // The options are host, port, three optional timeouts and a flag; "[::1]" in brackets is
  // accepted as an IPv6 literal.
  auto handle = handles.tcp_connect({"[::1]", listener.port(), std::nullopt, std::nullopt, std::nullopt, true});
  ASSERT_TRUE(handle.has_value()) << handle.error();
  EXPECT_EQ(*handle, 1u);
  const int peer = listener.accept();

  // Each write returns the bytes it sent, and an empty write_all returns 0 even with a timeout
  // given.
  EXPECT_EQ(handles.tcp_write_all(*handle, bytes("hello"), std::nullopt), 5u);
  EXPECT_EQ(handles.tcp_write_all(*handle, {}, 100), 0u);
  EXPECT_EQ(handles.tcp_write(*handle, bytes("!"), std::nullopt), 1u);
  char got[6] = {};
  // MSG_WAITALL waits for all 6 bytes, so both writes have reached the peer in order.
  ASSERT_EQ(::recv(peer, got, 6, MSG_WAITALL), 6);
  EXPECT_EQ(std::string(got, 6), "hello!");

  ASSERT_EQ(::send(peer, "abcdef", 6, 0), 6);
  // read_exact takes exactly 4 bytes and leaves "ef", which tcp_read returns even though it asked
  // for up to 64.
  EXPECT_EQ(text(handles.tcp_read_exact(*handle, 4, 1000).value()), "abcd");
  EXPECT_EQ(text(handles.tcp_read(*handle, 64, 1000).value()), "ef");
  // A read_exact of zero bytes returns empty without a timeout.
  EXPECT_EQ(handles.tcp_read_exact(*handle, 0, std::nullopt).value().size(), 0u);

  ASSERT_TRUE(handles.close(*handle).has_value());
  // After close, close, read and write all give one and the same invalid-handle text.
  for (const auto& error : {handles.close(*handle).error(), handles.tcp_read(*handle, 1, {}).error(),
                            handles.tcp_write(*handle, bytes("x"), {}).error()}) {
    EXPECT_EQ(error, "Invalid connection handle 1");
  }
}

// A read of no bytes on a silent peer, with no time-out anywhere, is empty at once.
TEST(NetworkHandles, AReadOfNoBytesDoesNotWait) {
  Listener listener;
  NetworkHandles handles;
  auto handle = handles.tcp_connect({"127.0.0.1", listener.port(), std::nullopt, std::nullopt, std::nullopt, false});
  ASSERT_TRUE(handle.has_value()) << handle.error();
  // The peer is accepted but never writes.
  listener.accept();
  // The watchdog fails the test instead of hanging if the zero-byte read blocks.
  const auto read = kit::finishes_within(30s, "tcp_read of 0 bytes", [&] { return handles.tcp_read(*handle, 0, 0); });
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_TRUE(read->empty());
}

TEST(NetworkHandles, ConnectFailuresAndFallBack) {
  // Ports are taken from live listeners and then stopped, so connects to them are refused.
  Listener open;
  Listener closed, closed_too;
  const std::uint16_t refusing = closed.port();
  const std::uint16_t refusing_too = closed_too.port();
  closed.stop();
  closed_too.stop();

  // The first address refuses, the second answers.
  NetworkHandles fallback([&](const std::string&, std::uint16_t) -> std::expected<std::vector<SocketAddress>, std::string> {
    return std::vector<SocketAddress>{v4("127.0.0.1", refusing), v4("127.0.0.1", open.port())};
  });
  auto handle = fallback.tcp_connect({"two.example", 1, std::nullopt, std::nullopt, std::nullopt, false});
  ASSERT_TRUE(handle.has_value()) << handle.error();

  NetworkHandles refused([&](const std::string&, std::uint16_t) -> std::expected<std::vector<SocketAddress>, std::string> {
    return std::vector<SocketAddress>{v4("127.0.0.1", refusing_too), v4("127.0.0.1", refusing)};
  });
  // Both addresses refuse, and the error names the last one tried, the second in the list.
  EXPECT_EQ(refused.tcp_connect({"both.example", 7, std::nullopt, {}, {}, false}).error(),
            "TCP connect to 127.0.0.1:" + std::to_string(refusing) + " failed: Connection refused");
  // With the third option set to 0, the same failure names the requested host and port instead of
  // an address.
  EXPECT_EQ(refused.tcp_connect({"both.example", 7, 0, {}, {}, false}).error(),
            "TCP connect to both.example:7 failed: Connection refused");

  NetworkHandles empty([](const std::string&, std::uint16_t) -> std::expected<std::vector<SocketAddress>, std::string> {
    return std::vector<SocketAddress>{};
  });
  // An empty list is a resolve failure, and the host appears as written, brackets included.
  EXPECT_EQ(empty.tcp_connect({"[nothing]", 9, {}, {}, {}, false}).error(), "Failed to resolve '[nothing]:9': no addresses found");

  NetworkHandles system;
  // The system resolver fails on a host with spaces; only the prefix is checked, because the
  // reason comes from the system.
  const auto bad = system.tcp_connect({"no such host.invalid", 9, {}, {}, {}, false});
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().starts_with("Failed to resolve 'no such host.invalid:9': ")) << bad.error();
  // Nothing listens on the stopped port for IPv6 either, and the error keeps the brackets.
  EXPECT_EQ(system.tcp_connect({"[::1]", refusing, {}, {}, {}, false}).error(),
            "TCP connect to [::1]:" + std::to_string(refusing) + " failed: Connection refused");
  // Failed connects take no handle number.
  auto next = fallback.tcp_connect({"two.example", 1, std::nullopt, std::nullopt, std::nullopt, false});
  EXPECT_EQ(next, 2u);
}

TEST(NetworkHandles, TimeOutsAndShortReads) {
  Listener listener;
  NetworkHandles handles;
  // The 300 in the fourth field is the connection's read timeout, used below when a read gives
  // none.
  auto handle = handles.tcp_connect({"127.0.0.1", listener.port(), 1000, 300, std::nullopt, false});
  ASSERT_TRUE(handle.has_value()) << handle.error();
  const int peer = listener.accept();

  // The call's own time-out, then the connection's.
  auto start = Clock::now();
  // The call's own 100 ms timeout replaces the connection's 300 ms for this read.
  const auto quick = handles.tcp_read(*handle, 16, 100);
  ASSERT_FALSE(quick.has_value());
  EXPECT_TRUE(quick.error().starts_with("TCP read failed: ")) << quick.error();
  const auto first = Clock::now() - start;
  start = Clock::now();
  EXPECT_FALSE(handles.tcp_read(*handle, 16, std::nullopt).has_value());
  const auto second = Clock::now() - start;
  // Only lower bounds are checked, with 10 ms of slack below each timeout.
  EXPECT_GE(first, 90ms);
  EXPECT_GE(second, 290ms);

  // Four bytes, then the end: no partial result.
  ASSERT_EQ(::send(peer, "1234", 4, 0), 4);
  ::shutdown(peer, SHUT_WR);
  // read_exact fails when the stream ends after 4 of 10 bytes, and those 4 bytes are not left for
  // the next read, which sees only the end.
  const auto exact = handles.tcp_read_exact(*handle, 10, std::nullopt);
  ASSERT_FALSE(exact.has_value());
  EXPECT_TRUE(exact.error().starts_with("TCP read_exact failed: ")) << exact.error();
  EXPECT_EQ(handles.tcp_read(*handle, 10, std::nullopt).value().size(), 0u);  // end of stream
  // A huge count allocates only what arrives.
  EXPECT_FALSE(handles.tcp_read_exact(*handle, std::uint64_t{1} << 40, std::nullopt).has_value());
  EXPECT_EQ(handles.tcp_read(*handle, std::uint64_t{1} << 40, std::nullopt).value().size(), 0u);
}

// Time-outs too long for the clock mean no limit: the connect to a listening peer succeeds instead
// of timing out at once, and a read waits for the peer's bytes.
TEST(NetworkHandles, TimeOutsTooLongForTheClockMeanNoLimit) {
  Listener listener;
  NetworkHandles handles;
  // 1 << 40 ms is about 35 years; the larger values do not fit the clock when turned into a
  // deadline.
  const std::uint64_t timeouts[] = {std::uint64_t{1} << 40, std::uint64_t{1} << 62, std::uint64_t{1} << 63,
                                    std::numeric_limits<std::uint64_t>::max()};
  for (const std::uint64_t timeout : timeouts) {
    SCOPED_TRACE(timeout);
    const auto handle = kit::finishes_within(30s, "tcp_connect", [&] {
      return handles.tcp_connect({"127.0.0.1", listener.port(), timeout, timeout, timeout, false});
    });
    ASSERT_TRUE(handle.has_value()) << handle.error();
    const int peer = listener.accept();
    // The 20 ms delay makes read_exact wait for the bytes rather than find them already there.
    std::thread sender([peer] {
      std::this_thread::sleep_for(20ms);
      EXPECT_EQ(::send(peer, "late", 4, 0), 4);
    });
    const auto got = kit::finishes_within(30s, "tcp_read_exact", [&] { return handles.tcp_read_exact(*handle, 4, std::nullopt); });
    // The thread is joined before any ASSERT, because returning early would destroy a joinable
    // std::thread and end the program.
    sender.join();
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(text(*got), "late");
    ASSERT_TRUE(handles.close(*handle).has_value());
  }
}

}  // namespace
}  // namespace plugin::extension
