/*
 * Tests the host methods an extension reaches through call_json for TCP and HTTP. These tests call
 * through a NativeExtensionHost directly (the last through the C interface): first the permission
 * and handle-table gates, then argument parsing and the order of its checks, then connections to a
 * local TcpPeer or kit::HttpServer. Arguments go through as_sent, so positive numbers arrive as
 * unsigned integers, as they do from an extension. Handles are numbered per host from 1, so each
 * fixture's fresh host lets tests name handles by number. The last test runs a scripted extension
 * over the C interface with two permission sets.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "extension/native/dispatch/method_table.h"
#include "extension/native/harness.h"
#include "extension/native/host.h"
#include "extension/native/methods/network.h"
#include "kit/http_server.h"
#include "kit/tcp_peer.h"
#include "kit/watchdog.h"

namespace plugin::extension::native {
namespace {

using namespace std::chrono_literals;
using kit::TcpPeer;
using nlohmann::json;
using test_support::make_host;
using test_support::Services;

// Every name the TCP methods answer to, aliases included; the gate tests iterate over all of them.
const std::vector<std::string> TCP_METHODS = {
    "tcp_connect", "net.tcp.connect", "tcp_write",      "tcp_send",       "net.tcp.write",      "tcp_write_all",
    "net.tcp.write_all", "tcp_read",  "tcp_recv",       "net.tcp.read",   "tcp_read_exact",     "tcp_recv_exact",
    "net.tcp.read_exact", "tcp_close", "net.tcp.close"};
// The HTTP counterpart of TCP_METHODS, including the stream, read and close names.
const std::vector<std::string> HTTP_METHODS = {"http_request", "net.http.request", "http_stream", "http_open",
                                               "net.http.stream", "http_read",       "net.http.read", "http_close",
                                               "net.http.close"};

// Both tables present. A host without them answers "handles unavailable" once its permission check
// has passed.
HandleTables network_tables() {
  HandleTables tables;
  tables.tcp = std::make_shared<util::Synchronized<NetworkHandles>>("extension tcp handles");
  tables.http = std::make_shared<util::Synchronized<HttpHandles>>("extension http handles");
  return tables;
}

// Arguments as the C interface hands them over: parsed from their text, so that a positive number
// is an unsigned integer as in every extension's call.
json as_sent(const json& args) { return json::parse(args.dump()); }

// "error: <text>" for a failed call, else the reply's JSON text.
std::string outcome(const std::expected<json, std::string>& result) {
  return result ? result->dump() : "error: " + result.error();
}

class NativeNetwork : public ::testing::Test {
 protected:
  ~NativeNetwork() override { services.profile.release_devices(); }

  // Gives the reply text, or "error: " and the message.
  std::string call(const std::string& method, const json& args) {
    return outcome(host->call_json(method, as_sent(args)));
  }
  // Records the method, arguments and error on failure, and returns a null value so the test can
  // go on.
  json ok(const std::string& method, const json& args) {
    auto result = host->call_json(method, as_sent(args));
    EXPECT_TRUE(result.has_value()) << method << " " << args.dump() << ": " << result.error();
    return result ? *result : json();
  }

  Services services;
  // Holds the "network" permission and both tables. Each test gets a new host, so its handles
  // start at 1.
  std::unique_ptr<NativeExtensionHost> host = make_host("ext.net", services, {"network"}, {}, network_tables());
};

TEST(NativeNetworkGates, RefusedWithoutThePermissionWhateverTheArguments) {
  Services services;
  // Malformed and well-formed argument sets get the same refusal, so the permission is checked
  // before any argument is read.
  const std::vector<json> argument_sets = {
      nullptr, json::object(), json::array({1}), "x", 5, json{{"handle", 1}},
      json{{"host", "127.0.0.1"}, {"port", 1}}, json{{"url", "http://127.0.0.1:1/"}}, json{{"handle", -1}}};
  struct Case {
    std::vector<std::string> permissions;
    const std::vector<std::string>* methods;
    const char* error;
  };
  // Permission names must match exactly: "Network", "NETWORK" and "network:tcp " with a trailing
  // space open nothing, and the HTTP permission does not open TCP or the reverse.
  const std::vector<Case> cases = {
      {{}, &TCP_METHODS, "missing permission 'network:tcp'"},
      {{"network:http"}, &TCP_METHODS, "missing permission 'network:tcp'"},
      {{"Network", "network:tcp "}, &TCP_METHODS, "missing permission 'network:tcp'"},
      {{}, &HTTP_METHODS, "missing permission 'network:http'"},
      {{"network:tcp"}, &HTTP_METHODS, "missing permission 'network:http'"},
      {{"NETWORK"}, &HTTP_METHODS, "missing permission 'network:http'"},
  };
  for (const auto& c : cases) {
    // The tables are there: only the permission list counts.
    auto host = make_host("ext.gate", services, c.permissions, {}, network_tables());
    for (const auto& method : *c.methods) {
      for (const auto& args : argument_sets) {
        EXPECT_EQ(outcome(host->call_json(method, as_sent(args))), std::string("error: ") + c.error) << method << args.dump();
      }
    }
  }
}

// Both "network" and the two specific permissions pass the gate. With no tables, even port 70000
// gets the tables error, so the tables are checked before the port range.
TEST(NativeNetworkGates, NetworkOpensBothGatesAndTheTablesAreCheckedNext) {
  Services services;
  for (const auto& permissions : std::vector<std::vector<std::string>>{{"network"}, {"network:tcp", "network:http"}}) {
    auto host = make_host("ext.gate", services, permissions);  // no tables
    for (const auto& method : TCP_METHODS) {
      for (const auto& args : {json(nullptr), json{{"port", 70000}}, json{{"handle", 1}}}) {
        EXPECT_EQ(outcome(host->call_json(method, as_sent(args))), "error: network handles unavailable") << method;
      }
    }
    for (const auto& method : HTTP_METHODS) {
      for (const auto& args : {json(nullptr), json{{"headers", nullptr}}, json{{"handle", 1}}}) {
        EXPECT_EQ(outcome(host->call_json(method, as_sent(args))), "error: http handles unavailable") << method;
      }
    }
  }
}

TEST_F(NativeNetwork, ABrokenLockIsReportedAfterTheArgumentsItsMethodReadsFirst) {
  // A function that throws under with_lock leaves the table poisoned, so every later locked access
  // reports "mutex poisoned".
  const auto poison = [](auto& table) {
    (void)table.with_lock([](auto&) -> int { throw std::runtime_error("fault"); });
  };
  poison(*host->tables.tcp);
  poison(*host->tables.http);
  struct Case {
    const char* method;
    json args;
    const char* reply;
  };
  // The cases show which arguments each method reads before it locks. tcp_connect checks host,
  // tcp_read checks max_len and tcp_write checks the bytes before the lock. tcp_close locks before
  // reading the handle. http_request checks url before the lock, while http_stream locks even for
  // an ftp URL. http_read checks the handle first; http_close does not.
  const std::vector<Case> cases = {
      {"tcp_connect", json{{"port", 1}}, "error: missing string field 'host'"},
      {"tcp_connect", json{{"port", 1}, {"host", "x"}}, "error: network handles mutex poisoned"},
      {"tcp_read", json{{"handle", 1}}, "error: missing numeric field 'max_len'"},
      {"tcp_read_exact", json{{"handle", 1}, {"len", 1}}, "error: network handles mutex poisoned"},
      {"tcp_write", json{{"handle", 1}}, "error: missing bytes"},
      {"tcp_write_all", json{{"handle", 1}, {"data", "x"}}, "error: network handles mutex poisoned"},
      {"tcp_close", json::object(), "error: network handles mutex poisoned"},  // the lock before the handle
      {"http_request", json::object(), "error: missing string field 'url'"},
      {"http_request", json{{"url", "http://127.0.0.1:1/"}}, "error: http handles mutex poisoned"},
      {"http_stream", json{{"url", "ftp://x/"}}, "error: http handles mutex poisoned"},
      {"http_read", json::object(), "error: missing numeric field 'handle'"},
      {"http_read", json{{"handle", 1}}, "error: http handles mutex poisoned"},
      {"http_close", json::object(), "error: http handles mutex poisoned"},
  };
  for (const auto& c : cases) EXPECT_EQ(call(c.method, c.args), c.reply) << c.method << c.args.dump();
}

// ---- TCP ----

TEST_F(NativeNetwork, ConnectChecksInTheirOrder) {
  TcpPeer peer(TcpPeer::echo());
  const int port = peer.port();
  struct Case {
    json args;
    const char* reply;
  };
  // The port must be a non-negative integer: -1, 80.0 and "80" are all reported as missing. 70000
  // gets the range error even with host set to 5, so the port is checked before the host. Timeouts
  // of the wrong kind (-1, "x") are ignored and the connect succeeds. An IPv6 host keeps its
  // brackets in the message.
  const std::vector<Case> cases = {
      {nullptr, "error: missing numeric field 'port'"},
      {json{{"host", "127.0.0.1"}}, "error: missing numeric field 'port'"},
      {json{{"host", "127.0.0.1"}, {"port", -1}}, "error: missing numeric field 'port'"},
      {json{{"host", "127.0.0.1"}, {"port", 80.0}}, "error: missing numeric field 'port'"},
      {json{{"host", "127.0.0.1"}, {"port", "80"}}, "error: missing numeric field 'port'"},
      {json{{"host", 5}, {"port", 70000}}, "error: field 'port' must be between 0 and 65535"},
      {json{{"port", port}}, "error: missing string field 'host'"},
      {json{{"host", nullptr}, {"port", port}}, "error: missing string field 'host'"},
      {json{{"host", "127.0.0.1"}, {"port", 0}}, "error: TCP connect to 127.0.0.1:0 failed: "},
      {json{{"host", "127.0.0.1"}, {"port", 0}, {"connect_timeout_ms", 0}}, "error: TCP connect to 127.0.0.1:0 failed: "},
      {json{{"host", "127.0.0.1"}, {"port", port}, {"timeout_ms", -1}, {"connectTimeoutMs", "x"}}, R"({"handle":1})"},
      {json{{"host", "[::1]"}, {"port", 1}, {"connect_timeout_ms", 0}}, "error: TCP connect to [::1]:1 failed: "},
  };
  for (const auto& c : cases) {
    const std::string reply = call("tcp_connect", c.args);
    // Only the start is compared, because the system's error text follows it.
    EXPECT_TRUE(reply.starts_with(c.reply)) << c.args.dump() << ": " << reply;
  }
  // The alias shares the host's counter: the one success above took 1, so this is 2.
  EXPECT_EQ(call("net.tcp.connect", json{{"host", "127.0.0.1"}, {"port", port}}), R"({"handle":2})");
}

TEST_F(NativeNetwork, NoDelayIsOffUnlessAsked) {
  struct Case {
    json extra;
    bool no_delay;
  };
  // The snake_case key wins when it is a boolean; a value of another kind falls through to
  // noDelay. With neither usable, as with 1, no_delay stays off.
  const std::vector<Case> cases = {
      {json::object(), false},
      {json{{"no_delay", true}}, true},
      {json{{"noDelay", true}}, true},
      {json{{"no_delay", "yes"}, {"noDelay", true}}, true},  // a value of the wrong kind counts as absent
      {json{{"no_delay", false}, {"noDelay", true}}, false},
      {json{{"no_delay", 1}}, false},
  };
  for (const auto& c : cases) {
    // A new peer per case, so client_no_delay reads that case's connection.
    TcpPeer peer(TcpPeer::silent());
    json args = c.extra;
    args["host"] = "127.0.0.1";
    args["port"] = peer.port();
    const json handle = ok("tcp_connect", args);
    EXPECT_EQ(peer.client_no_delay(), c.no_delay) << args.dump();
    EXPECT_EQ(call("tcp_close", handle), "null");
  }
}

TEST_F(NativeNetwork, HandlesCountUpAndAreNeverReused) {
  TcpPeer peer(TcpPeer::echo());
  const json target = {{"host", "127.0.0.1"}, {"port", peer.port()}};
  EXPECT_EQ(call("tcp_connect", target), R"({"handle":1})");
  EXPECT_EQ(call("tcp_connect", target), R"({"handle":2})");
  // A failed connect takes no number: after 1, 2, a failure and closing 1, the next handle is 3,
  // not 1 or 4.
  EXPECT_TRUE(call("tcp_connect", json{{"host", "127.0.0.1"}, {"port", 0}}).starts_with("error: TCP connect"));
  EXPECT_EQ(call("tcp_close", json{{"handle", 1}}), "null");
  EXPECT_EQ(call("tcp_connect", target), R"({"handle":3})");
  EXPECT_EQ(call("net.tcp.close", json{{"handle", 1}}), "error: Invalid connection handle 1");
  for (const auto& method : {"tcp_close", "tcp_read", "tcp_write", "tcp_read_exact", "tcp_write_all"}) {
    // A handle must be a non-negative integer; -1, 1.0, "1" and null are all reported as missing.
    for (const json& handle : {json(-1), json(1.0), json("1"), json(nullptr)}) {
      EXPECT_EQ(call(method, json{{"handle", handle}, {"len", 1}, {"data", "x"}}), "error: missing numeric field 'handle'")
          << method << handle.dump();
    }
    // The largest unsigned 64-bit value parses as a handle and is reported as unknown, not as
    // malformed.
    EXPECT_EQ(call(method, json{{"handle", 18446744073709551615u}, {"len", 1}, {"data", "x"}}),
              "error: Invalid connection handle 18446744073709551615")
        << method;
  }
}

TEST_F(NativeNetwork, WritesAndReadsWithTheirKeysAndByteForms) {
  TcpPeer peer(TcpPeer::echo());
  ok("tcp_connect", json{{"host", "127.0.0.1"}, {"port", peer.port()}});
  struct Case {
    const char* method;
    json args;
    const char* reply;
  };
  // Written bytes may be a string, a byte array or {"base64"}. A present "data" is used even when
  // it is null, instead of falling through to "bytes". The echo sends back "ab", then 0,255, then
  // AQI= decoded to 1,2, then nothing. The read length is the first valid key of len, length,
  // max_len: in the first read_exact, len -1 is skipped, so length 2 reads "ab". max_len 4 then
  // reads 0,255,1,2. A length of 0 returns an empty reply without waiting.
  const std::vector<Case> cases = {
      {"tcp_write", json{{"handle", 1}}, "error: missing bytes"},
      {"tcp_write", json{{"handle", 1}, {"data", nullptr}, {"bytes", "x"}},
       "error: bytes must be a string, byte array, or {base64}"},
      {"tcp_write", json{{"handle", 1}, {"data", json::array({256})}}, "error: byte arrays must contain integers in 0..=255"},
      {"tcp_send", json{{"handle", 1}, {"data", "ab"}}, R"({"written":2})"},
      {"net.tcp.write", json{{"handle", 1}, {"bytes", json::array({0, 255})}}, R"({"written":2})"},
      {"tcp_write_all", json{{"handle", 1}, {"data", json{{"base64", "AQI="}}}, {"timeoutMs", 1000}}, R"({"written":2})"},
      {"tcp_write_all", json{{"handle", 1}, {"data", ""}}, R"({"written":0})"},
      {"tcp_read", json{{"handle", 1}}, "error: missing numeric field 'max_len'"},
      {"tcp_read", json{{"handle", 1}, {"len", -1}, {"length", 1.5}, {"max_len", "2"}}, "error: missing numeric field 'max_len'"},
      {"tcp_read_exact", json{{"handle", 1}, {"len", -1}, {"length", 2}, {"max_len", 100}, {"timeout_ms", 5000}},
       R"({"base64":"YWI=","bytes":[97,98],"len":2})"},
      {"tcp_recv_exact", json{{"handle", 1}, {"max_len", 4}, {"timeoutMs", 5000}},
       R"({"base64":"AP8BAg==","bytes":[0,255,1,2],"len":4})"},
      {"tcp_read_exact", json{{"handle", 1}, {"len", 0}}, R"({"base64":"","bytes":[],"len":0})"},
      {"tcp_read", json{{"handle", 1}, {"len", 0}}, R"({"base64":"","bytes":[],"len":0})"},
  };
  for (const auto& c : cases) {
    // Bounded at 30 seconds, so a call that blocks fails the test instead of hanging it.
    EXPECT_EQ(kit::finishes_within(30s, c.method, [&] { return call(c.method, c.args); }), c.reply)
        << c.method << c.args.dump();
  }

  // A 100000-byte write_all comes back through the echo whole and is read with one read_exact.
  const std::string big(100000, 'q');
  EXPECT_EQ(call("net.tcp.write_all", json{{"handle", 1}, {"data", big}}), R"({"written":100000})");
  const json back = ok("net.tcp.read_exact", json{{"handle", 1}, {"length", 100000}, {"timeout_ms", 5000}});
  EXPECT_EQ(back["len"], 100000);
  EXPECT_EQ(back["bytes"].size(), 100000u);
  EXPECT_EQ(back["bytes"][99999], static_cast<int>('q'));
  // A byte reply goes back in as byte data.
  EXPECT_EQ(call("tcp_write", json{{"handle", 1}, {"data", ok("tcp_read_exact", json{{"handle", 1}, {"len", 0}})}}),
            R"({"written":0})");
}

TEST_F(NativeNetwork, ReadsOfWhatIsWaitingAndOfAClosedPeer) {
  // The peer sends ten bytes and closes.
  TcpPeer ten(TcpPeer::send_and_close("0123456789"));
  const json target = {{"host", "127.0.0.1"}, {"port", ten.port()}};
  ok("tcp_connect", target);
  // A read returns what is waiting, up to max_len: 10 of 4096.
  EXPECT_EQ(ok("tcp_recv", json{{"handle", 1}, {"max_len", 4096}, {"timeout_ms", 5000}})["len"], 10);
  // After the peer has closed, a read returns an empty reply, not an error.
  EXPECT_EQ(call("net.tcp.read", json{{"handle", 1}, {"length", 16}, {"timeout_ms", 5000}}),
            R"({"base64":"","bytes":[],"len":0})");
  ok("tcp_connect", target);
  // read_exact of 20 fails, since only ten bytes come before the close.
  const std::string short_read = call("tcp_read_exact", json{{"handle", 2}, {"len", 20}, {"timeout_ms", 5000}});
  EXPECT_TRUE(short_read.starts_with("error: TCP read_exact failed: ")) << short_read;
}

TEST_F(NativeNetwork, TimeOutsPerCallAndPerConnection) {
  auto gate = std::make_shared<TcpPeer::Gate>();
  TcpPeer peer(TcpPeer::send_when_opened(gate, "late"));
  // readTimeoutMs set at connect applies to any read that gives no timeout of its own.
  ok("tcp_connect", json{{"host", "127.0.0.1"}, {"port", peer.port()}, {"readTimeoutMs", 100}});
  // Neither 100 ms nor 50 ms is long enough, and the third read falls back to the connection's 100
  // ms; the data waits on the gate, so all three time out.
  for (const json& args : {json{{"handle", 1}, {"len", 4}, {"timeout_ms", 100}}, json{{"handle", 1}, {"len", 4}, {"timeoutMs", 50}},
                           json{{"handle", 1}, {"len", 4}}}) {
    const std::string reply = call("tcp_read", args);
    EXPECT_TRUE(reply.starts_with("error: TCP read failed: ")) << args.dump() << ": " << reply;
  }
  EXPECT_TRUE(call("tcp_read_exact", json{{"handle", 1}, {"len", 4}}).starts_with("error: TCP read_exact failed: "));
  // The read timeouts do not stop a write from succeeding.
  EXPECT_EQ(call("tcp_write", json{{"handle", 1}, {"data", "x"}, {"timeout_ms", 100}}), R"({"written":1})");

  std::thread opener([gate] {
    std::this_thread::sleep_for(300ms);
    gate->open();
  });
  // A per-call timeout_ms of 0 replaces the connection's 100 ms and means no limit, so the read
  // waits out the 300 ms until the gate opens and gets "late".
  const std::string late = kit::finishes_within(30s, "read without limit", [&] {
    return call("tcp_read_exact", json{{"handle", 1}, {"len", 4}, {"timeout_ms", 0}});
  });
  EXPECT_EQ(late, R"({"base64":"bGF0ZQ==","bytes":[108,97,116,101],"len":4})");
  opener.join();
}

// ---- HTTP ----

TEST(NativeHttpOptions, KeysDefaultsAndChecksInTheirOrder) {
  const std::string url = "http://127.0.0.1:1/";
  struct Case {
    json args;
    std::string error;  // empty: the options are read
    std::function<void(const HttpRequestOptions&)> check = nullptr;
  };
  using Headers = HttpHeaderList;
  // http_options_from_json is called with 1234 as the default timeout. Other defaults: GET, no
  // connect timeout, no redirect limit, 4194304 response bytes, redirects followed. Rows without a
  // url show that headers, body/json and max_response_bytes are checked before url. A valid
  // snake_case key wins over its camelCase twin; an invalid one falls through. Object headers come
  // out sorted by key, with scalars as text: null becomes "" and 1.5 becomes "1.5". A json body
  // adds content-type unless a header already matches it case-insensitively. A null body still
  // counts as present against json.
  const std::vector<Case> cases = {
      {json{{"url", url}}, "",
       [](const HttpRequestOptions& o) {
         EXPECT_EQ(o.method, "GET");
         EXPECT_EQ(o.timeout_ms, 1234u);
         EXPECT_EQ(o.connect_timeout_ms, std::nullopt);
         EXPECT_EQ(o.max_redirects, std::nullopt);
         EXPECT_EQ(o.max_response_bytes, 4194304u);
         EXPECT_TRUE(o.follow_redirects);
         EXPECT_EQ(o.body, std::nullopt);
         EXPECT_TRUE(o.headers.empty());
       }},
      {json::object(), "missing string field 'url'"},
      {json{{"url", 5}}, "missing string field 'url'"},
      {json{{"url", url}, {"headers", nullptr}}, "headers must be an object or array of {name,value}"},
      {json{{"url", url}, {"headers", "x: y"}}, "headers must be an object or array of {name,value}"},
      {json{{"headers", 5}, {"max_response_bytes", 0}}, "headers must be an object or array of {name,value}"},
      {json{{"url", url}, {"headers", {{"b", 1}, {"a", "x"}, {"c", true}, {"d", nullptr}, {"e", 1.5}}}}, "",
       [](const HttpRequestOptions& o) {
         EXPECT_EQ(o.headers, (Headers{{"a", "x"}, {"b", "1"}, {"c", "true"}, {"d", ""}, {"e", "1.5"}}));
       }},
      {json{{"url", url}, {"headers", {{"a", json::array({1})}}}}, "expected a scalar value"},
      {json{{"url", url}, {"headers", json::array({{{"name", "X"}, {"value", 1}}, {{"name", "X"}}})}}, "",
       [](const HttpRequestOptions& o) { EXPECT_EQ(o.headers, (Headers{{"X", "1"}, {"X", ""}})); }},
      {json{{"url", url}, {"headers", json::array({{{"value", 1}}})}}, "missing string field 'name'"},
      {json{{"url", url}, {"headers", json::array({5})}}, "missing string field 'name'"},
      {json{{"url", url}, {"headers", json::array({{{"name", "X"}, {"value", json::object()}}})}}, "expected a scalar value"},
      {json{{"url", url}, {"body", nullptr}, {"json", 1}}, "HTTP request options cannot include both body and json"},
      {json{{"url", url}, {"body", "x"}, {"json", nullptr}}, "HTTP request options cannot include both body and json"},
      {json{{"body", "x"}, {"json", 1}, {"max_response_bytes", 0}}, "HTTP request options cannot include both body and json"},
      {json{{"url", url}, {"json", nullptr}}, "",
       [](const HttpRequestOptions& o) {
         EXPECT_EQ(o.body, "null");
         EXPECT_EQ(o.headers, (Headers{{"content-type", "application/json"}}));
       }},
      {json{{"url", url}, {"json", {{"b", 1}, {"a", true}}}, {"headers", {{"Content-TYPE", "text/plain"}}}}, "",
       [](const HttpRequestOptions& o) {
         EXPECT_EQ(o.body, R"({"a":true,"b":1})");
         EXPECT_EQ(o.headers, (Headers{{"Content-TYPE", "text/plain"}}));
       }},
      {json{{"url", url}, {"json", "é"}, {"headers", json::array({{{"name", "accept"}, {"value", "*/*"}}})}}, "",
       [](const HttpRequestOptions& o) {
         EXPECT_EQ(o.body, "\"é\"");
         EXPECT_EQ(o.headers, (Headers{{"accept", "*/*"}, {"content-type", "application/json"}}));
       }},
      {json{{"url", url}, {"body", json::array({0, 255})}}, "",
       [](const HttpRequestOptions& o) { EXPECT_EQ(o.body, std::string("\0\xff", 2)); }},
      {json{{"url", url}, {"body", {{"base64", "AQI="}}}}, "",
       [](const HttpRequestOptions& o) { EXPECT_EQ(o.body, std::string("\x01\x02", 2)); }},
      {json{{"url", url}, {"body", "QUJD"}}, "", [](const HttpRequestOptions& o) { EXPECT_EQ(o.body, "QUJD"); }},
      {json{{"url", url}, {"body", nullptr}}, "bytes must be a string, byte array, or {base64}"},
      {json{{"body", json::array({256})}, {"max_response_bytes", 0}}, "byte arrays must contain integers in 0..=255"},
      {json{{"url", url}, {"max_response_bytes", 0}}, "max_response_bytes must be greater than 0"},
      {json{{"max_response_bytes", -1}, {"maxResponseBytes", 0}}, "max_response_bytes must be greater than 0"},
      {json{{"url", url}, {"max_response_bytes", 5.0}, {"maxResponseBytes", "7"}}, "",
       [](const HttpRequestOptions& o) { EXPECT_EQ(o.max_response_bytes, 4194304u); }},
      {json{{"url", url}, {"max_response_bytes", 18446744073709551615u}}, "",
       [](const HttpRequestOptions& o) { EXPECT_EQ(o.max_response_bytes, 18446744073709551615u); }},
      {json{{"method", 5}, {"url", url}}, "", [](const HttpRequestOptions& o) { EXPECT_EQ(o.method, "GET"); }},
      {json{{"method", "post"}, {"url", url}}, "", [](const HttpRequestOptions& o) { EXPECT_EQ(o.method, "post"); }},
      {json{{"url", url}, {"timeout_ms", -1}, {"timeoutMs", "x"}, {"connect_timeout_ms", 1.0}, {"connectTimeoutMs", 0},
            {"follow_redirects", 1}, {"followRedirects", false}, {"max_redirects", nullptr}, {"maxRedirects", 3}},
       "",
       [](const HttpRequestOptions& o) {
         EXPECT_EQ(o.timeout_ms, 1234u);
         EXPECT_EQ(o.connect_timeout_ms, 0u);
         EXPECT_FALSE(o.follow_redirects);
         EXPECT_EQ(o.max_redirects, 3u);
       }},
      {json{{"url", url}, {"timeout_ms", 0}, {"timeoutMs", 9}, {"follow_redirects", true}, {"followRedirects", false}},
       "",
       [](const HttpRequestOptions& o) {
         EXPECT_EQ(o.timeout_ms, 0u);
         EXPECT_TRUE(o.follow_redirects);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    auto options = methods::http_options_from_json(as_sent(c.args), 1234);
    if (!c.error.empty()) {
      // Error rows compare the whole expected value, so the text must match exactly.
      EXPECT_EQ(options, std::unexpected(c.error));
    } else {
      ASSERT_TRUE(options.has_value()) << options.error();
      EXPECT_EQ(options->url, url);
      c.check(*options);
    }
  }
}

