#pragma once

// Blocking HTTP(S) requests over libcurl. A Client holds what every request of its user shares (the
// time limit); each request blocks the calling thread until the whole reply is read or the limit
// is reached. TLS peer and host verification stay on, redirects are not followed, only http and
// https are spoken, and libcurl sends no user agent. Besides the caller's headers only Host,
// Content-Length, "Accept: */*" and, for a body, a form content type go out; a header given by the
// caller replaces libcurl's own of that name.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace http {

struct ClientOptions {
  // For the whole exchange: connecting, sending and reading the reply.
  std::chrono::milliseconds timeout{30000};
};

struct Header {
  std::string name;
  std::string value;
};

struct Request {
  std::string method = "GET";
  std::string url{};  // absolute, as http::Url serialises it
  std::vector<Header> headers{};
  std::optional<std::string> body{};
};

struct Response {
  std::uint16_t status = 0;
  std::vector<Header> headers;  // of the final reply, names as the server wrote them
  std::string body;
};

// Where an exchange failed: before a complete reply head arrived, or while its body was read.
enum class FailureStage { Send, ReadBody };

struct Failure {
  FailureStage stage;
  std::string message;  // libcurl's text; never the URL's query or a header value
};

class Client {
 public:
  // Initialises libcurl for the process once; the error is libcurl's text.
  static std::expected<std::shared_ptr<const Client>, std::string> create(ClientOptions options = {});

  // Sends one request and reads the whole reply. A header name or value holding a line break or a
  // NUL is refused before anything is sent, so no caller-supplied text can add a header.
  std::expected<Response, Failure> send(const Request& request) const;

  const ClientOptions& options() const { return options_; }

  explicit Client(ClientOptions options) : options_(options) {}

 private:
  ClientOptions options_;
};

}  // namespace http
