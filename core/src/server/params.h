#pragma once

// How method handlers read their parameters. Every reader takes the request's params value as
// given (any JSON value; not an object means every parameter is absent). Required readers fail
// with the text the client sees; the others never fail and say "not given" instead.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "manager/dto/dto.h"
#include "server/dispatch.h"

namespace server {

// The text of a string member; none for anything else (absent, null, another type).
std::optional<std::string> optional_str_param(const nlohmann::json& params, std::string_view key);

// A text that may be cleared: a string gives its text, absent or null give none, any other value
// fails with `invalid_message`.
std::expected<std::optional<std::string>, std::string> nullable_str_param(const nlohmann::json& params,
                                                                          std::string_view key,
                                                                          std::string_view invalid_message);

// A required JSON boolean: anything else (absent, null, "true", 1) fails with "Missing param: {key}".
std::expected<bool, std::string> bool_param(const nlohmann::json& params, std::string_view key);

// True only for JSON true.
bool flag_param(const nlohmann::json& params, std::string_view key);

// A JSON integer, 0 or more, written without fraction or exponent, that fits 64 bits; none for
// anything else (negative, fractional, exponent form, another type).
std::optional<std::uint64_t> count_param(const nlohmann::json& params, std::string_view key);

// The member itself, when present (null included).
const nlohmann::json* present_param(const nlohmann::json& params, std::string_view key);

// "port" (required text), then "outputId" and "segmentId" (optional texts). The combination is
// the operations' to check.
std::expected<manager::dto::ScopeRef, std::string> scope_params(const nlohmann::json& params);

}  // namespace server
