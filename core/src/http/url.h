#pragma once

// Absolute URLs through libcurl's URL API: parsing, resolving a relative reference against a base,
// appending a form-encoded query pair, and the serialised form. Query values reach a URL only
// through append_query_pair, never by pasting text together.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace http {

class Url {
 public:
  // An absolute URL with a scheme libcurl speaks; the error is the URL API's text.
  static std::expected<Url, std::string> parse(std::string_view text);

  Url(const Url& other);
  Url& operator=(const Url& other);
  Url(Url&&) noexcept;
  Url& operator=(Url&&) noexcept;
  ~Url();

  // `reference` resolved against this URL: a path beginning with "/" replaces the path, one
  // beginning with "//" keeps only the scheme, anything else is resolved against the path's last
  // "/", and an absolute URL stands on its own.
  std::expected<Url, std::string> resolve(std::string_view reference) const;

  // Appends "key=value" to the query, form-encoded (space as "+", reserved characters as %XX).
  std::expected<void, std::string> append_query_pair(std::string_view key, std::string_view value);

  std::string to_string() const;
  std::string scheme() const;
  // The host as written, IPv6 addresses with their brackets.
  std::string host() const;
  std::string path() const;
  std::optional<std::string> query() const;

  // Whether the host names this machine's loopback interface: "localhost", 127.0.0.1 or [::1].
  bool is_loopback_host() const;

  struct Handle;

 private:
  explicit Url(std::unique_ptr<Handle> handle);
  std::unique_ptr<Handle> handle_;
};

}  // namespace http
