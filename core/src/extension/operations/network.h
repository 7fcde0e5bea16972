#pragma once

// The binding-neutral part of extension HTTP: the defaults both bindings apply to request options,
// the checks they share and the JSON body with its content type. The bindings read their own
// argument forms and shape the replies themselves.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "extension/handles/http_handles.h"

namespace extension_ops {

// The request time-out when none is given: a blocking request, a stream.
inline constexpr std::uint64_t HTTP_REQUEST_TIMEOUT_MS = 30000;
inline constexpr std::uint64_t HTTP_STREAM_TIMEOUT_MS = 60000;
// The largest response body when none is given (4 MiB).
inline constexpr std::uint64_t HTTP_MAX_RESPONSE_BYTES = 4194304;

inline constexpr std::string_view HTTP_BODY_AND_JSON = "HTTP request options cannot include both body and json";

// "max_response_bytes must be greater than 0" for 0.
std::expected<void, std::string> check_max_response_bytes(std::uint64_t max_response_bytes);

// The body becomes the compact JSON text of `value` (members in byte order of their names) and
// "content-type: application/json" is added unless the headers name a content type already.
void set_json_body(plugin::extension::HttpRequestOptions& options, const nlohmann::json& value);

}  // namespace extension_ops
