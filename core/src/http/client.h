#pragma once

// Blocking HTTP(S) requests over libcurl. A Client holds what every request of its user shares (the
// time limits, the redirect policy); each request blocks the calling thread until the whole reply
// is read or the limit is reached, either collecting the body or handing it over piece by piece.
// TLS peer and host verification stay on, only http and https are spoken (also after a redirect),
// redirects are followed only when the options ask for it, and libcurl sends no user agent. Besides the caller's headers only Host,
// Content-Length, "Accept: */*" and, for a body, a form content type go out; a header given by the
// caller replaces libcurl's own of that name.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace http {

struct ClientOptions {
  // For the whole exchange: connecting, sending and reading the reply.
  std::chrono::milliseconds timeout{30000};
  // For establishing the connection; none: no limit of its own.
  std::optional<std::chrono::milliseconds> connect_timeout{};
  // Redirects are followed, at most this many; none: a redirect is the reply.
  std::optional<std::uint64_t> max_redirects{};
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
  // While the request runs, setting this aborts it (checked on libcurl's progress callback).
  std::shared_ptr<const std::atomic<bool>> cancel{};
};

struct Response {
  std::string url;  // after redirects, as libcurl normalises it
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

  // Where a streamed reply goes, on the calling thread. Returning false (or true from `cancelled`,
  // which is asked while the transfer waits) stops the transfer; it then fails with libcurl's text.
  struct Receiver {
    // The final reply's head: url, status and headers, no body yet.
    std::function<bool(const Response& head)> head;
    // The body, piece by piece, as it arrives.
    std::function<bool(std::string_view piece)> body;
    std::function<bool()> cancelled;
  };
  // Sends one request and hands over the reply as it arrives.
  std::expected<void, Failure> stream(const Request& request, const Receiver& receiver) const;

  const ClientOptions& options() const { return options_; }

  explicit Client(ClientOptions options) : options_(options) {}

 private:
  ClientOptions options_;
};

}  // namespace http
