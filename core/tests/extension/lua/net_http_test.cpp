/*
 * Runs the HTTP functions of the Lua extension API against a local test server. The tests cover
 * option checks and their order, what gets sent, the shape of the response table, redirects, the
 * size limit and timeouts. They also cover the streaming handle API: handle numbering, release on
 * the final event, a worker that dies, a full event queue, and cleanup with a stream still open.
 * The fixture grants only "network:http" and stores the server's base URL in the Lua global `U`,
 * which every script below builds on.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "extension/lua/ext_support.h"
#include "kit/http_server.h"
#include "kit/watchdog.h"

namespace lua_extension::test {
namespace {

using namespace std::chrono_literals;
using Reply = kit::HttpServer::Reply;

class LuaHttp : public ExtTest {
 protected:
  LuaHttp() {
    install_ok({"network:http"});
    // `U` is set once per test, so scripts only append a path to it.
    EXPECT_TRUE(run("U = '" + server.base_url() + "'").has_value());
  }

  // The request the server saw last.
  kit::HttpServer::Request last() {
    // Returns an empty Request when the server has seen nothing yet, instead of reading from an
    // empty list.
    const auto requests = server.requests();
    return requests.empty() ? kit::HttpServer::Request{} : requests.back();
  }

  kit::HttpServer server;
};

TEST_F(LuaHttp, OneFunctionUnderEachSetOfNames) {
  // Each pair must be one function value, so `stream` and `open` are one function under two names
  // in `ext.net.http`.
  for (const char* pair : {"ext.net.http.request, ext.http_request", "ext.net.http.stream, ext.net.http.open",
                           "ext.net.http.open, ext.http_open", "ext.net.http.read, ext.http_read",
                           "ext.net.http.close, ext.http_close"}) {
    EXPECT_EQ(eval(std::string("rawequal(") + pair + ")"), "true") << pair;
  }
}

TEST_F(LuaHttp, OptionChecksInTheirOrderSendNothing) {
  struct Case {
    const char* options;
    const char* error;  // the whole text, or its start when it ends with ": "
    bool at_open = true;  // false: a stream reports it as its error event
  };
  // Each case runs through both `ext.http_request` and `ext.http_open`. An expected text ending in
  // ": " is matched as a prefix, because the rest comes from the URL or header parser. Cases with
  // `at_open` false are checked only with http_request, since an open stream reports them later as
  // an error event. The order of checks: url and method, then the four numbers, then the size
  // limit, then headers, then body against json, then the URL. Giving json as `false` still counts
  // as giving json.
  const std::vector<Case> cases = {
      {"{}", "error converting Lua nil to String (expected string or number)"},
      {"{method = {}, url = U}", "error converting Lua table to String (expected string or number)"},
      {"{url = U, timeout_ms = -1}", "timeout_ms must be >= 0"},
      {"{url = U, connect_timeout_ms = -1}", "connect_timeout_ms must be >= 0"},
      {"{url = U, max_response_bytes = -1}", "max_response_bytes must be >= 0"},
      {"{url = U, max_redirects = -1}", "max_redirects must be >= 0"},
      {"{url = U, timeout_ms = 'x'}", "error converting Lua string to i64 (expected number or string coercible to number)"},
      {"{url = U, max_response_bytes = 0}", "max_response_bytes must be greater than 0"},
      // All four numbers are read before the size limit is checked, and that before the headers.
      {"{url = U, max_response_bytes = 0, max_redirects = -1}", "max_redirects must be >= 0"},
      {"{url = U, max_response_bytes = 0, headers = {'x'}}", "max_response_bytes must be greater than 0"},
      {"{url = U, headers = 'x'}", "error converting Lua string to table"},
      {"{url = U, headers = {'x'}}", "HTTP headers must use string keys"},
      {"{url = U, headers = {[2.5] = 'x'}}", "HTTP headers must use string keys"},
      {"{url = U, headers = {X = {}}}", "Invalid value for HTTP header 'X'"},
      {"{url = U, headers = {X = print}}", "Invalid value for HTTP header 'X'"},
      {"{url = U, headers = {['\\255'] = 'x'}}", "error converting Lua string to String (invalid utf-8 sequence of 1 bytes from index 0)"},
      {"{url = U, headers = {X = 'a\\255'}}", "error converting Lua string to String (invalid utf-8 sequence of 1 bytes from index 1)"},
      {"{url = U, headers = {X = {}}, body = 'b', json = 1}", "Invalid value for HTTP header 'X'"},
      {"{url = U, body = 'b', json = {}}", "HTTP request options cannot include both body and json"},
      {"{url = U, body = 'b', json = false}", "HTTP request options cannot include both body and json"},
      {"{url = U, body = {}}", "error converting Lua table to bytes (expected string or number)"},
      {"{url = U, json = {x = 1/0}}", "non-finite float"},
      {"{url = 'ftp://127.0.0.1/x'}", "Unsupported URL scheme 'ftp' for 'ftp://127.0.0.1/x'. Only http and https are allowed."},
      {"{url = 'no url at all'}", "Invalid URL 'no url at all': "},
      {"{url = U, method = 'GE T'}", "Invalid HTTP method 'GE T': ", false},
      {"{url = U, headers = {['Bad Name'] = 1}}", "Invalid HTTP header name 'Bad Name': ", false},
      {"{url = U, headers = {X = 'a\\nb'}}", "Invalid value for HTTP header 'X': ", false},
  };
  for (const char* function : {"ext.http_request", "ext.http_open"}) {
    for (const auto& c : cases) {
      if (!c.at_open && std::string_view(function) == "ext.http_open") continue;
      const std::string error = error_of(std::string(function) + "(" + c.options + ")");
      const std::string expected = c.error;
      if (expected.ends_with(": ")) {
        EXPECT_TRUE(error.starts_with(expected)) << function << c.options << ": " << error;
      } else {
        EXPECT_EQ(error, expected) << function << c.options;
      }
    }
    // The options argument itself must be a table; nil and a string are rejected with the argument
    // position.
    EXPECT_EQ(error_of(std::string(function) + "()"), "bad argument #1: error converting Lua nil to table");
    EXPECT_EQ(error_of(std::string(function) + "('x')"), "bad argument #1: error converting Lua string to table");
  }
  // None of the failing calls reached the server.
  EXPECT_TRUE(server.requests().empty());
  // No handle number was used by a failed open.
  server.on("GET", "/", {200, "x"});
  // The first successful open gets handle 1, which shows that the failed opens above used up no
  // handle numbers.
  EXPECT_EQ(eval("ext.http_open({url = U .. '/'})"), "1");
}

TEST_F(LuaHttp, DefaultsHeadersAndBodies) {
  server.on("GET", "/d", {200, "{}"});
  server.on("PUT", "/d", {200, "{}"});
  // With no options beyond the URL, a request is a GET with an empty body and no content type.
  ASSERT_TRUE(run("ext.http_request({url = U .. '/d'})").has_value());
  auto sent = last();
  EXPECT_EQ(sent.method, "GET");
  EXPECT_EQ(sent.body, "");
  EXPECT_EQ(sent.header("content-type"), std::nullopt);

  // Header values are turned into text. Integers and whole floats print without a fraction (2.0
  // becomes "2"), and booleans print as words. 1e21 and 1e-7 are written out without an exponent,
  // and -0.0 keeps its sign. The body's bytes, NUL and 0xFF included, are sent unchanged.
  ASSERT_TRUE(run("ext.http_request({url = U .. '/d', method = 'PUT', headers = {['X-Int'] = 3, ['X-False'] = false, "
                  "['X-Half'] = 0.5, ['X-Two'] = 2.0, ['X-Big'] = 1e21, ['X-Tiny'] = 1e-7, ['X-Neg'] = -0.0, "
                  "['X-Text'] = 'as is'}, body = 'a\\0b\\255'})")
                  .has_value());
  sent = last();
  EXPECT_EQ(sent.method, "PUT");
  EXPECT_EQ(sent.body, std::string("a\0b\xff", 4));
  const std::vector<std::pair<const char*, const char*>> values = {
      {"X-Int", "3"},     {"X-False", "false"},    {"X-Half", "0.5"}, {"X-Two", "2"},
      {"X-Big", "1000000000000000000000"}, {"X-Tiny", "0.0000001"}, {"X-Neg", "-0"}, {"X-Text", "as is"}};
  for (const auto& [name, value] : values) EXPECT_EQ(sent.header(name), value) << name;

  // A JSON body: compact, members in name order, with its content type unless one is given.
  ASSERT_TRUE(run("ext.http_request({url = U .. '/d', method = 'PUT', json = {b = 1, a = true, c = {1, 'two'}}})")
                  .has_value());
  sent = last();
  EXPECT_EQ(sent.body, R"({"a":true,"b":1,"c":[1,"two"]})");
  EXPECT_EQ(sent.header("content-type"), "application/json");
  ASSERT_TRUE(run("ext.http_request({url = U .. '/d', method = 'PUT', json = {b = 1, a = true}, "
                  "headers = {['Content-TYPE'] = 'text/plain'}})")
                  .has_value());
  sent = last();
  EXPECT_EQ(sent.body, R"({"a":true,"b":1})");
  // A caller's content type, in any letter case, replaces the JSON default, so exactly one such
  // header is sent.
  std::vector<std::string> types;
  for (const auto& [name, value] : sent.headers) {
    if (name == "Content-TYPE" || name == "content-type" || name == "Content-Type") types.push_back(value);
  }
  EXPECT_EQ(types, (std::vector<std::string>{"text/plain"}));
  // A plain string given as json is encoded as a JSON string, quotes included.
  ASSERT_TRUE(run("ext.http_request({url = U .. '/d', method = 'PUT', json = 'text'})").has_value());
  EXPECT_EQ(last().body, R"("text")");
}

// A 404 still returns a table rather than an error, with `ok` false. The status is an integer,
// `url` is the final URL, and the body keeps its binary bytes. Header names are lower-cased, and
// repeated headers are joined with ", ". The table has exactly five keys.
TEST_F(LuaHttp, ResponseTableShape) {
  Reply reply{404, std::string("no\0pe\xff", 6), "text/plain"};
  reply.headers = {{"X-Rep", "a"}, {"X-Rep", "b"}};
  server.on("GET", "/missing", reply);
  ASSERT_TRUE(run("R = ext.http_request({url = U .. '/missing'})").has_value());
  EXPECT_EQ(eval("R.ok"), "false");
  EXPECT_EQ(eval("math.type(R.status) .. ' ' .. R.status"), "integer 404");
  EXPECT_EQ(eval("R.url"), server.base_url() + "/missing");
  EXPECT_EQ(eval("R.body == 'no\\0pe\\255'"), "true");
  EXPECT_EQ(eval("R.headers['x-rep']"), "a, b");
  EXPECT_EQ(eval("R.headers['content-type']"), "text/plain");
  EXPECT_EQ(eval("(function() local n = 0 for k in pairs(R) do n = n + 1 end return n end)()"), "5");
}

// Redirects are followed by default, and `url` reports where they ended. Two hops need
// max_redirects of at least 2; 1 or 0 fails the request. With follow_redirects false the 302
// itself comes back as not ok, whatever max_redirects says. follow_redirects = 0 still follows,
// since 0 is true in Lua.
TEST_F(LuaHttp, RedirectsFollowedOffAndLimited) {
  server.on("GET", "/a", {302, "", "text/plain", {}, {}, {{"Location", "/b"}}});
  server.on("GET", "/b", {302, "", "text/plain", {}, {}, {{"Location", "/c"}}});
  server.on("GET", "/c", {200, "done", "text/plain"});
  EXPECT_EQ(eval("ext.http_request({url = U .. '/a'}).body"), "done");
  EXPECT_EQ(eval("ext.http_request({url = U .. '/a'}).url"), server.base_url() + "/c");
  EXPECT_EQ(eval("ext.http_request({url = U .. '/a', max_redirects = 2}).body"), "done");
  EXPECT_EQ(eval("ext.http_request({url = U .. '/a', follow_redirects = false}).status"), "302");
  EXPECT_EQ(eval("ext.http_request({url = U .. '/a', follow_redirects = false, max_redirects = 0}).ok"), "false");
  EXPECT_EQ(eval("ext.http_request({url = U .. '/a', follow_redirects = 0, max_redirects = 2}).status"), "200");
  for (const char* limited : {"{url = U .. '/a', max_redirects = 1}", "{url = U .. '/a', max_redirects = 0}"}) {
    const std::string error = error_of(std::string("ext.http_request(") + limited + ")");
    EXPECT_TRUE(error.starts_with("HTTP request failed: ")) << limited << ": " << error;
  }
}

// A body of exactly max_response_bytes (10) is accepted, and 9 fails. math.maxinteger is allowed,
// but 2^63 is a float beyond the i64 range and fails when converted.
TEST_F(LuaHttp, TheSizeLimitIsInclusive) {
  server.on("GET", "/ten", {200, "0123456789", "text/plain"});
  EXPECT_EQ(eval("ext.http_request({url = U .. '/ten', max_response_bytes = 10}).body"), "0123456789");
  EXPECT_EQ(eval("ext.http_request({url = U .. '/ten', max_response_bytes = math.maxinteger}).body"), "0123456789");
  EXPECT_EQ(error_of("ext.http_request({url = U .. '/ten', max_response_bytes = 2^63})"),
            "error converting Lua number to i64 (out of range)");
  EXPECT_EQ(error_of("ext.http_request({url = U .. '/ten', max_response_bytes = 9})"),
            "HTTP response exceeded max_response_bytes (9)");
  EXPECT_EQ(error_of("ext.http_request({url = U .. '/ten', max_response_bytes = 1})"),
            "HTTP response exceeded max_response_bytes (1)");
}

TEST_F(LuaHttp, ARequestTimeOutFailsTheRequest) {
  // The server holds this reply for 5 s, far longer than the 200 ms request timeout.
  server.on("GET", "/slow", {200, "late", "text/plain", 5s});
  const std::string error = error_of("ext.http_request({url = U .. '/slow', timeout_ms = 200})");
  EXPECT_TRUE(error.starts_with("HTTP request failed: ")) << error;
}

// The events of a stream until its end, as "headers <status>", "chunk", "done" or "error <message>";
// chunk lengths are added up in `received` and checked against the limit of 8192.
std::string drain_script(const std::string& handle) {
  // Runs of chunk events fold into one "chunk" entry, so the result does not depend on how the
  // body is split. A nil read after 10 s ends with "timed out", and the byte total follows the
  // last '|'.
  return "local seen, got = {}, 0 "
         "while true do "
         "  local e = ext.http_read(" + handle + ", 10000) "
         "  if e == nil then seen[#seen + 1] = 'timed out' break end "
         "  if e.type == 'chunk' then "
         "    assert(#e.data >= 1 and #e.data <= 8192) got = got + #e.data "
         "    if seen[#seen] ~= 'chunk' then seen[#seen + 1] = 'chunk' end "
         "  elseif e.type == 'headers' then seen[#seen + 1] = 'headers ' .. e.status "
         "  elseif e.type == 'error' then seen[#seen + 1] = 'error ' .. e.message break "
         "  else seen[#seen + 1] = e.type break end "
         "end "
         "return table.concat(seen, '|') .. '|' .. got";
}

// Handles are numbered in order of opening: 1 for A and 2 for B. A streams all 20000 bytes, while
// B, limited to 10000, gets an error event after some chunks and never more than 10000 bytes.
// After the final events both handles are invalid. Handle arguments are converted to u64, so -1 is
// reported as 18446744073709551615, but a negative read timeout is rejected. The next open gets 3,
// so numbers are not reused.
TEST_F(LuaHttp, StreamEventsHandlesAndLimits) {
  server.on("GET", "/big", {200, std::string(20000, 'x'), "text/plain"});
  ASSERT_TRUE(run("A = ext.http_open({url = U .. '/big'}) B = ext.net.http.stream({url = U .. '/big', "
                  "max_response_bytes = 10000})")
                  .has_value());
  EXPECT_EQ(eval("A .. ' ' .. B"), "1 2");
  auto all = run(drain_script("A"));
  ASSERT_TRUE(all.has_value()) << all.error();
  EXPECT_EQ(std::string(lua_tostring(L(), -1)), "headers 200|chunk|done|20000");
  lua_settop(L(), 0);
  auto limited = run(drain_script("B"));
  ASSERT_TRUE(limited.has_value()) << limited.error();
  const std::string events = lua_tostring(L(), -1);
  lua_settop(L(), 0);
  EXPECT_TRUE(events.starts_with("headers 200|chunk|error HTTP stream exceeded max_response_bytes (10000)|")) << events;
  EXPECT_LE(std::stoul(events.substr(events.rfind('|') + 1)), 10000u);

  // The last event released the handles.
  for (const char* call : {"ext.http_read(1)", "ext.http_close(1)", "ext.net.http.read(2, 5)"}) {
    EXPECT_TRUE(error_of(call).starts_with("Invalid HTTP handle ")) << call;
  }
  EXPECT_EQ(error_of("ext.http_close(2)"), "Invalid HTTP handle 2");
  EXPECT_EQ(error_of("ext.http_read(-1)"), "Invalid HTTP handle 18446744073709551615");
  EXPECT_EQ(error_of("ext.http_close(-3)"), "Invalid HTTP handle 18446744073709551613");
  EXPECT_EQ(error_of("ext.http_read(1, -1)"), "bad argument #2: error converting Lua integer to u64 (out of range)");

  // A head event's table.
  ASSERT_TRUE(run("C = ext.http_open({url = U .. '/big'}) H = ext.http_read(C, 10000)").has_value());
  EXPECT_EQ(eval("C"), "3");
  // A headers event has five keys: type, ok, status, url and headers.
  EXPECT_EQ(eval("H.type .. ' ' .. tostring(H.ok) .. ' ' .. math.type(H.status) .. ' ' .. H.url"),
            "headers true integer " + server.base_url() + "/big");
  EXPECT_EQ(eval("H.headers['content-length']"), "20000");
  EXPECT_EQ(eval("(function() local n = 0 for k in pairs(H) do n = n + 1 end return n end)()"), "5");
  // Close returns no values at all, not even nil.
  EXPECT_EQ(eval("select('#', ext.net.http.close(C))"), "0");
  EXPECT_EQ(error_of("ext.http_close(C)"), "Invalid HTTP handle 3");
}

TEST_F(LuaHttp, StreamFailuresArriveAsEvents) {
  // Port 1 has no listener, yet the open still succeeds; the connection failure arrives as the
  // first event.
  ASSERT_TRUE(run("A = ext.http_open({url = 'http://127.0.0.1:1/'})").has_value());
  EXPECT_EQ(eval("A"), "1");
  EXPECT_EQ(eval("(function() local e = ext.http_read(A) return e.type .. '|' .. tostring(e.error) end)()")
                .substr(0, 6),
            "error|");
  auto message = run("local e = ext.http_read(1) return e");
  // The error event released handle 1, so reading it again fails.
  ASSERT_FALSE(message.has_value());  // released by its error event
  EXPECT_EQ(message.error(), "Invalid HTTP handle 1");

  ASSERT_TRUE(run("B = ext.http_open({url = 'http://127.0.0.1:1/'}) E = ext.http_read(B)").has_value());
  // The failure text is in `message`, and the event has no `error` field.
  EXPECT_TRUE(eval("E.message").starts_with("HTTP request failed: ")) << eval("E.message");
  EXPECT_EQ(eval("E.error"), "nil");
}

TEST_F(LuaHttp, AWorkerThatEndsWithoutAnEventLeavesADisconnectedStream) {
  // The hook makes the stream worker throw before it sends any event. Reset puts the hook back
  // when the test leaves this scope, even after a failed assertion.
  plugin::extension::test_seams::set_stream_worker_hook([] { throw std::runtime_error("worker fault"); });
  struct Reset {
    ~Reset() { plugin::extension::test_seams::set_stream_worker_hook(nullptr); }
  } reset;
  server.on("GET", "/x", {200, "x"});
  ASSERT_TRUE(run("A = ext.http_open({url = U .. '/x'})").has_value());
  for (const char* read : {"ext.http_read(A)", "ext.net.http.read(A, 10000)"}) {
    // Both read forms must return with "disconnected" within 30 s instead of waiting for an event
    // that never comes.
    EXPECT_EQ(kit::finishes_within(30s, read, [&] { return error_of(read); }), "HTTP stream 1 disconnected") << read;
  }
  // Close still works on a disconnected stream and releases its handle.
  EXPECT_EQ(eval("select('#', ext.http_close(A))"), "0");
  EXPECT_EQ(error_of("ext.http_close(A)"), "Invalid HTTP handle 1");
}

TEST_F(LuaHttp, ReadTimeOutLeavesTheStreamOpen) {
  auto gate = std::make_shared<kit::HttpServer::Gate>();
  // The gate holds the reply until it is opened.
  server.on("GET", "/held", {200, "finally", "text/plain", {}, gate});
  ASSERT_TRUE(run("A = ext.http_open({url = U .. '/held'})").has_value());
  // A read that times out returns one nil and leaves the stream open for later reads.
  EXPECT_EQ(eval("ext.http_read(A, 1)"), "nil");
  EXPECT_EQ(eval("select('#', ext.http_read(A, 1))"), "1");
  gate->open();
  auto all = kit::finishes_within(30s, "stream after the gate", [&] {
    auto got = run(drain_script("A"));
    std::string text = got ? lua_tostring(L(), -1) : "failed " + got.error();
    lua_settop(L(), 0);
    return text;
  });
  EXPECT_EQ(all, "headers 200|chunk|done|7");
}

TEST_F(LuaHttp, CloseEndsAStreamWhoseQueueIsFull) {
  // A 32 MiB body with a 1 GiB limit, so the size limit is never reached and the worker stays busy
  // filling the queue.
  const std::string huge(32u << 20, 'z');
  server.on("GET", "/huge", {200, huge, "application/octet-stream"});
  ASSERT_TRUE(run("A = ext.http_open({url = U .. '/huge', max_response_bytes = 1 << 30})").has_value());
  EXPECT_EQ(eval("ext.http_read(A, 10000).type"), "headers");
  ASSERT_TRUE(server.wait_for_requests(1));
  // The worker fills the queue of 128 events and waits for the reader.
  std::this_thread::sleep_for(300ms);
  // The server has not finished its reply, because the worker has stopped taking data.
  EXPECT_EQ(server.replies_sent(), 0u);
  // Close must return within 30 s even though the worker is blocked on the full queue.
  EXPECT_EQ(kit::finishes_within(30s, "close of a full stream", [&] { return eval("select('#', ext.http_close(A))"); }),
            "0");
  EXPECT_EQ(error_of("ext.http_read(A)"), "Invalid HTTP handle 1");
}

TEST_F(LuaHttp, CleanUpClosesOpenStreams) {
  auto gate = std::make_shared<kit::HttpServer::Gate>();
  server.on("GET", "/held", {200, "x", "text/plain", {}, gate});
  ASSERT_TRUE(run("A = ext.http_open({url = U .. '/held'})").has_value());
  ASSERT_TRUE(server.wait_for_requests(1));
  // Cleanup must return within 30 s while the server is still holding the reply behind the gate.
  kit::finishes_within(30s, "clean-up with an open stream", [&] {
    resources.cleanup();
    return 0;
  });
  // Cleanup released the stream's handle.
  EXPECT_EQ(error_of("ext.http_read(A, 1)"), "Invalid HTTP handle 1");
  // Opening the gate lets the server finish the held reply before the test ends.
  gate->open();
}

}  // namespace
}  // namespace lua_extension::test
