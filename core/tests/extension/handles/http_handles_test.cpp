/*
 * Checks the HTTP helpers and HttpHandles against local kit servers. The helpers validate URLs,
 * collect response headers and merge a content type. The blocking request() is tested for its body
 * limit, header passing, refusal of bad methods and headers, redirects, timeouts and rejection of
 * a self-signed TLS peer. stream() returns a numbered handle whose worker delivers head, chunk,
 * end or error events through read_event. The handle goes away after an end or error event or a
 * close, and the worker's queue holds back reading until the extension reads.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "extension/handles/http_handles.h"
#include "kit/http_server.h"
#include "kit/tls_server.h"
#include "kit/watchdog.h"

namespace plugin::extension {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Sets only the URL and the response limit, which defaults to 1 << 20 = 1048576 bytes; tests
// change the other options on the result.
HttpRequestOptions get(std::string url, std::uint64_t max_bytes = 1 << 20) {
  HttpRequestOptions options;
  options.url = std::move(url);
  options.max_response_bytes = max_bytes;
  return options;
}

// Gives "(no error)" for a success, so one EXPECT_EQ can compare error texts without calling
// error() on a value.
std::string error_of(const auto& result) { return result ? std::string("(no error)") : result.error(); }

TEST(HttpHelpers, UrlChecksHeaderJoiningAndContentType) {
  struct UrlCase {
    const char* url;
    const char* error;  // empty: accepted
  };
  // The scheme check ignores case ("HTTPS" passes); only error prefixes are compared, because the
  // parser's reason follows the colon.
  const UrlCase urls[] = {
      {"http://127.0.0.1/x", ""},
      {"HTTPS://example.org/", ""},
      {"ftp://example.org/f", "Unsupported URL scheme 'ftp' for 'ftp://example.org/f'. Only http and https are allowed."},
      {"not a url", "Invalid URL 'not a url': "},
  };
  for (const auto& c : urls) {
    SCOPED_TRACE(c.url);
    auto checked = http::validate_url(c.url);
    if (c.error[0] == '\0') {
      EXPECT_TRUE(checked.has_value()) << checked.error();
    } else {
      ASSERT_FALSE(checked.has_value());
      EXPECT_TRUE(checked.error().starts_with(c.error)) << checked.error();
    }
  }

  // Names are lower-cased and sorted, repeated names are joined with ", " in arrival order, and
  // invalid bytes in a value become U+FFFD.
  EXPECT_EQ(http::collect_headers({{"Set-Cookie", "a=1"}, {"X-B", "b"}, {"set-cookie", "c=2"}, {"Bad", "\xff"}}),
            (HttpHeaderList{{"bad", "\xef\xbf\xbd"}, {"set-cookie", "a=1, c=2"}, {"x-b", "b"}}));

  // A Content-Type of any case counts as present, so its value and spelling are kept; when one is
  // added it is written in lower case.
  HttpHeaderList with{{"Content-TYPE", "text/plain"}};
  http::merge_content_type(with, "application/json");
  EXPECT_EQ(with, (HttpHeaderList{{"Content-TYPE", "text/plain"}}));
  HttpHeaderList without{{"accept", "*/*"}};
  http::merge_content_type(without, "application/json");
  EXPECT_EQ(without, (HttpHeaderList{{"accept", "*/*"}, {"content-type", "application/json"}}));
}

class HttpHandlesTest : public ::testing::Test {
 protected:
  // Each test gets a fresh server and handle table, so handle numbers start again at 1.
  kit::HttpServer server_;
  HttpHandles handles_;
};

