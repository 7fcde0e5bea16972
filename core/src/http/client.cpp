/*
 * Runs each request as one libcurl easy transfer on the calling thread. stream builds the header
 * list and sets the options, then curl_easy_perform drives on_header, on_body and on_progress,
 * which share one Exchange through their user pointer. on_header rebuilds the head for every reply
 * head it sees and hands it over only when the final head ends, that is, a non-1xx head that is
 * not a redirect libcurl follows. on_body hands the head over first if that has not happened yet.
 * send wraps stream with a receiver that collects head and body into one Response, and create
 * initialises libcurl for the process once.
 */
#include "http/client.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>
#include <mutex>
#include <string_view>

namespace http {

namespace {

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// State for one transfer. It lives on stream's stack for the length of curl_easy_perform, and each
// callback reaches it through its user pointer.
struct Exchange {
  CURL* easy = nullptr;
  const Client::Receiver* receiver = nullptr;
  const std::atomic<bool>* cancel = nullptr;  // the request's own cancel flag, if it has one
  bool following = false;      // redirects are followed
  Response head;               // the reply head being read
  bool head_complete = false;  // the final (non-1xx) reply head has been read
  // Guards deliver_head, so the receiver's head callback runs at most once per transfer, whichever
  // of on_header, on_body or the end of stream gets there first.
  bool head_delivered = false;
  // Set by a Location header in the head being read; together with following and a 3xx status, it
  // marks a head that libcurl will follow rather than return.
  bool has_location = false;
};

// Hands the final head to the receiver once; false when the receiver stops the transfer.
bool deliver_head(Exchange& exchange) {
  // A later call after the first reports success without asking the receiver again.
  if (exchange.head_delivered) return true;
  exchange.head_delivered = true;
  long code = 0;
  curl_easy_getinfo(exchange.easy, CURLINFO_RESPONSE_CODE, &code);
  // The status comes from libcurl rather than from the status line text; for example, 404 is
  // stored as 404.
  exchange.head.status = static_cast<std::uint16_t>(code);
  const char* url = nullptr;
  if (curl_easy_getinfo(exchange.easy, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url != nullptr) {
    exchange.head.url = url;
  }
  // With no head callback the transfer simply goes on.
  return !exchange.receiver->head || exchange.receiver->head(exchange.head);
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  // Returning anything other than size * count makes libcurl end the transfer with a write error,
  // so a refused head also stops the body before it is delivered.
  if (!deliver_head(*exchange)) return 0;
  if (exchange->receiver->body && !exchange->receiver->body(std::string_view(data, size * count))) return 0;
  return size * count;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  std::string_view line(data, size * count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  // A blank line ends one reply head. A "100 Continue" head has code 100 and is skipped. A 301
  // with Location while redirects are followed is also skipped, and the next status line starts
  // over. A 304 counts as the reply even when it carries a Location.
  if (line.empty()) {
    long code = 0;
    curl_easy_getinfo(exchange->easy, CURLINFO_RESPONSE_CODE, &code);
    // A redirect that libcurl goes on to follow is not the reply.
    const bool redirect = exchange->following && exchange->has_location && code >= 300 && code < 400 && code != 304;
    if (code >= 200 && !redirect) {
      exchange->head_complete = true;
      if (!deliver_head(*exchange)) return 0;
    }
    return size * count;
  }
  if (line.starts_with("HTTP/")) {
    // Clearing here drops the headers of an earlier interim or redirect head, so only the final
    // reply's headers reach the receiver.
    exchange->head.headers.clear();  // a new reply head (after 1xx, a redirect or a proxy's)
    exchange->has_location = false;
  } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    const std::string_view name = line.substr(0, colon);
    // Matches exactly the name "location", ignoring letter case.
    if (name.size() == 8 && curl_strnequal(name.data(), "location", 8)) exchange->has_location = true;
    // A line that is neither a status line nor holds a colon is ignored.
    exchange->head.headers.push_back({std::string(name), std::string(value)});
  }
  return size * count;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* exchange = static_cast<const Exchange*>(user);
  // Either the request's own flag or the receiver's cancelled callback can stop the transfer. A
  // nonzero return makes libcurl abort with its aborted-by-callback error.
  const bool cancelled = (exchange->cancel != nullptr && exchange->cancel->load()) ||
                         (exchange->receiver->cancelled && exchange->receiver->cancelled());
  return cancelled ? 1 : 0;
}

// The explicit length of 3 keeps the NUL in the set; a plain literal would end before it.
bool safe_header_text(std::string_view text) { return text.find_first_of(std::string_view("\r\n\0", 3)) == text.npos; }

// libcurl's general text for the code, followed by the error buffer's detail with its trailing
// line break removed.
std::string curl_failure_text(CURLcode code, const char* detail) {
  std::string out = curl_easy_strerror(code);
  if (detail != nullptr && detail[0] != '\0') {
    out += ": ";
    out += detail;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  }
  return out;
}

}  // namespace

std::expected<std::shared_ptr<const Client>, std::string> Client::create(ClientOptions options) {
  static std::once_flag once;
  static CURLcode global = CURLE_OK;
  // The result of the one-time initialisation is kept, so a failed init makes every later create
  // fail with the same text.
  std::call_once(once, [] { global = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (global != CURLE_OK) return std::unexpected(std::string(curl_easy_strerror(global)));
  // The probe only shows that a transfer handle can be made, and it is freed at once.
  std::unique_ptr<CURL, EasyDeleter> probe(curl_easy_init());
  if (!probe) return std::unexpected(std::string("libcurl could not create a transfer handle"));
  return std::make_shared<const Client>(options);
}

std::expected<Response, Failure> Client::send(const Request& request) const {
  Response response;
  Receiver receiver;
  receiver.head = [&](const Response& head) {
    response = head;
    return true;
  };
  receiver.body = [&](std::string_view piece) {
    response.body.append(piece);
    return true;
  };
  if (auto done = stream(request, receiver); !done) return std::unexpected(std::move(done.error()));
  return response;
}

std::expected<void, Failure> Client::stream(const Request& request, const Receiver& receiver) const {
  // Every error before or during sending is reported at the Send stage.
  const auto fail = [](std::string message) { return std::unexpected(Failure{FailureStage::Send, std::move(message)}); };

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return fail("libcurl could not create a transfer handle");
  CURL* e = easy.get();

  std::unique_ptr<curl_slist, ListDeleter> headers;
  for (const auto& header : request.headers) {
    if (header.name.empty() || !safe_header_text(header.name) || !safe_header_text(header.value) ||
        header.name.find(':') != std::string::npos) {
      return fail("invalid header");
    }
    // "Name;" sends a header with an empty value; "Name:" would remove it.
    const std::string line = header.value.empty() ? header.name + ";" : header.name + ": " + header.value;
    // curl_slist_append returns null and leaves the list intact on failure, so headers still owns
    // and frees the list on that early return.
    curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
    if (grown == nullptr) return fail("out of memory");
    (void)headers.release();
    // After the first append the call returns the same head pointer, so headers is released before
    // it is reset; resetting without releasing would free the list it is about to own.
    headers.reset(grown);
  }

  // libcurl would otherwise announce larger bodies with "Expect: 100-continue" and wait for a go-ahead.
  if (curl_slist* grown = curl_slist_append(headers.get(), "Expect:"); grown != nullptr) {
    (void)headers.release();
    headers.reset(grown);
  } else {
    return fail("out of memory");
  }

  Exchange exchange;
  exchange.easy = e;
  exchange.receiver = &receiver;
  // The flag is borrowed from the request's shared_ptr, which outlives curl_easy_perform.
  exchange.cancel = request.cancel.get();
  exchange.following = options_.max_redirects.has_value();
  // libcurl writes failure details into this buffer, so it must stay in scope until the transfer
  // ends.
  char detail[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, detail);
  curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
  // Only http and https are allowed, for the first URL and for every redirect target.
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Stops libcurl from using signals for its timeouts, which a multithreaded process needs.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.timeout.count()));
  if (options_.connect_timeout) {
    // libcurl reads 0 as its own default connect limit, so the value is raised to at least 1 ms; a
    // configured 0 ms becomes 1 ms.
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(options_.connect_timeout->count(), 1)));
  }
  if (options_.max_redirects) {
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    // Clamped so a huge count still fits in a long.
    curl_easy_setopt(e, CURLOPT_MAXREDIRS,
                     static_cast<long>(std::min<std::uint64_t>(*options_.max_redirects, std::numeric_limits<long>::max())));
  }
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &exchange);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &exchange);
  // The progress callback is installed only when something can cancel; setting NOPROGRESS to 0 is
  // what makes libcurl call it.
  if (receiver.cancelled || request.cancel) {
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, &exchange);
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  }
  // A GET that carries a body takes the last branch: it is sent as a custom GET method with that
  // body.
  if (request.method == "GET" && !request.body) {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    // POSTFIELDS alone already means POST, so only other methods are named explicitly.
    if (request.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    // libcurl keeps the pointer, not a copy: it must live until the transfer ends.
    static const char empty_body[] = "";
    // A missing body is sent with length 0. The explicit size also sends a body that contains NUL
    // bytes in full.
    const char* body = request.body ? request.body->c_str() : empty_body;
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body ? request.body->size() : 0));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, body);
  }
  // The list stays owned by headers, which remains in scope until curl_easy_perform returns.
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());

  const CURLcode code = curl_easy_perform(e);
  if (code != CURLE_OK) {
    // A failure after the final head was read counts as a body failure. For example, a timeout
    // midway through the body gives ReadBody.
    const auto stage = exchange.head_complete ? FailureStage::ReadBody : FailureStage::Send;
    return std::unexpected(Failure{stage, curl_failure_text(code, detail)});
  }
  // A reply without a body (or to HEAD) has not handed its head over yet.
  if (!deliver_head(exchange)) return std::unexpected(Failure{FailureStage::ReadBody, "stopped by the receiver"});
  return {};
}

}  // namespace http
