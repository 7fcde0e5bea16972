/*
 * Implements the extension HTTP calls. validate_url admits only http and https, build_client turns
 * the options into client time-outs and a redirect limit, and send_request checks the method and
 * header syntax before handing the request to the client's streaming transfer with a receiver of
 * callbacks. request runs one transfer on the calling thread and collects the whole body under
 * max_response_bytes. stream starts one worker thread per handle, which pushes head, chunk, end or
 * error events into a bounded queue that read_event drains. A stream leaves the table on its end
 * or error event or on close, and finish then cancels it, drops the receiving end and joins the
 * worker.
 */
#include "extension/handles/http_handles.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "logging/logging.h"
#include "logging/panic.h"
#include "util/deadline.h"
#include "util/utf8.h"

namespace plugin::extension {
namespace http {
namespace {

// These are the fallbacks for options left unset; build_client treats an explicit 0 differently
// for the two time-outs.
constexpr std::chrono::milliseconds DEFAULT_CONNECT_TIMEOUT{10000};
constexpr std::chrono::milliseconds DEFAULT_TIMEOUT{30000};
constexpr std::uint64_t DEFAULT_MAX_REDIRECTS = 10;

// These are the token characters: letters, digits and the listed symbols. Both the method and the
// header names must consist of them.
bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view text) { return !text.empty() && std::all_of(text.begin(), text.end(), is_token_char); }

// Control bytes other than horizontal tab.
bool is_header_value(std::string_view text) {
  return std::none_of(text.begin(), text.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return (b < 0x20 && b != '\t') || b == 0x7f;
  });
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Lower-cases ASCII letters only, without regard to locale; bytes above 0x7f pass through
// unchanged.
std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), ascii_lower);
  return out;
}

}  // namespace

// A parse failure and a scheme other than http or https both become messages naming the input.
// send_request re-serialises the returned parsed URL into the request.
std::expected<::http::Url, std::string> validate_url(std::string_view url) {
  auto parsed = ::http::Url::parse(url);
  if (!parsed) return std::unexpected(fmt::format("Invalid URL '{}': {}", url, parsed.error()));
  const std::string scheme = parsed->scheme();
  if (scheme != "http" && scheme != "https") {
    return std::unexpected(
        fmt::format("Unsupported URL scheme '{}' for '{}'. Only http and https are allowed.", scheme, url));
  }
  return parsed;
}

std::expected<std::shared_ptr<const ::http::Client>, std::string> build_client(const HttpRequestOptions& options) {
  ::http::ClientOptions client;
  // An absent connect time-out takes the 10-second default, and an explicit 0 leaves the client's
  // own setting untouched. Any other value is capped at the largest int32 millisecond count, so
  // 5000000000 becomes 2147483647.
  if (!options.connect_timeout_ms) {
    client.connect_timeout = DEFAULT_CONNECT_TIMEOUT;
  } else if (*options.connect_timeout_ms != 0) {
    client.connect_timeout = std::chrono::milliseconds(
        std::min<std::uint64_t>(*options.connect_timeout_ms, std::numeric_limits<std::int32_t>::max()));
  }
  // For the overall time-out, absent and 0 both mean the 30-second default; other values are
  // capped the same way.
  client.timeout = options.timeout_ms.value_or(0) != 0
                       ? std::chrono::milliseconds(
                             std::min<std::uint64_t>(*options.timeout_ms, std::numeric_limits<std::int32_t>::max()))
                       : DEFAULT_TIMEOUT;
  // max_redirects is set only when following is asked for, with 10 as its default; otherwise the
  // client's own setting stays.
  if (options.follow_redirects) client.max_redirects = options.max_redirects.value_or(DEFAULT_MAX_REDIRECTS);
  auto built = ::http::Client::create(client);
  if (!built) return std::unexpected(fmt::format("Failed to build HTTP client: {}", built.error()));
  return built;
}