// Adds a local HTTP server; url() joins its base URL with a path.
class NativeHttp : public NativeNetwork {
 protected:
  std::string url(const std::string& path) const { return server.base_url() + path; }
  kit::HttpServer server;
};

TEST_F(NativeHttp, RequestSendsWhatTheOptionsSay) {
  server.on("POST", "/p", {200, "{}"});
  // A repeated header name is sent twice in order, with a missing value sent empty. The json body
  // is sent with sorted keys, and content-type is added.
  ok("http_request", json{{"method", "POST"},
                          {"url", url("/p")},
                          {"headers", json::array({{{"name", "X-Twice"}, {"value", 1}}, {{"name", "X-Twice"}}})},
                          {"json", {{"b", 1}, {"a", true}}}});
  auto sent = server.requests().back();
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.body, R"({"a":true,"b":1})");
  EXPECT_EQ(sent.header("content-type"), "application/json");
  std::vector<std::string> twice;
  for (const auto& [name, value] : sent.headers) {
    if (name == "X-Twice") twice.push_back(value);
  }
  EXPECT_EQ(twice, (std::vector<std::string>{"1", ""}));

  // A byte-array body is sent as raw bytes.
  ok("net.http.request", json{{"method", "POST"}, {"url", url("/p")}, {"body", json::array({1, 2, 255})}});
  EXPECT_EQ(server.requests().back().body, std::string("\x01\x02\xff", 3));
}