TEST_F(HttpHandlesTest, BlockingRequestBodyLimitAndHeaders) {
  kit::HttpServer::Reply reply{200, "0123456789"};
  // Two Set-Cookie headers in one reply must come back as one joined header.
  reply.headers = {{"Set-Cookie", "a=1"}, {"Set-Cookie", "b=2"}};
  server_.on("GET", "/ten", reply);
  server_.on("POST", "/teapot", {418, "short and stout"});

  // A limit equal to the body length (10) passes, and 9 fails, so the limit allows exactly
  // max_response_bytes bytes.
  auto exact = HttpHandles::request(get(server_.base_url() + "/ten", 10));
  ASSERT_TRUE(exact.has_value()) << exact.error();
  EXPECT_EQ(exact->body, "0123456789");
  EXPECT_EQ(exact->status, 200);
  EXPECT_TRUE(exact->ok);
  // The reported url is the final one; with no redirect it is the one requested.
  EXPECT_EQ(exact->url, server_.base_url() + "/ten");
  HttpHeaderList cookies;
  for (const auto& h : exact->headers) {
    if (h.first == "set-cookie") cookies.push_back(h);
  }
  EXPECT_EQ(cookies, (HttpHeaderList{{"set-cookie", "a=1, b=2"}}));
  EXPECT_EQ(error_of(HttpHandles::request(get(server_.base_url() + "/ten", 9))),
            "HTTP response exceeded max_response_bytes (9)");

  // An error status is a reply, not a failure; the caller's headers go out in order, repeats kept.
  auto post = get(server_.base_url() + "/teapot");
  post.method = "POST";
  post.body = "{}";
  // A tab inside a value is allowed, unlike the CR LF and nul byte refused below.
  post.headers = {{"X-One", "1"}, {"X-Tab", "a\tb"}, {"X-One", "2"}};
  http::merge_content_type(post.headers, "application/json");
  auto teapot = HttpHandles::request(post);
  ASSERT_TRUE(teapot.has_value()) << teapot.error();
  EXPECT_EQ(teapot->status, 418);
  EXPECT_FALSE(teapot->ok);
  const auto sent = server_.requests().back();
  EXPECT_EQ(sent.body, "{}");
  std::vector<std::string> ones;
  for (const auto& [name, value] : sent.headers) {
    if (name == "X-One") ones.push_back(value);
  }
  EXPECT_EQ(ones, (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(sent.header("X-Tab"), "a\tb");
  EXPECT_EQ(sent.header("content-type"), "application/json");

  struct Refused {
    const char* method;
    HttpHeaderList headers;
    const char* error;
  };
  // Each case breaks one rule: a space in the method, a space in a header name, CR LF that would
  // start a new header, or a nul byte in a value.
  const Refused refused[] = {
      {"GE T", {}, "Invalid HTTP method 'GE T': "},
      {"GET", {{"Bad Name", "x"}}, "Invalid HTTP header name 'Bad Name': "},
      {"GET", {{"X", "a\r\nInjected: 1"}}, "Invalid value for HTTP header 'X': "},
      {"GET", {{"X", std::string("a\0b", 3)}}, "Invalid value for HTTP header 'X': "},
  };
  // Counting the server's requests first shows that every refusal happens before anything is sent.
  const auto before = server_.requests().size();
  for (const auto& r : refused) {
    SCOPED_TRACE(r.error);
    auto options = get(server_.base_url() + "/ten");
    options.method = r.method;
    options.headers = r.headers;
    const std::string error = error_of(HttpHandles::request(options));
    EXPECT_TRUE(error.starts_with(r.error)) << error;
  }
  EXPECT_EQ(server_.requests().size(), before);  // nothing refused was sent
}

TEST_F(HttpHandlesTest, Redirects) {
  // The reply fields are status, body, content type, delay, gate and headers; a relative Location
  // is resolved against the request URL.
  server_.on("GET", "/a", {302, "", "text/plain", {}, {}, {{"Location", "/b"}}});
  server_.on("GET", "/b", {302, "", "text/plain", {}, {}, {{"Location", "/c"}}});
  server_.on("GET", "/c", {200, "done"});
  server_.on("GET", "/ftp", {302, "", "text/plain", {}, {}, {{"Location", "ftp://127.0.0.1/x"}}});

  // /a leads to /b and then /c, so reaching "done" takes two redirects.
  auto follow = get(server_.base_url() + "/a");
  follow.follow_redirects = true;
  auto followed = HttpHandles::request(follow);
  ASSERT_TRUE(followed.has_value()) << followed.error();
  EXPECT_EQ(followed->body, "done");
  EXPECT_EQ(followed->url, server_.base_url() + "/c");

  // A limit of one redirect against the chain of two fails the whole request rather than returning
  // the second 302.
  follow.max_redirects = 1;
  EXPECT_TRUE(error_of(HttpHandles::request(follow)).starts_with("HTTP request failed: "));

  // With following off, the 302 itself is the result and ok is false.
  auto off = get(server_.base_url() + "/a");
  off.max_redirects = 5;  // without follow_redirects nothing is followed
  auto not_followed = HttpHandles::request(off);
  ASSERT_TRUE(not_followed.has_value()) << not_followed.error();
  EXPECT_EQ(not_followed->status, 302);
  EXPECT_FALSE(not_followed->ok);

  // The redirect target is checked like a requested URL, so a jump to ftp fails even while
  // following.
  auto other_scheme = get(server_.base_url() + "/ftp");
  other_scheme.follow_redirects = true;
  EXPECT_TRUE(error_of(HttpHandles::request(other_scheme)).starts_with("HTTP request failed: "));
}

// A listener whose backlog is full: connection attempts to it get no answer, like a silent host.
struct FullBacklog {
  // Port 0 from the zeroed address lets the kernel choose a port, which getsockname then reads
  // back.
  FullBacklog() {
    listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener, 0);
    socklen_t length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    // Four non-blocking connects that are never accepted fill the queue of a backlog of 0; their
    // results are ignored because a non-blocking connect returns at once.
    for (int i = 0; i < 4; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      (void)::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
      fillers.push_back(fd);
    }
  }
  // The fillers are closed before the listener, and every test that uses one ends by destroying
  // it.
  ~FullBacklog() {
    for (int fd : fillers) ::close(fd);
    ::close(listener);
  }
  int listener = -1;
  std::uint16_t port = 0;
  std::vector<int> fillers;
};

TEST_F(HttpHandlesTest, ConnectAndRequestTimeOuts) {
  FullBacklog silent;
  auto connect = get("http://127.0.0.1:" + std::to_string(silent.port) + "/");
  // The 200 ms connect limit must fail the request long before the 10 s bound, since the full
  // backlog never answers.
  connect.connect_timeout_ms = 200;
  auto start = Clock::now();
  EXPECT_TRUE(error_of(HttpHandles::request(connect)).starts_with("HTTP request failed: "));
  EXPECT_LT(Clock::now() - start, 10s);

  // The reply is held back 5 s, so only the 200 ms request timeout can end the call before the 4 s
  // bound.
  server_.on("GET", "/slow", {200, "late", "text/plain", 5s});
  auto slow = get(server_.base_url() + "/slow");
  slow.timeout_ms = 200;
  start = Clock::now();
  EXPECT_TRUE(error_of(HttpHandles::request(slow)).starts_with("HTTP request failed: "));
  EXPECT_LT(Clock::now() - start, 4s);
}

TEST_F(HttpHandlesTest, SelfSignedTlsPeerIsRefused) {
  // The handshake count shows the connection got as far as TLS, so the failure comes from refusing
  // the peer and not from the connect.
  kit::TlsServer tls;
  const std::string error = error_of(HttpHandles::request(get(tls.base_url() + "/")));
  EXPECT_TRUE(error.starts_with("HTTP request failed: ")) << error;
  EXPECT_GE(tls.handshakes_attempted(), 1);
}

// Every event of a stream until its end, as "head 200", "chunk <n>", "end" or "error <text>".
std::vector<std::string> drain(HttpHandles& handles, std::uint64_t handle, std::string* body = nullptr) {
  // read_event yields an error, no event on timeout, or one event; all three are turned into text
  // so a test compares one vector.
  std::vector<std::string> seen;
  for (;;) {
    auto event = handles.read_event(handle, 10000);
    if (!event) return {"failed " + event.error()};
    if (!*event) return {"timed out"};
    if (const auto* head = std::get_if<HttpResponseHead>(&**event)) {
      seen.push_back("head " + std::to_string(head->status));
    } else if (const auto* chunk = std::get_if<HttpChunk>(&**event)) {
      if (body) *body += chunk->bytes;
      // Consecutive chunks fold into one "chunk" entry, so the result does not depend on how the
      // body was split.
      if (seen.empty() || !seen.back().starts_with("chunk")) seen.push_back("chunk");
    } else if (std::holds_alternative<HttpEnd>(**event)) {
      seen.push_back("end");
      return seen;
    } else {
      seen.push_back("error " + std::get<HttpError>(**event).message);
      return seen;
    }
  }
}

TEST_F(HttpHandlesTest, StreamEventsLimitsAndHandles) {
  // A 20000-byte body spans several chunks.
  const std::string big(20000, 'x');
  server_.on("GET", "/big", {200, big, "text/plain"});

  auto first = handles_.stream(get(server_.base_url() + "/big"));
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(*first, 1u);
  std::string body;
  EXPECT_EQ(drain(handles_, *first, &body), (std::vector<std::string>{"head 200", "chunk", "end"}));
  EXPECT_EQ(body, big);
  // Once the end event has been read, the handle is gone.
  EXPECT_EQ(error_of(handles_.read_event(*first, 10)), "Invalid HTTP handle 1");

  // With a limit of 10000 the first 8192-byte chunk fits, but a second would make 16384, so an
  // error event comes in its place and that chunk is held back.
  auto limited = handles_.stream(get(server_.base_url() + "/big", 10000));
  ASSERT_TRUE(limited.has_value());
  body.clear();
  EXPECT_EQ(drain(handles_, *limited, &body),
            (std::vector<std::string>{"head 200", "chunk", "error HTTP stream exceeded max_response_bytes (10000)"}));
  EXPECT_EQ(body, big.substr(0, 8192));  // chunks up to the limit, then the error

  // A bad scheme is refused at once by stream() and takes no handle.
  EXPECT_EQ(error_of(handles_.stream(get("ftp://127.0.0.1/"))),
            "Unsupported URL scheme 'ftp' for 'ftp://127.0.0.1/'. Only http and https are allowed.");
  // A refused connect on port 1 still returns a handle, and the failure arrives later as its only
  // event.
  auto refused = handles_.stream(get("http://127.0.0.1:1/"));
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(*refused, 3u);  // the bad URL took no handle
  const auto events = drain(handles_, *refused);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].starts_with("error HTTP request failed: ")) << events[0];
  // After the error event the handle is released, so closing it fails.
  EXPECT_EQ(error_of(handles_.close(*refused)), "Invalid HTTP handle 3");
}