std::expected<void, ::http::Failure> send_request(const ::http::Client& client, const HttpRequestOptions& options,
                                                  const ::http::Client::Receiver& receiver) {
  // Every refusal made here is labelled FailureStage::Send, so callers word it as a send failure
  // rather than a failed read of the body.
  const auto refuse = [](std::string message) {
    return std::unexpected(::http::Failure{::http::FailureStage::Send, std::move(message)});
  };
  auto url = validate_url(options.url);
  if (!url) return refuse(std::move(url.error()));
  if (!is_token(options.method)) {
    return refuse(fmt::format("Invalid HTTP method '{}': invalid HTTP method", options.method));
  }
  ::http::Request request;
  request.method = options.method;
  request.url = url->to_string();
  request.body = options.body;
  // Headers are checked in order, and the first bad name or value refuses the whole request before
  // anything is sent.
  for (const auto& [name, value] : options.headers) {
    if (!is_token(name)) return refuse(fmt::format("Invalid HTTP header name '{}': invalid HTTP header name", name));
    if (!is_header_value(value)) {
      return refuse(fmt::format("Invalid value for HTTP header '{}': failed to parse header value", name));
    }
    request.headers.push_back({name, value});
  }
  auto sent = client.stream(request, receiver);
  // A send-stage failure reported by the client gets the "HTTP request failed" prefix. Failures at
  // later stages pass through unchanged for the caller to word.
  if (!sent && sent.error().stage == ::http::FailureStage::Send) {
    return refuse(fmt::format("HTTP request failed: {}", sent.error().message));
  }
  return sent;
}

// Names are lower-cased, and repeats are joined with ", " in arrival order, so Set-Cookie: a then
// set-cookie: b give one entry, set-cookie = "a, b". Values are made valid UTF-8, and the list
// comes out sorted by name because it is built from a std::map.
HttpHeaderList collect_headers(const std::vector<::http::Header>& headers) {
  std::map<std::string, std::string> joined;
  for (const auto& header : headers) {
    auto [slot, fresh] = joined.try_emplace(lower(header.name));
    if (!fresh) slot->second += ", ";
    slot->second += util::utf8_lossy(header.value);
  }
  return HttpHeaderList(joined.begin(), joined.end());
}

// The given type is added only when no header, in any letter case, already names content-type, so
// a caller's own value wins.
void merge_content_type(HttpHeaderList& headers, std::string_view content_type) {
  const bool present = std::any_of(headers.begin(), headers.end(),
                                   [](const auto& header) { return lower(header.first) == "content-type"; });
  if (!present) headers.emplace_back("content-type", std::string(content_type));
}

}  // namespace http