TEST_F(NativeHttp, ResponseObjectShape) {
  // The body's last byte, 0xff, is not valid UTF-8, which is why the body is returned as bytes and
  // base64.
  kit::HttpServer::Reply reply{404, std::string("ab\xff", 3), "text/plain"};
  reply.headers = {{"X-Rep", "a"}, {"X-Rep", "b"}};
  server.on("GET", "/missing", reply);
  const json response = ok("http_request", json{{"url", url("/missing")}});
  // A 404 still gives a reply, with ok false. Repeated headers are joined with ", " under a
  // lower-case name. The reply has exactly six keys, sorted.
  EXPECT_EQ(response["ok"], false);
  EXPECT_EQ(response["status"], 404);
  EXPECT_EQ(response["url"], url("/missing"));
  EXPECT_EQ(response["headers"]["x-rep"], "a, b");
  EXPECT_EQ(response["headers"]["content-type"], "text/plain");
  EXPECT_EQ(response["body"], json::array({97, 98, 255}));
  EXPECT_EQ(response["body_base64"], "YWL/");
  std::vector<std::string> keys;
  for (const auto& [key, value] : response.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"body", "body_base64", "headers", "ok", "status", "url"}));
}

TEST_F(NativeHttp, RedirectsTimeOutsAndTheSizeLimit) {
  // /a redirects to /b and then to /c, two hops in all.
  server.on("GET", "/a", {302, "", "text/plain", {}, {}, {{"Location", "/b"}}});
  server.on("GET", "/b", {302, "", "text/plain", {}, {}, {{"Location", "/c"}}});
  server.on("GET", "/c", {200, "0123456789", "text/plain"});
  server.on("GET", "/slow", {200, "late", "text/plain", 5s});
  struct Case {
    json args;
    const char* result;  // a reply member as "<key>=<value>", or the start of the error
  };
  // max_redirects 2 reaches /c; 1 or 0 fails. With redirects off, the first 302 is returned even
  // with maxRedirects 0. A 200 ms timeout against a 5 s delay fails. A limit equal to the 10-byte
  // body passes and 9 fails, and the two largest unsigned limits do not overflow. The ftp scheme
  // and a method with a space are refused.
  const std::vector<Case> cases = {
      {json{{"url", url("/a")}}, "status=200"},
      {json{{"url", url("/a")}, {"followRedirects", false}}, "status=302"},
      {json{{"url", url("/a")}, {"follow_redirects", false}, {"maxRedirects", 0}}, "status=302"},
      {json{{"url", url("/a")}, {"max_redirects", 2}}, "status=200"},
      {json{{"url", url("/a")}, {"max_redirects", 1}}, "error: HTTP request failed: "},
      {json{{"url", url("/a")}, {"maxRedirects", 0}}, "error: HTTP request failed: "},
      {json{{"url", url("/slow")}, {"timeoutMs", 200}}, "error: HTTP request failed: "},
      {json{{"url", url("/c")}, {"max_response_bytes", 10}}, "len=10"},
      {json{{"url", url("/c")}, {"maxResponseBytes", 18446744073709551615u}}, "len=10"},
      {json{{"url", url("/c")}, {"max_response_bytes", 18446744073709551614u}}, "len=10"},
      {json{{"url", url("/c")}, {"max_response_bytes", 9}}, "error: HTTP response exceeded max_response_bytes (9)"},
      {json{{"url", "ftp://127.0.0.1/"}}, "error: Unsupported URL scheme 'ftp' for 'ftp://127.0.0.1/'. Only http and https are allowed."},
      {json{{"url", url("/c")}, {"method", "GE T"}}, "error: Invalid HTTP method 'GE T': "},
  };
  // got takes the same form as the expected text (an error, a body length or a status), so one
  // prefix comparison covers every case.
  for (const auto& c : cases) {
    const auto result = host->call_json("http_request", as_sent(c.args));
    std::string got;
    if (!result) {
      got = "error: " + result.error();
    } else if (std::string(c.result).starts_with("len=")) {
      got = "len=" + std::to_string((*result)["body"].size());
    } else {
      got = "status=" + (*result)["status"].dump();
    }
    EXPECT_TRUE(got.starts_with(c.result)) << c.args.dump() << ": " << got;
  }
}