TEST_F(HttpHandlesTest, ReadTimeOutAndPromptCloseOfAStalledStream) {
  kit::HttpServer::Reply stalled{200, std::string(100, 'y'), "text/plain"};
  // The server sends 10 body bytes and then stops, leaving the worker blocked in its read.
  stalled.stall_after = 10;
  server_.on("GET", "/stall", stalled);
  auto gate = std::make_shared<kit::HttpServer::Gate>();
  // The gate holds this reply back so that no event can arrive.
  server_.on("GET", "/held", {200, "", "text/plain", {}, gate});

  auto held = handles_.stream(get(server_.base_url() + "/held"));
  ASSERT_TRUE(held.has_value());
  // A timeout is a success holding no event, not an error.
  auto nothing = handles_.read_event(*held, 50);
  ASSERT_TRUE(nothing.has_value()) << nothing.error();
  EXPECT_FALSE(nothing->has_value());

  auto stall = handles_.stream(get(server_.base_url() + "/stall"));
  ASSERT_TRUE(stall.has_value());
  auto head = handles_.read_event(*stall, 10000);
  ASSERT_TRUE(head && *head && std::holds_alternative<HttpResponseHead>(**head));
  auto piece = handles_.read_event(*stall, 10000);
  ASSERT_TRUE(piece && *piece && std::holds_alternative<HttpChunk>(**piece));
  EXPECT_EQ(std::get<HttpChunk>(**piece).bytes, std::string(10, 'y'));

  // The worker waits inside the body read; close aborts the transfer.
  const auto start = Clock::now();
  EXPECT_TRUE(handles_.close(*stall).has_value());
  EXPECT_TRUE(handles_.close(*held).has_value());
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_EQ(error_of(handles_.read_event(*stall, 10)), "Invalid HTTP handle " + std::to_string(*stall));
}

