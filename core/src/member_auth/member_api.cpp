/*
 * Builds the member service's endpoint addresses from an environment variable or the built-in
 * base, holds the process's one lazily created HTTP client, and turns reply bodies, language tags
 * and member records into the forms the rest of the code uses. configured_member_api_base_url is
 * read again on every call, so member_api_url and normalize_member_user both follow a changed
 * environment from their next call on. The only state kept between calls is the client cell inside
 * http_client.
 */
#include "member_auth/member_api.h"

#include <stdlib.h>

#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "interface/identity.h"
#include "logging/logging.h"
#include "member_auth/build_config.h"
#include "member_auth/log_target.h"
#include "record/error.h"
#include "util/utf8.h"

namespace member_auth {

namespace {

constexpr auto REQUEST_TIMEOUT = std::chrono::seconds(30);
constexpr std::string_view INVALID_URL = "Invalid member API URL: ";

// The error has no status, so user_text shows only this prefixed message.
MemberApiError invalid_url(std::string_view cause) { return MemberApiError{std::string(INVALID_URL) + std::string(cause), {}}; }

}  // namespace

std::string MemberApiError::user_text() const {
  if (!status) return message;
  return fmt::format("member API returned HTTP {}: {}", *status, message);
}

std::string configured_member_api_base_url() {
  const std::string name(MEMBER_API_BASE_URL_ENV);
  // A value that is not valid UTF-8 is treated like an unset or blank one and falls back to the
  // built-in address.
  if (const char* value = ::getenv(name.c_str()); value != nullptr && util::is_valid_utf8(value)) {
    const std::string_view trimmed = interface::trim_white_space(value);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return std::string(build_config::default_member_api_base_url);
}

std::expected<http::Url, MemberApiError> member_api_url(std::string_view path) {
  std::string base = configured_member_api_base_url();
  if (base.empty()) return std::unexpected(invalid_url("no member service is configured"));
  if (!base.ends_with('/')) base += '/';
  auto parsed = http::Url::parse(base);
  if (!parsed) return std::unexpected(invalid_url(parsed.error()));
  const std::string scheme = parsed->scheme();
  // Only the base address is checked here; plain http passes only when is_loopback_host accepts
  // the host, and the refusal is logged with the scheme alone.
  if (scheme != "https" && !(scheme == "http" && parsed->is_loopback_host())) {
    logging::warn(LOG_TARGET, "[member_auth] member API URL refused", {{"err", "insecure scheme"}, {"scheme", scheme}});
    return std::unexpected(invalid_url("insecure scheme"));
  }
  while (path.starts_with('/')) path.remove_prefix(1);
  auto endpoint = parsed->resolve(path);
  if (!endpoint) return std::unexpected(invalid_url(endpoint.error()));
  return std::move(*endpoint);
}

std::expected<std::shared_ptr<const http::Client>, std::string> http_client() {
  // Initialised once; callers arriving together wait for the first.
  static const auto cell = []() -> std::expected<std::shared_ptr<const http::Client>, std::string> {
    auto client = http::Client::create(http::ClientOptions{REQUEST_TIMEOUT});
    if (!client) return std::unexpected("Failed to create HTTP client: " + client.error());
    return std::move(*client);
  }();
  return cell;
}

std::string user_facing_response_message(std::string_view body) {
  const std::string_view trimmed = interface::trim_white_space(body);
  if (trimmed.empty()) return "Empty response";
  // Parsing without exceptions yields a discarded value for text that is not JSON, and that text
  // is then shown trimmed as it stands.
  const auto json = nlohmann::json::parse(trimmed, nullptr, false);
  if (json.is_discarded()) return std::string(trimmed);
  // A non-string "message" falls through to the "error" object and then to the whole body:
  // {"message":5} gives the text {"message":5}, while {"error":{"message":"expired"}} gives
  // "expired".
  if (json.is_object()) {
    if (const auto message = json.find("message"); message != json.end() && message->is_string()) {
      return message->get<std::string>();
    }
    if (const auto error = json.find("error"); error != json.end() && error->is_object()) {
      if (const auto inner = error->find("message"); inner != error->end() && inner->is_string()) {
        return inner->get<std::string>();
      }
    }
  }
  return std::string(trimmed);
}

std::string normalize_language(const std::optional<std::string>& language) {
  if (!language) return "en-US";
  std::string lowered(interface::trim_white_space(*language));
  // Only ASCII letters are lowered; other bytes are left as they are, so " ZH-TW " becomes "zh-tw"
  // and maps to "zh-CN".
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lowered == "zh" || lowered == "zh-cn" || lowered == "zh-tw") return "zh-CN";
  return "en-US";
}

MemberUser normalize_member_user(MemberUser user) {
  if (!user.avatar_url) return user;
  const std::string trimmed(interface::trim_white_space(*user.avatar_url));
  if (trimmed.empty()) {
    user.avatar_url.reset();
    return user;
  }
  user.avatar_url = trimmed;
  // Only an address beginning with "/" is resolved; any other trimmed address is kept as it is.
  // The base is parsed here without the scheme check of member_api_url, and a failed parse or
  // resolve keeps the trimmed address.
  if (trimmed.starts_with('/')) {
    if (auto base = http::Url::parse(configured_member_api_base_url())) {
      if (auto resolved = base->resolve(trimmed)) user.avatar_url = resolved->to_string();
    }
  }
  return user;
}

}  // namespace member_auth