// The events of a stream until its end, as "headers <status>", "chunk", "done" or "error <text>",
// with the body bytes added up.
std::pair<std::string, std::size_t> drain(NativeExtensionHost& host, std::uint64_t handle) {
  std::string seen;
  std::size_t received = 0;
  // Reads until an event other than headers or chunk. A run of chunks is recorded once as
  // "chunk|"; a null reply means the 10 s read timed out.
  for (;;) {
    auto event = host.call_json("http_read", as_sent(json{{"handle", handle}, {"timeout_ms", 10000}}));
    if (!event) return {seen + "failed " + event.error(), received};
    if (event->is_null()) return {seen + "timed out", received};
    const std::string type = (*event)["type"];
    if (type == "chunk") {
      const auto length = (*event)["len"].get<std::size_t>();
      // Each chunk carries between 1 and 8192 bytes, and its len matches its byte count.
      EXPECT_GE(length, 1u);
      EXPECT_LE(length, 8192u);
      EXPECT_EQ((*event)["bytes"].size(), length);
      received += (*event)["bytes"].size();
      if (!seen.ends_with("chunk|")) seen += "chunk|";
    } else if (type == "headers") {
      seen += "headers " + (*event)["status"].dump() + "|";
    } else if (type == "error") {
      return {seen + "error " + (*event)["error"].get<std::string>(), received};
    } else {
      return {seen + type, received};
    }
  }
}

