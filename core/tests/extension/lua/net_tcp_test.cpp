/*
 * Checks the Lua TCP bindings, which are exposed both under ext.net.tcp and under the older
 * ext.tcp_* names, against a local kit::TcpPeer. That peer echoes, sends a fixed text and closes,
 * waits behind a gate, or stays silent. The fixture installs the extension with the network:tcp
 * permission, and each test then stores the peer's port in the Lua global P so its snippets can
 * connect. The tests drive everything through run, eval and error_of, and compare returned text or
 * error text exactly. They cover the name aliases, the order in which the options are checked,
 * handle numbering, byte transfer, time-outs, the no-delay option and clean-up.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "extension/lua/ext_support.h"
#include "kit/eventually.h"
#include "kit/tcp_peer.h"
#include "kit/watchdog.h"

namespace lua_extension::test {
namespace {

using namespace std::chrono_literals;
using kit::TcpPeer;

class LuaTcp : public ExtTest {
 protected:
  // Every test in the suite relies on this one permission being granted before its first snippet
  // runs.
  LuaTcp() { install_ok({"network:tcp"}); }

  // Sets the global P to the peer's port.
  void port(const TcpPeer& peer) { ASSERT_TRUE(run("P = " + std::to_string(peer.port())).has_value()); }
};

// rawequal compares function identity without metamethods, so each alias pair must be one function
// object. connect is the exception: the table form takes options, while the positional form takes
// host, port and time-out.
TEST_F(LuaTcp, OneFunctionUnderEachPairOfNamesAndAConnectOfItsOwn) {
  for (const char* pair : {"ext.net.tcp.write, ext.tcp_send", "ext.net.tcp.write_all, ext.tcp_write_all",
                           "ext.net.tcp.read, ext.tcp_recv", "ext.net.tcp.read_exact, ext.tcp_recv_exact",
                           "ext.net.tcp.close, ext.tcp_close"}) {
    // eval renders the Lua result as text, so a boolean comes back as "true".
    EXPECT_EQ(eval(std::string("rawequal(") + pair + ")"), "true") << pair;
  }
  EXPECT_EQ(eval("rawequal(ext.net.tcp.connect, ext.tcp_connect)"), "false");
  EXPECT_EQ(eval("type(ext.tcp_connect)"), "function");
}

// Each case stops at the first check it fails, so the cases pin the order. A missing host fails
// conversion before the blank-host check, and the host is judged before the port.
TEST_F(LuaTcp, OptionsTableChecksInTheirOrder) {
  TcpPeer peer(TcpPeer::echo());
  port(peer);
  struct Case {
    const char* options;
    const char* error;
  };
  // timeout_ms = -1 is reported under connect_timeout_ms, so timeout_ms feeds the connect
  // time-out. An explicit negative connect_timeout_ms still fails beside a valid timeout_ms. When
  // both read and write are -1, the read error is the one reported.
  const std::vector<Case> cases = {
      {"{port = P}", "error converting Lua nil to String (expected string or number)"},
      {"{host = ' \\t ', port = P}", "host is required"},
      {"{host = '', port = 70000}", "host is required"},  // the host comes first
      {"{host = '127.0.0.1'}", "error converting Lua nil to i64 (expected number or string coercible to number)"},
      {"{host = '127.0.0.1', port = 70000}", "port must be between 0 and 65535"},
      {"{host = '127.0.0.1', port = -1}", "port must be between 0 and 65535"},
      {"{host = '127.0.0.1', port = 0}", "port must be greater than 0"},
      {"{host = '127.0.0.1', port = P, timeout_ms = -1}", "connect_timeout_ms must be >= 0"},
      {"{host = '127.0.0.1', port = P, connect_timeout_ms = -5, timeout_ms = 10}", "connect_timeout_ms must be >= 0"},
      // A value of the wrong type fails even in the key that is not used.
      {"{host = '127.0.0.1', port = P, connect_timeout_ms = 100, timeout_ms = 'soon'}",
       "error converting Lua string to i64 (expected number or string coercible to number)"},
      {"{host = '127.0.0.1', port = P, read_timeout_ms = -1, write_timeout_ms = -1}", "read_timeout_ms must be >= 0"},
      {"{host = '127.0.0.1', port = P, write_timeout_ms = -1}", "write_timeout_ms must be >= 0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(std::string("ext.net.tcp.connect(") + c.options + ")"), c.error) << c.options;
  }
  // The table form gets a conversion error when given a string, while the positional form
  // range-checks the port while converting it to u16, so 70000 fails there with a different text
  // from the table form's own check.
  EXPECT_EQ(error_of("ext.net.tcp.connect('127.0.0.1')"), "bad argument #1: error converting Lua string to table");
  EXPECT_EQ(error_of("ext.tcp_connect('127.0.0.1', 70000)"),
            "bad argument #2: error converting Lua integer to u16 (out of range)");
  // None of them took a handle or a connection.
  EXPECT_EQ(eval("ext.net.tcp.connect({host = ' 127.0.0.1 ', port = P, timeout_ms = 2000})"), "1");
  // The accept happens on the peer's own thread, so the count is polled rather than read once.
  EXPECT_TRUE(test_support::eventually([&] { return peer.accepted() == 1; }));
}

// The table form refuses port 0 before connecting, but the positional form passes it on, so the
// error comes from the attempted connect. A third argument of 0 takes the same path.
TEST_F(LuaTcp, PortZeroIsAttemptedByThePositionalForm) {
  const std::string error = error_of("ext.tcp_connect('127.0.0.1', 0)");
  EXPECT_TRUE(error.starts_with("TCP connect to 127.0.0.1:0 failed: ")) << error;
  const std::string unlimited = error_of("ext.tcp_connect('127.0.0.1', 0, 0)");
  EXPECT_TRUE(unlimited.starts_with("TCP connect to 127.0.0.1:0 failed: ")) << unlimited;
}

// The second peer is started and then stopped, so its port no longer has a listener and a connect
// there fails.
TEST_F(LuaTcp, HandlesCountUpAndAreNeverReused) {
  TcpPeer peer(TcpPeer::echo());
  TcpPeer gone(TcpPeer::echo());
  const std::uint16_t refusing = gone.port();
  gone.stop();
  port(peer);
  ASSERT_TRUE(run("R = " + std::to_string(refusing)).has_value());
  EXPECT_EQ(eval("ext.tcp_connect('127.0.0.1', P)"), "1");
  EXPECT_EQ(eval("ext.net.tcp.connect({host = '127.0.0.1', port = P})"), "2");
  // The next successful connect gets 3, not 4, so this failed connect took no handle number.
  EXPECT_TRUE(error_of("ext.tcp_connect('127.0.0.1', R, 1000)").starts_with("TCP connect to 127.0.0.1:"));
  // close returns no values at all, so select('#') counts 0 rather than 1 for a nil.
  EXPECT_EQ(eval("select('#', ext.tcp_close(1))"), "0");
  EXPECT_EQ(eval("ext.tcp_connect('127.0.0.1', P)"), "3");
  EXPECT_EQ(error_of("ext.net.tcp.close(1)"), "Invalid connection handle 1");
  // A negative handle names the unsigned number with the same bits.
  EXPECT_EQ(error_of("ext.tcp_close(-1)"), "Invalid connection handle 18446744073709551615");
  EXPECT_EQ(error_of("ext.tcp_recv(-2, 1)"), "Invalid connection handle 18446744073709551614");
  EXPECT_EQ(error_of("ext.tcp_send(math.mininteger, 'x')"), "Invalid connection handle 9223372036854775808");
  // The errors on other handles left handle 3 usable; write_all returns the byte count, 10 for
  // "still open".
  EXPECT_EQ(eval("ext.tcp_write_all(3, 'still open')"), "10");
}

TEST_F(LuaTcp, BytesGoBothWaysUnchanged) {
  TcpPeer peer(TcpPeer::echo());
  port(peer);
  ASSERT_TRUE(run("H = ext.tcp_connect('127.0.0.1', P)").has_value());
  // NUL and byte 255 go through unchanged, four bytes in each direction.
  EXPECT_EQ(eval("ext.net.tcp.write(H, 'a\\0b\\255')"), "4");
  EXPECT_EQ(eval("ext.tcp_recv_exact(H, 4, 5000) == 'a\\0b\\255'"), "true");
  EXPECT_EQ(eval("ext.tcp_write_all(H, '')"), "0");
  EXPECT_EQ(eval("ext.tcp_recv_exact(H, 0)"), "");
  // 10 characters repeated 10000 times gives the 100000 bytes that write_all must report.
  ASSERT_TRUE(run("BIG = string.rep('0123456789', 10000)").has_value());
  EXPECT_EQ(eval("ext.net.tcp.write_all(H, BIG, 5000)"), "100000");
  EXPECT_EQ(eval("ext.net.tcp.read_exact(H, 100000, 5000) == BIG"), "true");
  // Nothing asked is nothing read, at once, though nothing is waiting.
  EXPECT_EQ(kit::finishes_within(30s, "read of no bytes", [&] { return eval("ext.net.tcp.read(H, 0)"); }), "");
  // The count and the time-out are unsigned, so negative values fail at conversion before any
  // socket call.
  EXPECT_EQ(error_of("ext.tcp_recv(H, -1)"),
            "bad argument #2: error converting Lua integer to u64 (out of range)");
  EXPECT_EQ(error_of("ext.tcp_recv(H, 1, -1)"),
            "bad argument #3: error converting Lua integer to u64 (out of range)");
  EXPECT_EQ(error_of("ext.tcp_send(H, {})"),
            "bad argument #2: error converting Lua table to bytes (expected string or number)");
}

// This peer sends ten bytes to each connection and then closes it.
TEST_F(LuaTcp, ReadsOfWhatIsWaitingAndOfAClosedPeer) {
  TcpPeer ten(TcpPeer::send_and_close("0123456789"));
  port(ten);
  ASSERT_TRUE(run("H = ext.tcp_connect('127.0.0.1', P)").has_value());
  // recv returns what has arrived, up to the limit, so it gets the whole ten bytes rather than
  // waiting for 4096.
  EXPECT_EQ(eval("ext.tcp_recv(H, 4096, 5000)"), "0123456789");
  EXPECT_EQ(eval("#ext.tcp_recv(H, 4096, 5000)"), "0");  // the peer has closed
  ASSERT_TRUE(run("H2 = ext.tcp_connect('127.0.0.1', P)").has_value());
  // The second connection also gets only ten bytes before the close, so asking for exactly 20
  // fails.
  const std::string error = error_of("ext.tcp_recv_exact(H2, 20, 5000)");
  EXPECT_TRUE(error.starts_with("TCP read_exact failed: ")) << error;
}

TEST_F(LuaTcp, TimeOutsPerCallAndPerConnection) {
  auto gate = std::make_shared<TcpPeer::Gate>();
  // The peer sends "late" only after the gate opens, so every read before that has nothing to get.
  TcpPeer peer(TcpPeer::send_when_opened(gate, "late"));
  port(peer);
  ASSERT_TRUE(run("H = ext.net.tcp.connect({host = '127.0.0.1', port = P, read_timeout_ms = 100})").has_value());
  // Both the explicit 100 ms and the connection's own read_timeout_ms of 100 run out with no data.
  for (const char* read : {"ext.tcp_recv(H, 16, 100)", "ext.tcp_recv(H, 16)"}) {
    const std::string error = error_of(read);
    EXPECT_TRUE(error.starts_with("TCP read failed: ")) << read << ": " << error;
  }
  const std::string exact = error_of("ext.tcp_recv_exact(H, 4)");
  EXPECT_TRUE(exact.starts_with("TCP read_exact failed: ")) << exact;
  // A timed-out read leaves the connection open; the send of one byte returns 1.
  EXPECT_EQ(eval("ext.tcp_send(H, 'x')"), "1");  // still usable

  // A call's 0 reads without limit, whatever the connection's own time-out.
  std::thread opener([gate] {
    // The gate opens after 300 ms, longer than the connection's 100 ms, so the next read succeeds
    // only if 0 really means no limit.
    std::this_thread::sleep_for(300ms);
    gate->open();
  });
  EXPECT_EQ(kit::finishes_within(30s, "read without limit", [&] { return eval("ext.tcp_recv(H, 16, 0)"); }), "late");
  // Joined before gate and peer are destroyed, since the thread holds the gate and opens it.
  opener.join();
}

TEST_F(LuaTcp, BracketedIpv6AndTheNoDelayOption) {
  // The peer listens on IPv6 only, so the bracketed "[::1]" must be understood as an IPv6 loopback
  // address.
  TcpPeer v6(TcpPeer::silent(), AF_INET6);
  port(v6);
  ASSERT_TRUE(run("H = ext.net.tcp.connect({host = '[::1]', port = P})").has_value());
  // client_no_delay reports the no-delay flag the peer sees on the accepted connection; it is on
  // when the option is not given.
  EXPECT_EQ(v6.client_no_delay(), true);
  ASSERT_TRUE(run("ext.tcp_close(H)").has_value());

  struct Case {
    const char* connect;
    bool no_delay;
  };
  // no_delay = 0 keeps it on because 0 is true in Lua; only false turns it off.
  const std::vector<Case> cases = {
      {"ext.tcp_connect('127.0.0.1', P)", true},
      {"ext.net.tcp.connect({host = '127.0.0.1', port = P})", true},
      {"ext.net.tcp.connect({host = '127.0.0.1', port = P, no_delay = 0})", true},
      {"ext.net.tcp.connect({host = '127.0.0.1', port = P, no_delay = false})", false},
  };
  for (const auto& c : cases) {
    // A new peer for each case makes each reading belong to exactly one connection.
    TcpPeer peer(TcpPeer::silent());
    port(peer);
    ASSERT_TRUE(run(std::string("H = ") + c.connect).has_value()) << c.connect;
    EXPECT_EQ(peer.client_no_delay(), c.no_delay) << c.connect;
    ASSERT_TRUE(run("ext.tcp_close(H)").has_value());
  }
}

TEST_F(LuaTcp, CleanUpClosesTheConnections) {
  TcpPeer peer(TcpPeer::silent());
  port(peer);
  ASSERT_TRUE(run("H = ext.tcp_connect('127.0.0.1', P)").has_value());
  ASSERT_TRUE(peer.client_no_delay().has_value());
  // Cleaning up the runtime resources closes the sockets opened from Lua.
  resources.cleanup();
  EXPECT_EQ(peer.client_no_delay(), std::nullopt);  // no socket of this process is connected to it
  // The handle table was emptied too, so the handle now counts as unknown.
  EXPECT_EQ(error_of("ext.tcp_close(H)"), "Invalid connection handle 1");
}

}  // namespace
}  // namespace lua_extension::test
