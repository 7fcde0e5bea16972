/*
 * Tests http::Client against a local kit::HttpServer that records each request it receives. A
 * client is made by Client::create from a timeout option alone and is shared as a const pointer.
 * send yields either a response with status and body or an error carrying a FailureStage and a
 * message. A 404 comes back as a response, while bad headers and timeouts are send-stage errors.
 */
#include <gtest/gtest.h>

#include "http/client.h"
#include "kit/http_server.h"

namespace http {
namespace {

using namespace std::chrono_literals;

// The default 5 s time limit keeps a server that fails to answer from holding a test for long.
std::shared_ptr<const Client> make_client(std::chrono::milliseconds timeout = 5s) {
  auto client = Client::create(ClientOptions{timeout});
  EXPECT_TRUE(client.has_value());
  return *client;
}

TEST(HttpClient, SendsExactlyTheGivenRequest) {
  kit::HttpServer server;
  server.on("POST", "/p/x", {201, R"({"ok":true})"});
  auto response = make_client()->send(Request{.method = "POST",
                                              .url = server.base_url() + "/p/x?a=1",
                                              .headers = {{"Accept", "application/json"},
                                                          {"Content-Type", "application/json"},
                                                          {"Authorization", "Bearer t"}},
                                              .body = R"({"k":"v"})"});
  // The status 201 set on the server comes through as it is.
  ASSERT_TRUE(response.has_value()) << response.error().message;
  EXPECT_EQ(response->status, 201);
  EXPECT_EQ(response->body, R"({"ok":true})");

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/p/x");
  // The server splits the query from the path, so the path is checked without "?a=1".
  EXPECT_EQ(r.query, "a=1");
  EXPECT_EQ(r.body, R"({"k":"v"})");
  EXPECT_EQ(r.header("accept"), "application/json");
  EXPECT_EQ(r.header("content-type"), "application/json");
  EXPECT_EQ(r.header("authorization"), "Bearer t");
  // The server sees header names in lower case and in the order sent. host comes first and
  // content-length after the caller's headers; no other header, such as a user agent, is added.
  EXPECT_EQ(r.header_names(),
            (std::vector<std::string>{"host", "accept", "content-type", "authorization", "content-length"}));
}

TEST(HttpClient, GetsWithoutBodyOrUserAgent) {
  kit::HttpServer server;
  server.on("GET", "/g", {404, "missing", "text/plain"});
  // Only the url is set, so the method is the Request default, GET, and there is no body.
  auto response = make_client()->send(Request{.url = server.base_url() + "/g"});
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->status, 404);
  EXPECT_EQ(response->body, "missing");
  const auto r = server.requests().at(0);
  EXPECT_EQ(r.method, "GET");
  EXPECT_FALSE(r.header("user-agent"));
  EXPECT_FALSE(r.header("content-length"));
  EXPECT_EQ(r.header("accept"), "*/*");
}

TEST(HttpClient, RefusesHeadersThatWouldAddHeaders) {
  kit::HttpServer server;
  // A CR LF or a NUL in a value, and a line feed or a colon in a name, could each split or add a
  // header. Each one is refused.
  for (const Header& bad : {Header{"Authorization", "Bearer a\r\nX-Evil: 1"}, Header{"A\nB", "v"},
                            Header{"Authorization", std::string("a\0b", 3)}, Header{"A:B", "v"}}) {
    auto response = make_client()->send(Request{.url = server.base_url() + "/x", .headers = {bad}});
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().stage, FailureStage::Send);
    EXPECT_EQ(response.error().message, "invalid header");
  }
  // No refused request reached the server.
  EXPECT_TRUE(server.requests().empty());
}

TEST(HttpClient, TheTimeLimitIsASendFailure) {
  kit::HttpServer server;
  server.on("GET", "/slow", {200, "{}", "application/json", 5s});
  // The client allows 200 ms while the server delays its answer by 5 s.
  auto slow = make_client(200ms)->send(Request{.url = server.base_url() + "/slow"});
  ASSERT_FALSE(slow.has_value());
  EXPECT_EQ(slow.error().stage, FailureStage::Send);
  EXPECT_TRUE(slow.error().message.starts_with("Timeout was reached")) << slow.error().message;

}

}  // namespace
}  // namespace http
