/*
 * Implements the HTTP check and the JSON body setter that both bindings apply to request options
 * before a request is sent.
 */
#include "extension/operations/network.h"

namespace extension_ops {

std::expected<void, std::string> check_max_response_bytes(std::uint64_t max_response_bytes) {
  if (max_response_bytes == 0) return std::unexpected(std::string("max_response_bytes must be greater than 0"));
  return {};
}

void set_json_body(plugin::extension::HttpRequestOptions& options, const nlohmann::json& value) {
  plugin::extension::http::merge_content_type(options.headers, "application/json");
  // An indent of -1 gives compact text, ensure_ascii false keeps non-ASCII characters as UTF-8,
  // and invalid UTF-8 is replaced instead of throwing.
  options.body = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace extension_ops
