/*
 * Reads typed values out of a request's params by first locating the member with present_param,
 * which every other reader builds on. Each reader then decides from the member's JSON type whether
 * it is a value, absent, or an error.
 */
#include "server/params.h"

namespace server {

const nlohmann::json* present_param(const nlohmann::json& params, std::string_view key) {
  // Arrays, null and scalars have no members, so for them every key reads as absent.
  if (!params.is_object()) return nullptr;
  auto it = params.find(key);
  return it == params.end() ? nullptr : &*it;
}

std::optional<std::string> optional_str_param(const nlohmann::json& params, std::string_view key) {
  const auto* value = present_param(params, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

std::expected<std::optional<std::string>, std::string> nullable_str_param(const nlohmann::json& params,
                                                                          std::string_view key,
                                                                          std::string_view invalid_message) {
  const auto* value = present_param(params, key);
  // For example {"name": null} and {} both succeed with none, while {"name": 5} fails.
  if (value == nullptr || value->is_null()) return std::optional<std::string>();
  if (!value->is_string()) return std::unexpected(std::string(invalid_message));
  return value->get<std::string>();
}

std::expected<bool, std::string> bool_param(const nlohmann::json& params, std::string_view key) {
  const auto* value = present_param(params, key);
  if (value == nullptr || !value->is_boolean()) return std::unexpected("Missing param: " + std::string(key));
  return value->get<bool>();
}

bool flag_param(const nlohmann::json& params, std::string_view key) {
  const auto* value = present_param(params, key);
  return value != nullptr && value->is_boolean() && value->get<bool>();
}

std::optional<std::uint64_t> count_param(const nlohmann::json& params, std::string_view key) {
  const auto* value = present_param(params, key);
  if (value == nullptr) return std::nullopt;
  // The parser keeps integer and floating-point numbers apart, so a fraction or an exponent never
  // reads as an integer; numbers beyond 64 bits are parsed as floating point.
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  // Non-negative numbers parsed from text are stored unsigned, so this branch catches signed
  // values built in code; -1 or any float, even 3.0, falls through to none.
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value->get<std::int64_t>());
  }
  return std::nullopt;
}

std::expected<manager::dto::ScopeRef, std::string> scope_params(const nlohmann::json& params) {
  auto port = str_param(params, "port");
  // A port failure is passed on with str_param's own text; an outputId or segmentId of another
  // type reads as absent.
  if (!port) return std::unexpected(std::move(port.error()));
  return manager::dto::ScopeRef{std::move(*port), optional_str_param(params, "outputId"),
                                optional_str_param(params, "segmentId")};
}

}  // namespace server