namespace {

// When set, this hook runs at the start of every stream worker; set_stream_worker_hook stores it.
std::atomic<void (*)()> stream_worker_hook{nullptr};

HttpResponseHead head_of(const ::http::Response& response) {
  // ok holds exactly for statuses 200 through 299.
  return {response.url, http::collect_headers(response.headers), response.status,
          response.status >= 200 && response.status <= 299};
}

// One stream's transfer, on its worker thread.
void run_stream(const HttpRequestOptions& options, const util::channel::Sender<HttpStreamEvent>& events,
                const std::atomic<bool>& cancelled) {
  const auto is_cancelled = [&] { return cancelled.load(std::memory_order_relaxed); };
  bool ended = false;  // the last event is sent, or nobody listens any more
  // Once a send fails because the receiver is gone, ended latches and every later send reports
  // false, which stops the transfer.
  const auto send = [&](HttpStreamEvent event) {
    if (!events.send(std::move(event))) ended = true;
    return !ended;
  };
  auto client = http::build_client(options);
  if (!client) {
    send(HttpError{std::move(client.error())});
    return;
  }
  std::uint64_t total = 0;
  ::http::Client::Receiver receiver;
  receiver.head = [&](const ::http::Response& head) { return send(head_of(head)); };
  receiver.body = [&](std::string_view piece) {
    while (!piece.empty()) {
      if (is_cancelled()) {
        ended = true;
        return false;
      }
      // Each piece is split into chunks of at most HTTP_CHUNK_BYTES, each sent as its own event.
      // Cancellation is checked before and after every send, so a close takes effect between
      // chunks.
      const std::string_view chunk = piece.substr(0, HTTP_CHUNK_BYTES);
      piece.remove_prefix(chunk.size());
      // The running total saturates at the largest uint64 instead of wrapping, so the limit check
      // below stays correct.
      total = chunk.size() > std::numeric_limits<std::uint64_t>::max() - total ? std::numeric_limits<std::uint64_t>::max()
                                                                             : total + chunk.size();
      // Crossing the limit sends an error event and stops the transfer. The chunk that crossed it
      // is not delivered, so the reader sees at most max_response_bytes of body.
      if (total > options.max_response_bytes) {
        send(HttpError{fmt::format("HTTP stream exceeded max_response_bytes ({})", options.max_response_bytes)});
        ended = true;
        return false;
      }
      if (!send(HttpChunk{std::string(chunk)})) return false;
      if (is_cancelled()) {
        ended = true;
        return false;
      }
    }
    return true;
  };
  receiver.cancelled = is_cancelled;
  auto sent = http::send_request(**client, options, receiver);
  // After an event has ended the stream, or after cancellation, nothing more is sent, not even an
  // error for the aborted transfer.
  if (ended || is_cancelled()) return;
  if (!sent) {
    const auto& failure = sent.error();
    // send_request has already worded send-stage messages; other failures get the stream-read
    // prefix.
    send(HttpError{failure.stage == ::http::FailureStage::Send
                       ? failure.message
                       : fmt::format("HTTP stream read failed: {}", failure.message)});
    return;
  }
  send(HttpEnd{});
}

}  // namespace

std::expected<HttpResponseData, std::string> HttpHandles::request(const HttpRequestOptions& options) {
  auto client = http::build_client(options);
  if (!client) return std::unexpected(std::move(client.error()));
  HttpResponseData out;
  bool exceeded = false;
  ::http::Client::Receiver receiver;
  // The head is copied into the result, and returning true lets the body follow.
  receiver.head = [&](const ::http::Response& head) {
    auto h = head_of(head);
    out.url = std::move(h.url);
    out.headers = std::move(h.headers);
    out.status = h.status;
    out.ok = h.ok;
    return true;
  };
  // At most one byte beyond the limit is ever kept.
  receiver.body = [&](std::string_view piece) {
    // The room left is the limit minus the bytes held, floored at 0, and a piece larger than that
    // room aborts the transfer. For example, with a limit of 10 and 8 bytes held, the room is 2,
    // so a 3-byte piece is refused and nothing of it is appended.
    if (piece.size() > options.max_response_bytes - std::min<std::uint64_t>(out.body.size(), options.max_response_bytes)) {
      exceeded = true;
      return false;
    }
    out.body.append(piece);
    return true;
  };
  auto sent = http::send_request(**client, options, receiver);
  // The limit is checked first, so it is reported instead of whatever failure the aborted transfer
  // returned.
  if (exceeded) return std::unexpected(fmt::format("HTTP response exceeded max_response_bytes ({})", options.max_response_bytes));
  if (!sent) {
    if (sent.error().stage == ::http::FailureStage::Send) return std::unexpected(std::move(sent.error().message));
    return std::unexpected(fmt::format("Failed to read HTTP response body: {}", sent.error().message));
  }
  return out;
}