// A time-out too long for the clock waits for the event, which comes 700 ms later, instead of
// wrapping into the past and returning nothing at once.
TEST_F(HttpHandlesTest, ReadTimeOutTooLongForTheClockWaitsForTheEvent) {
  server_.on("GET", "/late", {200, "late", "text/plain", 700ms});
  // In milliseconds each of these overflows a nanosecond steady_clock deadline; the watchdog fails
  // the test if the call hangs, and the 700 ms delay must still yield the head.
  const std::uint64_t timeouts[] = {std::uint64_t{1} << 62, std::uint64_t{1} << 63,
                                    std::numeric_limits<std::uint64_t>::max()};
  for (const std::uint64_t timeout : timeouts) {
    SCOPED_TRACE(timeout);
    auto late = handles_.stream(get(server_.base_url() + "/late"));
    ASSERT_TRUE(late.has_value()) << late.error();
    const auto head =
        kit::finishes_within(30s, "read_event", [&] { return handles_.read_event(*late, timeout); });
    ASSERT_TRUE(head.has_value()) << head.error();
    ASSERT_TRUE(head->has_value()) << "no event";
    EXPECT_TRUE(std::holds_alternative<HttpResponseHead>(**head));
    // Closing each stream keeps the next round from reusing a stalled worker.
    EXPECT_TRUE(handles_.close(*late).has_value());
  }
}

