#pragma once

// HTTP and HTTPS for one extension: blocking requests, and streams whose reply arrives as events
// that the extension polls. Only http and https are spoken, also after a redirect; TLS
// verification is always on; nothing here logs a URL or a header.
//
// The table has no lock of its own: the extension runtime keeps it behind the extension's lock.
// Each stream has a worker thread ("ext-http-<handle>") that feeds a queue of at most 128 events and
// waits while it is full. Handles count from 1 and are never reused; a blocking request takes none.
// Dropping the table closes every stream.

#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "http/client.h"
#include "http/url.h"
#include "util/channel.h"

namespace plugin::extension {

using HttpHeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpRequestOptions {
  std::optional<std::uint64_t> timeout_ms;          // absent or 0: 30 s
  std::optional<std::uint64_t> connect_timeout_ms;  // absent: 10 s; 0: no limit of its own
  std::optional<std::uint64_t> max_redirects;       // absent: 10, when redirects are followed
  std::string method = "GET";
  std::string url;
  HttpHeaderList headers;  // in order; a repeated name sends another value
  std::optional<std::string> body;
  std::uint64_t max_response_bytes = 0;
  bool follow_redirects = false;
};

struct HttpResponseData {
  std::string url;  // after redirects
  HttpHeaderList headers;
  std::string body;
  std::uint16_t status = 0;
  bool ok = false;  // 200 to 299
  bool operator==(const HttpResponseData&) const = default;
};

struct HttpResponseHead {
  std::string url;
  HttpHeaderList headers;
  std::uint16_t status = 0;
  bool ok = false;
  bool operator==(const HttpResponseHead&) const = default;
};

struct HttpChunk {
  std::string bytes;  // 1 to 8192
  bool operator==(const HttpChunk&) const = default;
};
struct HttpEnd {
  bool operator==(const HttpEnd&) const = default;
};
struct HttpError {
  std::string message;
  bool operator==(const HttpError&) const = default;
};
using HttpStreamEvent = std::variant<HttpResponseHead, HttpChunk, HttpEnd, HttpError>;

inline constexpr std::size_t HTTP_STREAM_QUEUE = 128;
inline constexpr std::size_t HTTP_CHUNK_BYTES = 8192;

namespace http {

// An absolute http or https URL.
std::expected<::http::Url, std::string> validate_url(std::string_view url);
// A client with the options' time limits and redirect policy; a new one for every request.
std::expected<std::shared_ptr<const ::http::Client>, std::string> build_client(const HttpRequestOptions& options);
// Checks the URL, method and headers, then sends the request, handing the reply to `receiver`.
// A failure before the reply's head carries its whole message; one while the body is read, the
// client's own text.
std::expected<void, ::http::Failure> send_request(const ::http::Client& client, const HttpRequestOptions& options,
                                                  const ::http::Client::Receiver& receiver);
// One pair per lower-cased name, sorted by name, its values joined by ", " in arrival order;
// invalid UTF-8 replaced.
HttpHeaderList collect_headers(const std::vector<::http::Header>& headers);
// Appends ("content-type", content_type) unless a content type is there in any letter case.
void merge_content_type(HttpHeaderList& headers, std::string_view content_type);

}  // namespace http

class HttpHandles {
 public:
  HttpHandles() = default;
  HttpHandles(HttpHandles&&) noexcept = default;
  HttpHandles& operator=(HttpHandles&&) noexcept = default;
  ~HttpHandles() { close_all(); }

  // The whole reply on the calling thread; a body beyond max_response_bytes fails.
  static std::expected<HttpResponseData, std::string> request(const HttpRequestOptions& options);
  // Starts a stream; a bad URL takes no handle.
  std::expected<std::uint64_t, std::string> stream(HttpRequestOptions options);
  // The next event, waiting at most timeout_ms (0: without limit); none when the time passed. The
  // stream ends with its End or Error event: the handle is invalid from then on.
  std::expected<std::optional<HttpStreamEvent>, std::string> read_event(std::uint64_t handle, std::uint64_t timeout_ms);
  // Drops the queued events and stops the worker (a transfer in progress is aborted).
  std::expected<void, std::string> close(std::uint64_t handle);
  void close_all();

 private:
  struct Stream {
    util::channel::Receiver<HttpStreamEvent> events;
    std::shared_ptr<std::atomic<bool>> cancelled;
    std::thread worker;
  };
  static void finish(Stream stream);

  std::map<std::uint64_t, Stream> streams_;
  std::uint64_t next_handle_ = 1;
};

namespace test_seams {
// Called on each stream worker before its request; a test makes it throw to see a worker that ends
// without an event. Null (the default) does nothing.
void set_stream_worker_hook(void (*hook)());
}  // namespace test_seams

}  // namespace plugin::extension
