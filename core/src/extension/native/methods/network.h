#pragma once

// The request options of the native HTTP methods, read from their JSON arguments.

#include <cstdint>
#include <expected>
#include <string>

#include <nlohmann/json.hpp>

#include "extension/handles/http_handles.h"

namespace plugin::extension::native::methods {

// In this order, the first failure being the result: "headers" (an object, or an array of
// {name, value}), "body" or "json" (not both), the response size limit, "method", "url" (required),
// the request time-out (`default_timeout_ms` when none), the connect time-out, follow_redirects
// (default true) and max_redirects. A value of the wrong kind counts as absent.
std::expected<HttpRequestOptions, std::string> http_options_from_json(const nlohmann::json& args,
                                                                      std::uint64_t default_timeout_ms);

}  // namespace plugin::extension::native::methods
