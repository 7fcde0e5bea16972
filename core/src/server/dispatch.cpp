/*
 * Turns one JSON-RPC 2.0 request text into exactly one reply text. dispatch parses with a nesting
 * limit, pulls out id, method and params, and runs the method through dispatch_method. It logs
 * each outcome and writes either a result reply or an error reply. Every failure, including a
 * failure to serialise the reply, still ends in some reply text: at worst the fixed
 * SERIALIZE_ERROR_REPLY.
 */
#include "server/dispatch.h"

#include <fmt/format.h>

#include "logging/logging.h"
#include "server/method_table.h"
#include "server/user_action.h"
#include "telemetry/telemetry.h"

namespace server {
namespace {

constexpr std::string_view LOG_TARGET = "corvane::server::handler";

struct TooDeep {};

}  // namespace

// The callback gets the depth outside each new container. The 128th nested container opens at
// depth 127, and 127 + 1 >= 128 refuses it, so at most 127 levels get through. Syntax errors come
// back as a discarded value rather than an exception. TooDeep and any other exception are caught
// and give nullopt.
std::optional<nlohmann::json> parse_request_text(std::string_view text) {
  // The callback sees each container start with the number of containers around it.
  auto limit_depth = [](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
    if ((event == nlohmann::json::parse_event_t::object_start || event == nlohmann::json::parse_event_t::array_start) &&
        depth + 1 >= MAX_REQUEST_NESTING) {
      throw TooDeep{};
    }
    return true;
  };
  try {
    auto value = nlohmann::json::parse(text.begin(), text.end(), limit_depth, /*allow_exceptions=*/false);
    if (value.is_discarded()) return std::nullopt;
    return value;
  } catch (const TooDeep&) {
    return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::expected<std::string, std::string> reply_text(const nlohmann::json& reply) {
  try {
    // Indent -1 writes compact text. Invalid UTF-8 is replaced instead of throwing. The catch
    // covers any other failure of dump.
    return reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::string error_response(const nlohmann::json& id, std::int32_t code, std::string_view message) {
  try {
    nlohmann::json reply = {
        {"jsonrpc", "2.0"},
        {"error", {{"code", code}, {"message", message}}},
        {"id", id},
    };
    // When reply_text fails, control falls through to the fixed reply below.
    if (auto text = reply_text(reply)) return std::move(*text);
  } catch (const std::exception&) {
  }
  return std::string(SERIALIZE_ERROR_REPLY);
}

std::string format_request_id(const nlohmann::json& id) {
  if (id.is_null()) return "null";
  // A string id is logged by its content, so the string "null" and a null id log alike. A number
  // id 7 logs as 7.
  if (id.is_string()) return id.get<std::string>();
  return reply_text(id).value_or("<invalid>");
}

std::expected<std::string, std::string> str_param(const nlohmann::json& params, std::string_view key) {
  if (params.is_object()) {
    auto it = params.find(key);
    if (it != params.end() && it->is_string()) return it->get<std::string>();
  }
  return std::unexpected(fmt::format("Missing param: {}", key));
}

std::string dispatch(const ServerState& state, std::string_view text) {
  auto request = parse_request_text(text);
  if (!request) {
    logging::warn(LOG_TARGET, "websocket request parse error", {{"payload_bytes", text.size()}});
    return error_response(nullptr, PARSE_ERROR, "Parse error");
  }

  // Defaults for a request that is not an object, such as an array: null id, no method and empty
  // params, which lead to INVALID_REQUEST.
  nlohmann::json id = nullptr;
  const nlohmann::json* method = nullptr;
  nlohmann::json params = nlohmann::json::object();
  if (request->is_object()) {
    if (auto it = request->find("id"); it != request->end()) id = *it;
    // The pointer refers into *request, which outlives its use here. Any method that is not a
    // string counts as missing.
    if (auto it = request->find("method"); it != request->end() && it->is_string()) method = &*it;
    // Params are copied as given, whatever their type. The methods themselves decide whether the
    // value is usable.
    if (auto it = request->find("params"); it != request->end()) params = *it;
  }
  if (method == nullptr) {
    logging::warn(LOG_TARGET, "websocket request missing method", {{"request_id", format_request_id(id)}});
    return error_response(id, INVALID_REQUEST, "Invalid Request: missing method");
  }
  // Safe to take by reference because the method was checked to be a string.
  const auto& method_name = method->get_ref<const std::string&>();

  auto result = dispatch_method(state, method_name, params);
  if (!result) {
    logging::warn(LOG_TARGET, "websocket request failed",
                  {{"error", result.error()}, {"method", method_name}, {"request_id", format_request_id(id)}});
    return error_response(id, METHOD_ERROR, result.error());
  }
  // Telemetry records only methods that succeeded, after they ran.
  if (telemetry::is_enabled()) track_user_action(state, method_name, params);
  logging::debug(LOG_TARGET, "websocket request completed",
                 {{"method", method_name}, {"request_id", format_request_id(id)}, {"payload_bytes", text.size()}});

  try {
    // The result and id are moved into the reply, since neither is used again.
    nlohmann::json reply = {{"jsonrpc", "2.0"}, {"result", std::move(*result)}, {"id", std::move(id)}};
    if (auto reply_str = reply_text(reply)) return std::move(*reply_str);
  } catch (const std::exception&) {
  }
  return std::string(SERIALIZE_ERROR_REPLY);
}

}  // namespace server
