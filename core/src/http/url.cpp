/*
 * Wraps a libcurl URL handle in Handle, which Url owns through unique_ptr. A copy duplicates the
 * handle with curl_url_dup, and a move hands it over. parse, resolve and append_query_pair all go
 * through curl_url_set and return the URL API's error text. The getters each read one part through
 * get_part and yield an empty string when that part is missing.
 */
#include "http/url.h"

#include <curl/curl.h>

namespace http {

// Frees the libcurl handle on destruction. It cannot be copied, so exactly one owner frees it.
struct Url::Handle {
  CURLU* url;
  explicit Handle(CURLU* u) : url(u) {}
  ~Handle() { curl_url_cleanup(url); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
};

namespace {

std::string url_error(CURLUcode code) { return curl_url_strerror(code); }

// curl_url_get allocates the text, so it is copied and released with curl_free. A missing part,
// such as an absent query, gives nullopt.
std::optional<std::string> get_part(CURLU* url, CURLUPart part) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, 0) != CURLUE_OK || text == nullptr) return std::nullopt;
  std::string out(text);
  curl_free(text);
  return out;
}

}  // namespace

Url::Url(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}

Url::Url(const Url& other) : handle_(std::make_unique<Handle>(curl_url_dup(other.handle_->url))) {
  // curl_url_dup returns null when it cannot allocate, which is reported as bad_alloc.
  if (handle_->url == nullptr) throw std::bad_alloc();
}

Url& Url::operator=(const Url& other) {
  // Copying into a temporary first leaves *this unchanged if the copy throws.
  if (this != &other) *this = Url(other);
  return *this;
}

Url::Url(Url&&) noexcept = default;
Url& Url::operator=(Url&&) noexcept = default;
Url::~Url() = default;

std::expected<Url, std::string> Url::parse(std::string_view text) {
  auto handle = std::make_unique<Handle>(curl_url());
  if (handle->url == nullptr) return std::unexpected(url_error(CURLUE_OUT_OF_MEMORY));
  // curl_url_set needs a NUL-terminated string, and a string_view need not end in one.
  const std::string owned(text);
  if (const auto code = curl_url_set(handle->url, CURLUPART_URL, owned.c_str(), 0); code != CURLUE_OK) {
    return std::unexpected(url_error(code));
  }
  return Url(std::move(handle));
}

std::expected<Url, std::string> Url::resolve(std::string_view reference) const {
  // The reference is applied to a copy, so this URL stays as it was when resolving fails.
  Url out(*this);
  const std::string owned(reference);
  // With a URL already set, libcurl takes the text as relative to it.
  if (const auto code = curl_url_set(out.handle_->url, CURLUPART_URL, owned.c_str(), 0); code != CURLUE_OK) {
    return std::unexpected(url_error(code));
  }
  return out;
}

std::expected<void, std::string> Url::append_query_pair(std::string_view key, std::string_view value) {
  std::string pair(key);
  pair += '=';
  pair += value;
  // Encodes everything but the first "=", so a "=" or "&" in the value cannot add another pair.
  if (const auto code = curl_url_set(handle_->url, CURLUPART_QUERY, pair.c_str(), CURLU_APPENDQUERY | CURLU_URLENCODE);
      code != CURLUE_OK) {
    return std::unexpected(url_error(code));
  }
  return {};
}

std::string Url::to_string() const { return get_part(handle_->url, CURLUPART_URL).value_or(""); }
std::string Url::scheme() const { return get_part(handle_->url, CURLUPART_SCHEME).value_or(""); }
std::string Url::host() const { return get_part(handle_->url, CURLUPART_HOST).value_or(""); }
std::string Url::path() const { return get_part(handle_->url, CURLUPART_PATH).value_or(""); }
std::optional<std::string> Url::query() const { return get_part(handle_->url, CURLUPART_QUERY); }

// Only ASCII letters are lowered, so "LocalHost" matches. Other 127.x.x.x addresses and other
// spellings of the addresses do not.
bool Url::is_loopback_host() const {
  std::string name = host();
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // The IPv6 loopback is compared with its brackets, because host() keeps them.
  return name == "localhost" || name == "127.0.0.1" || name == "[::1]";
}

}  // namespace http