TEST_F(NativeHttp, StreamEventsHandlesAndLimits) {
  server.on("GET", "/big", {200, std::string(20000, 'x'), "text/plain"});
  EXPECT_EQ(call("http_stream", json{{"url", "ftp://127.0.0.1/"}}),
            "error: Unsupported URL scheme 'ftp' for 'ftp://127.0.0.1/'. Only http and https are allowed.");
  // One server route opened three times, as handles 1, 2 and 3.
  EXPECT_EQ(call("http_stream", json{{"url", url("/big")}}), R"({"handle":1})");
  EXPECT_EQ(call("http_open", json{{"url", url("/big")}, {"maxResponseBytes", 10000}}), R"({"handle":2})");
  EXPECT_EQ(call("net.http.stream", json{{"url", url("/big")}, {"max_response_bytes", 18446744073709551615u}}),
            R"({"handle":3})");
  EXPECT_EQ(drain(*host, 1), std::make_pair(std::string("headers 200|chunk|done"), std::size_t{20000}));
  // A 10000-byte limit ends the 20000-byte body with an error event after some chunks, having
  // passed on no more than 10000 bytes.
  const auto limited = drain(*host, 2);
  EXPECT_EQ(limited.first, "headers 200|chunk|error HTTP stream exceeded max_response_bytes (10000)");
  EXPECT_LE(limited.second, 10000u);
  EXPECT_EQ(drain(*host, 3), std::make_pair(std::string("headers 200|chunk|done"), std::size_t{20000}));
  // Handle 1 is gone once its stream reached done. -1 is still refused as malformed first.
  for (const char* method : {"http_read", "net.http.read", "http_close", "net.http.close"}) {
    EXPECT_EQ(call(method, json{{"handle", 1}}), "error: Invalid HTTP handle 1") << method;
    EXPECT_EQ(call(method, json{{"handle", -1}}), "error: missing numeric field 'handle'") << method;
  }

  // The shapes of a head event and of a chunk.
  server.on("GET", "/small", {200, "ab", "text/plain"});
  ok("http_stream", json{{"url", url("/small")}});
  // The head event has exactly five members: type, ok, status, url and headers.
  const json head = ok("http_read", json{{"handle", 4}, {"timeoutMs", 10000}});
  EXPECT_EQ(head["type"], "headers");
  EXPECT_EQ(head["ok"], true);
  EXPECT_EQ(head["status"], 200);
  EXPECT_EQ(head["url"], url("/small"));
  EXPECT_EQ(head["headers"]["content-length"], "2");
  EXPECT_EQ(head.size(), 5u);
  EXPECT_EQ(call("http_read", json{{"handle", 4}, {"timeout_ms", 10000}}),
            R"({"base64":"YWI=","bytes":[97,98],"len":2,"type":"chunk"})");
  EXPECT_EQ(call("http_read", json{{"handle", 4}, {"timeout_ms", 10000}}), R"({"type":"done"})");
}