TEST_F(HttpHandlesTest, BackPressureHoldsTheWorkerUntilTheExtensionReads) {
  // Far more than the queue and the socket buffers hold together.
  const std::string huge(32u << 20, 'z');
  server_.on("GET", "/huge", {200, huge, "application/octet-stream"});

  auto unread = handles_.stream(get(server_.base_url() + "/huge", huge.size()));
  ASSERT_TRUE(unread.has_value());
  // Waiting for the request to arrive and then 300 ms gives the worker time to fill its queue
  // before the reply count is checked.
  ASSERT_TRUE(server_.wait_for_requests(1));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(server_.replies_sent(), 0u);  // the worker stopped reading with its queue full

  std::size_t received = 0;
  for (;;) {
    auto event = handles_.read_event(*unread, 10000);
    ASSERT_TRUE(event && *event) << (event ? "timed out" : event.error());
    if (const auto* chunk = std::get_if<HttpChunk>(&**event)) {
      // No single chunk is larger than HTTP_CHUNK_BYTES, however big the body.
      ASSERT_LE(chunk->bytes.size(), HTTP_CHUNK_BYTES);
      received += chunk->bytes.size();
    }
    if (std::holds_alternative<HttpEnd>(**event)) break;
    ASSERT_FALSE(std::holds_alternative<HttpError>(**event)) << std::get<HttpError>(**event).message;
  }
  EXPECT_EQ(received, huge.size());

  // A full queue does not hold up close.
  auto again = handles_.stream(get(server_.base_url() + "/huge", huge.size()));
  ASSERT_TRUE(again.has_value());
  // The pause lets the new worker fill its queue, so close is timed while the worker is held.
  std::this_thread::sleep_for(200ms);
  const auto start = Clock::now();
  EXPECT_TRUE(handles_.close(*again).has_value());
  EXPECT_LT(Clock::now() - start, 5s);
}

}  // namespace
}  // namespace plugin::extension