std::expected<std::uint64_t, std::string> HttpHandles::stream(HttpRequestOptions options) {
  // Only the URL is checked before the thread starts. Client, method and header errors arrive
  // later as an error event on the stream.
  if (auto url = http::validate_url(options.url); !url) return std::unexpected(std::move(url.error()));
  // The number is taken before the thread is spawned, so a failed spawn still uses up that number.
  const std::uint64_t handle = next_handle_++;
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  auto [sender, receiver] = util::channel::bounded<HttpStreamEvent>(HTTP_STREAM_QUEUE);
  std::thread worker;
  try {
    // The worker owns the sender, and dropping it when the worker returns is what lets read_event
    // see a disconnect after the last event.
    worker = std::thread([handle, options = std::move(options), sender = std::move(sender), cancelled] {
      logging::set_thread_name(fmt::format("ext-http-{}", handle));
      // A fault ends this worker without an event: the reader learns of it as a disconnected stream.
      (void)corvane::catch_panic([&] {
        if (auto* hook = stream_worker_hook.load()) hook();
        run_stream(options, sender, *cancelled);
      });
    });
  } catch (const std::system_error& error) {
    // The stream is stored only after a successful spawn, so a failed spawn leaves the table
    // unchanged.
    return std::unexpected(fmt::format("Failed to spawn HTTP worker thread: {}", error.what()));
  }
  streams_.emplace(handle, Stream{std::move(receiver), std::move(cancelled), std::move(worker)});
  return handle;
}

void HttpHandles::finish(Stream stream) {
  // The cancel flag is set before the receiver is dropped, so a worker between sends sees it at
  // its next check.
  stream.cancelled->store(true, std::memory_order_relaxed);
  // Without a receiver a worker waiting for room gives up at once; one inside a transfer is
  // aborted by its progress check.
  { auto dropped = std::move(stream.events); }
  // The join makes close, and the read that returns a final event, wait until the worker has
  // returned.
  if (stream.worker.joinable()) stream.worker.join();
}

std::expected<std::optional<HttpStreamEvent>, std::string> HttpHandles::read_event(std::uint64_t handle,
                                                                                   std::uint64_t timeout_ms) {
  const auto found = streams_.find(handle);
  if (found == streams_.end()) return std::unexpected(fmt::format("Invalid HTTP handle {}", handle));
  auto& events = found->second.events;
  std::optional<HttpStreamEvent> event;
  // A time-out of 0 waits without limit. Any other value waits that long and returns an empty
  // optional on time-out, which is not treated as an error.
  if (timeout_ms == 0) {
    auto got = events.recv();
    if (!got) return std::unexpected(fmt::format("HTTP stream {} disconnected", handle));
    event = std::move(*got);
  } else {
    auto got = events.recv_timeout(util::UnsignedMilliseconds(timeout_ms));
    if (!got) {
      if (got.error() == util::channel::RecvTimeoutError::Timeout) return std::optional<HttpStreamEvent>();
      return std::unexpected(fmt::format("HTTP stream {} disconnected", handle));
    }
    event = std::move(*got);
  }
  // The end or error event is still returned, but first the stream is removed and its worker
  // joined, so any later call with this handle fails as invalid.
  if (std::holds_alternative<HttpEnd>(*event) || std::holds_alternative<HttpError>(*event)) {
    Stream stream = std::move(found->second);
    streams_.erase(found);
    finish(std::move(stream));
  }
  return event;
}

std::expected<void, std::string> HttpHandles::close(std::uint64_t handle) {
  const auto found = streams_.find(handle);
  if (found == streams_.end()) return std::unexpected(fmt::format("Invalid HTTP handle {}", handle));
  // The entry is moved out and erased before finish joins, so the table no longer holds the handle
  // while the worker is awaited.
  Stream stream = std::move(found->second);
  streams_.erase(found);
  finish(std::move(stream));
  return {};
}

// Closes the first remaining stream repeatedly until the table is empty; each close joins that
// stream's worker.
void HttpHandles::close_all() {
  while (!streams_.empty()) (void)close(streams_.begin()->first);
}

namespace test_seams {
void set_stream_worker_hook(void (*hook)()) { stream_worker_hook.store(hook); }
}  // namespace test_seams

}  // namespace plugin::extension
