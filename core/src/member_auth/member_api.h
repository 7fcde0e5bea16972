#pragma once

// The member service as this process reaches it: its base address, endpoint addresses, the one
// HTTP client of the process, and the texts made from its replies.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/client.h"
#include "http/url.h"
#include "member_auth/records.h"

namespace member_auth {

inline constexpr std::string_view MEMBER_API_BASE_URL_ENV = "CORVANE_MEMBER_API_BASE_URL";

// The failure of one exchange with the member service. `status` is present when the service
// answered (also with a 2xx reply that could not be decoded).
struct MemberApiError {
  std::string message;
  std::optional<std::uint16_t> status;

  // "member API returned HTTP <status>: <message>", or the message alone without a status.
  std::string user_text() const;
};

// The environment's CORVANE_MEMBER_API_BASE_URL, trimmed, when it is set, UTF-8 and not blank (read
// on every call); otherwise the built-in address, which is empty when the build names none.
std::string configured_member_api_base_url();

// The endpoint `path` under the base address (leading "/" of `path` dropped, appended to the base's
// path). Only https is accepted, and plain http for a loopback host; anything else fails, so a
// token never travels in clear text.
std::expected<http::Url, MemberApiError> member_api_url(std::string_view path);

// The process's HTTP client for the member service (30 s per request), created on first use;
// a creation failure is kept for the life of the process.
std::expected<std::shared_ptr<const http::Client>, std::string> http_client();

// The text for the user from a refused reply's body: "Empty response", the string "message", the
// string "message" of an "error" object, or else the trimmed body.
std::string user_facing_response_message(std::string_view body);

// "zh-CN" for "zh", "zh-cn" and "zh-tw" (trimmed, any ASCII case); "en-US" for everything else.
std::string normalize_language(const std::optional<std::string>& language);

// The member with its avatar address trimmed, blank ones dropped, and one beginning with "/"
// resolved against the base address. Never fails: any problem keeps the trimmed address.
MemberUser normalize_member_user(MemberUser user);

}  // namespace member_auth