TEST_F(NativeHttp, FailuresAfterTheOpenAreEvents) {
  // Opening a stream succeeds even when the server cannot be reached; the connect failure arrives
  // as the first read's error event, which has exactly two members.
  EXPECT_EQ(call("http_stream", json{{"url", "http://127.0.0.1:1/"}}), R"({"handle":1})");
  const json event = ok("http_read", json{{"handle", 1}});
  EXPECT_EQ(event["type"], "error");
  EXPECT_TRUE(event["error"].get<std::string>().starts_with("HTTP request failed: ")) << event.dump();
  EXPECT_EQ(event.size(), 2u);
  // A stream that ended with an error event no longer has a handle.
  EXPECT_EQ(call("http_close", json{{"handle", 1}}), "error: Invalid HTTP handle 1");

  server.on("GET", "/x", {200, "x"});
  // Unlike http_request, the stream reports an invalid method as an event, not as a call error.
  ok("http_stream", json{{"url", url("/x")}, {"method", "GE T"}});
  const std::string refused = ok("http_read", json{{"handle", 2}})["error"];
  EXPECT_TRUE(refused.starts_with("Invalid HTTP method 'GE T': ")) << refused;
}

TEST_F(NativeHttp, ReadTimeOutAndClose) {
  auto gate = std::make_shared<kit::HttpServer::Gate>();
  // The gate holds the reply until it is opened.
  server.on("GET", "/held", {200, "x", "text/plain", {}, gate});
  ok("http_stream", json{{"url", url("/held")}});
  // A read that times out returns null; the stream stays open.
  EXPECT_EQ(call("http_read", json{{"handle", 1}, {"timeout_ms", 1}}), "null");
  // -5 is not a usable timeout_ms, so timeoutMs 1 is used.
  EXPECT_EQ(call("http_read", json{{"handle", 1}, {"timeout_ms", -5}, {"timeoutMs", 1}}), "null");
  EXPECT_EQ(call("http_close", json{{"handle", 1}}), "null");
  EXPECT_EQ(call("http_close", json{{"handle", 1}}), "error: Invalid HTTP handle 1");
  // Opened last so that the server can finish its held reply.
  gate->open();
}

