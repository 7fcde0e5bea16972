#pragma once

// The JSON-RPC 2.0 envelope: one request text in, exactly one reply text out. Replies are written
// compactly with every object's keys sorted, results included.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "server/state_fwd.h"

namespace server {

// The reply when a reply cannot be serialised: a fixed text.
inline constexpr std::string_view SERIALIZE_ERROR_REPLY =
    R"({"jsonrpc":"2.0","error":{"code":-32603,"message":"serialize error"},"id":null})";

inline constexpr std::int32_t PARSE_ERROR = -32700;
inline constexpr std::int32_t INVALID_REQUEST = -32600;
inline constexpr std::int32_t METHOD_ERROR = -1;

// Arrays and objects nested this deep or deeper are a parse error.
inline constexpr int MAX_REQUEST_NESTING = 128;

// The reply to one request text; never fails. Runs the method on the calling thread.
std::string dispatch(const ServerState& state, std::string_view text);

// Strict JSON (one value, white space only after it, valid UTF-8) nested less than
// MAX_REQUEST_NESTING deep; nothing otherwise.
std::optional<nlohmann::json> parse_request_text(std::string_view text);

// {"error":{"code":CODE,"message":MESSAGE},"id":ID,"jsonrpc":"2.0"}, or the fixed serialise-error
// reply.
std::string error_response(const nlohmann::json& id, std::int32_t code, std::string_view message);

// The request id as logs show it: "null", a string's content, or any other value's compact text
// ("<invalid>" when that cannot be written).
std::string format_request_id(const nlohmann::json& id);

// A required text parameter: a copy of the string member `key` of the params object, or the error
// "Missing param: {key}" (absent, null, not a string, or params not an object).
std::expected<std::string, std::string> str_param(const nlohmann::json& params, std::string_view key);

// Compact text with sorted keys; invalid UTF-8 in strings is replaced, never an error.
std::expected<std::string, std::string> reply_text(const nlohmann::json& reply);

}  // namespace server