TEST_F(NativeHttp, CloseEndsAStreamWhoseQueueIsFull) {
  // A 32 MiB body under a 1 GiB limit, so the limit never ends the stream.
  const std::string huge(32u << 20, 'z');
  server.on("GET", "/huge", {200, huge, "application/octet-stream"});
  ok("http_stream", json{{"url", url("/huge")}, {"max_response_bytes", 1u << 30}});
  EXPECT_EQ(ok("http_read", json{{"handle", 1}, {"timeout_ms", 10000}})["type"], "headers");
  ASSERT_TRUE(server.wait_for_requests(1));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(server.replies_sent(), 0u);  // the worker waits with its queue full
  // Closing must not wait on a worker that is blocked on its full queue.
  EXPECT_EQ(kit::finishes_within(30s, "close of a full stream", [&] { return call("http_close", json{{"handle", 1}}); }),
            "null");
}

TEST_F(NativeHttp, AWorkerThatEndsWithoutAnEventLeavesADisconnectedStream) {
  // Makes the stream worker throw before it posts any event.
  plugin::extension::test_seams::set_stream_worker_hook([] { throw std::runtime_error("worker fault"); });
  // Clears the hook when the scope ends, whatever the expectations found.
  struct Reset {
    ~Reset() { plugin::extension::test_seams::set_stream_worker_hook(nullptr); }
  } reset;
  server.on("GET", "/x", {200, "x"});
  EXPECT_EQ(call("http_stream", json{{"url", url("/x")}}), R"({"handle":1})");
  // With or without a timeout, the read reports the disconnect without waiting.
  for (const json& args : {json{{"handle", 1}}, json{{"handle", 1}, {"timeout_ms", 10000}}}) {
    EXPECT_EQ(kit::finishes_within(30s, "read of a disconnected stream", [&] { return call("net.http.read", args); }),
              "error: HTTP stream 1 disconnected");
  }
  // It stays until it is closed.
  EXPECT_EQ(call("http_close", json{{"handle", 1}}), "null");
  EXPECT_EQ(call("http_read", json{{"handle", 1}}), "error: Invalid HTTP handle 1");
}

// ---- Through the C interface ----

TEST(NativeNetworkFixture, AScriptedExtensionTalksTcpAndHttp) {
  ::test_support::ExtensionFixtureRoot root;
  Services services;
  TcpPeer peer(TcpPeer::echo());
  kit::HttpServer server;
  server.on("GET", "/hello", {200, "hi", "text/plain"});
  const std::string tcp = json{{"host", "127.0.0.1"}, {"port", peer.port()}}.dump();
  const std::string get = json{{"url", server.base_url() + "/hello"}}.dump();
  // Each line makes start perform one call; the one marked thread makes it from another thread.
  // The second tcp_close and the negative handle are meant to fail, and the last http_close comes
  // after the stream has reached done.
  const std::vector<std::string> script = {
      "start call tcp_connect 256 " + tcp,
      R"(start call tcp_write_all 256 {"handle":1,"data":"ping"})",
      R"(start call tcp_read_exact 256 {"handle":1,"len":4,"timeout_ms":5000})",
      R"(start call tcp_close 256 {"handle":1})",
      R"(start call tcp_close 256 {"handle":1})",
      R"(start call tcp_read 256 {"handle":-1,"len":1})",
      "start call http_request 1024 " + get,
      "start call http_stream 256 " + get,
      R"(start thread call http_read 1024 {"handle":1,"timeout_ms":10000})",
      R"(start call http_read 1024 {"handle":1,"timeout_ms":10000})",
      R"(start call http_read 1024 {"handle":1,"timeout_ms":10000})",
      R"(start call http_close 256 {"handle":1})",
  };
  // Runs a new extension with the given permissions and keeps only its "call " lines, one per
  // script line.
  const auto lines = [&](const std::string& id, std::vector<std::string> permissions) {
    ::test_support::ExtensionFixtureOptions options;
    options.permissions = std::move(permissions);
    test_support::ExtensionThread thread(root.add(id, script, options), services);
    EXPECT_TRUE(test_support::wrote(root, id, "start"));
    thread.stop();
    std::vector<std::string> out;
    for (const auto& line : root.out(id)) {
      if (line.starts_with("call ")) out.push_back(line);
    }
    return out;
  };
  const auto& line = test_support::call_line;
  const auto& error = test_support::error_line;

  const auto granted = lines("ext.net.granted", {"network"});
  ASSERT_EQ(granted.size(), script.size());
  EXPECT_EQ(granted[0], line("tcp_connect", 0, R"({"handle":1})"));
  EXPECT_EQ(granted[1], line("tcp_write_all", 0, R"({"written":4})"));
  EXPECT_EQ(granted[2], line("tcp_read_exact", 0, R"({"base64":"cGluZw==","bytes":[112,105,110,103],"len":4})"));
  EXPECT_EQ(granted[3], line("tcp_close", 0, "null"));
  EXPECT_EQ(granted[4], error("tcp_close", "Invalid connection handle 1"));
  EXPECT_EQ(granted[5], error("tcp_read", "missing numeric field 'handle'"));
  // The reply follows "reply=" in the line and is parsed as JSON; its body is "hi", as bytes
  // 104,105.
  const std::string response = granted[6].substr(granted[6].find("reply=") + 6);
  const json body = json::parse(response);
  EXPECT_EQ(body["body"], json::array({104, 105}));
  EXPECT_EQ(body["body_base64"], "aGk=");
  EXPECT_EQ(granted[7], line("http_stream", 0, R"({"handle":1})"));
  EXPECT_TRUE(granted[8].starts_with("call http_read status=0 ") && granted[8].find(R"("type":"headers")") != std::string::npos)
      << granted[8];
  EXPECT_EQ(granted[9], line("http_read", 0, R"({"base64":"aGk=","bytes":[104,105],"len":2,"type":"chunk"})"));
  EXPECT_EQ(granted[10], line("http_read", 0, R"({"type":"done"})"));
  EXPECT_EQ(granted[11], error("http_close", "Invalid HTTP handle 1"));

  // With only "network:tcp", the TCP calls still work, while every HTTP call from index 6 on is
  // refused.
  const auto refused = lines("ext.net.refused", {"network:tcp"});
  ASSERT_EQ(refused.size(), script.size());
  EXPECT_EQ(refused[0], line("tcp_connect", 0, R"({"handle":1})"));
  for (std::size_t i = 6; i < refused.size(); ++i) {
    // The method name is taken from between "call " and the next space.
    EXPECT_EQ(refused[i], error(refused[i].substr(5, refused[i].find(' ', 5) - 5), "missing permission 'network:http'"));
  }
}

}  // namespace
}  // namespace plugin::extension::native
