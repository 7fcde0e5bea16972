// The group "HTTP": ext.net.http = {request, stream, open, read, close} and the flat functions
// http_request, http_open, http_read and http_close. The blocking request runs on the extension's
// thread without the table; the stream functions hold the extension's HTTP table lock for their
// whole duration, the wait for an event and for a worker included.

#include <array>
#include <optional>
#include <type_traits>
#include <string>
#include <utility>
#include <variant>

#include "extension/lua/groups.h"
#include "extension/lua/net_group.h"
#include "extension/lua/readers.h"
#include "extension/operations/network.h"
#include "plugin/runtime/lua/text.h"
#include "plugin/runtime/lua/value.h"

namespace lua_extension {

namespace {

using plugin::extension::HttpHandles;
using plugin::extension::HttpHeaderList;
using plugin::extension::HttpRequestOptions;
using plugin::extension::HttpStreamEvent;

// The text a header value gets: booleans, integers in decimal, floats as the shortest decimal that
// reads back the same, strings unchanged; none for any other type.
std::optional<std::expected<std::string, std::string>> header_value_text(lua_State* state, int index) {
  switch (lua_type(state, index)) {
    case LUA_TBOOLEAN:
      return std::string(lua_toboolean(state, index) != 0 ? "true" : "false");
    case LUA_TNUMBER:
      if (lua_isinteger(state, index)) return lua::lua_integer_text(lua_tointeger(state, index));
      return lua::float_print_text(lua_tonumber(state, index));
    case LUA_TSTRING:
      return lua::text_value(state, index);
    default:
      return std::nullopt;
  }
}

// The headers table in the interpreter's traversal order: string keys only, values as above.
std::expected<HttpHeaderList, std::string> parse_headers(lua_State* state, int index) {
  HttpHeaderList headers;
  if (lua_type(state, index) <= LUA_TNIL) return headers;
  if (!lua_istable(state, index)) return std::unexpected(lua::conversion_cause(state, index, "table"));
  index = lua_absindex(state, index);
  if (!lua_checkstack(state, 3)) return std::unexpected(std::string("stack overflow"));
  lua_pushnil(state);
  // lua_next raises only for a key the traversal did not hand out; the table is not changed here.
  while (lua_next(state, index) != 0) {
    const auto pair = [&]() -> std::expected<std::pair<std::string, std::string>, std::string> {
      if (lua_type(state, -2) != LUA_TSTRING) return std::unexpected(std::string("HTTP headers must use string keys"));
      auto name = lua::text_value(state, -2);
      if (!name) return std::unexpected(std::move(name.error()));
      auto value = header_value_text(state, -1);
      if (!value) return std::unexpected("Invalid value for HTTP header '" + *name + "'");
      if (!*value) return std::unexpected(std::move(value->error()));
      return std::pair{std::move(*name), std::move(**value)};
    }();
    lua_pop(state, 1);
    if (!pair) {
      lua_pop(state, 1);
      return std::unexpected(std::move(pair.error()));
    }
    headers.push_back(std::move(*pair));
  }
  return headers;
}

// The options of a request or stream, checked in their order; the first failure is the result.
std::expected<HttpRequestOptions, std::string> parse_request_options(lua_State* state, int index,
                                                                     std::uint64_t default_timeout_ms) {
  static constexpr std::array<const char*, 10> names = {
      "method",        "url",           "follow_redirects", "timeout_ms", "connect_timeout_ms",
      "max_response_bytes", "max_redirects", "headers",          "body",       "json"};
  const lua::StackGuard pop(state);  // the fields
  if (auto pushed = push_fields(state, index, names); !pushed) return std::unexpected(std::move(pushed.error()));
  const int base = pop.top() + 1;
  HttpRequestOptions options;

  if (lua_type(state, base) > LUA_TNIL) {
    auto method = lua::text_value(state, base);
    if (!method) return std::unexpected(std::move(method.error()));
    options.method = std::move(*method);
  }
  auto url = lua::text_value(state, base + 1);
  if (!url) return std::unexpected(std::move(url.error()));
  options.url = std::move(*url);
  options.follow_redirects = lua_type(state, base + 2) <= LUA_TNIL || lua_toboolean(state, base + 2) != 0;

  auto timeout = optional_u64(state, base + 3, "timeout_ms");
  if (!timeout) return std::unexpected(std::move(timeout.error()));
  options.timeout_ms = timeout->value_or(default_timeout_ms);
  auto connect_timeout = optional_u64(state, base + 4, "connect_timeout_ms");
  if (!connect_timeout) return std::unexpected(std::move(connect_timeout.error()));
  options.connect_timeout_ms = *connect_timeout;
  auto max_bytes = optional_u64(state, base + 5, "max_response_bytes");
  if (!max_bytes) return std::unexpected(std::move(max_bytes.error()));
  options.max_response_bytes = max_bytes->value_or(extension_ops::HTTP_MAX_RESPONSE_BYTES);
  auto max_redirects = optional_u64(state, base + 6, "max_redirects");
  if (!max_redirects) return std::unexpected(std::move(max_redirects.error()));
  options.max_redirects = *max_redirects;
  if (auto checked = extension_ops::check_max_response_bytes(options.max_response_bytes); !checked) {
    return std::unexpected(std::move(checked.error()));
  }

  auto headers = parse_headers(state, base + 7);
  if (!headers) return std::unexpected(std::move(headers.error()));
  options.headers = std::move(*headers);

  // The body: a string's bytes unchanged, or the JSON text of any value; not both.
  auto body = lua::convert(state, base + 8, std::type_identity<std::optional<lua::Bytes>>{});
  if (!body) return std::unexpected(std::move(body.error()));
  const bool json = lua_type(state, base + 9) > LUA_TNIL;
  if (*body && json) return std::unexpected(std::string(extension_ops::HTTP_BODY_AND_JSON));
  if (json) {
    auto value = value::lua_value_to_json(state, base + 9);
    if (!value) return std::unexpected(std::move(value.error()));
    extension_ops::set_json_body(options, *value);
  } else if (*body) {
    options.body = std::string((*body)->view());
  }
  return options;
}

// Pushes a table from each header name to its value; a later pair overwrites an earlier one.
void push_headers(lua_State* state, const HttpHeaderList& headers) {
  lua_createtable(state, 0, static_cast<int>(headers.size()));
  for (const auto& header : headers) {
    lua_pushlstring(state, header.first.data(), header.first.size());
    lua_pushlstring(state, header.second.data(), header.second.size());
    lua_rawset(state, -3);
  }
}

void set_text(lua_State* state, const char* key, const std::string& text) {
  lua_pushlstring(state, text.data(), text.size());
  lua_setfield(state, -2, key);
}

// {ok, status, url, headers, body}, or the head event with type "headers" and no body.
template <class Response>
lua::Pusher response_pusher(Response response, const char* type) {
  return [response = std::move(response), type](lua_State* state) noexcept -> int {
    lua_createtable(state, 0, 6);
    if (type != nullptr) {
      lua_pushstring(state, type);
      lua_setfield(state, -2, "type");
    }
    lua_pushboolean(state, response.ok ? 1 : 0);
    lua_setfield(state, -2, "ok");
    lua_pushinteger(state, static_cast<lua_Integer>(response.status));
    lua_setfield(state, -2, "status");
    set_text(state, "url", response.url);
    push_headers(state, response.headers);
    lua_setfield(state, -2, "headers");
    if constexpr (std::is_same_v<Response, plugin::extension::HttpResponseData>) set_text(state, "body", response.body);
    return 1;
  };
}

// {type = "headers", ...}, {type = "chunk", data}, {type = "done"}, {type = "error", message}.
lua::Pusher event_pusher(HttpStreamEvent event) {
  if (auto* head = std::get_if<plugin::extension::HttpResponseHead>(&event)) {
    return response_pusher(std::move(*head), "headers");
  }
  return [event = std::move(event)](lua_State* state) noexcept -> int {
    lua_createtable(state, 0, 2);
    if (const auto* chunk = std::get_if<plugin::extension::HttpChunk>(&event)) {
      lua_pushliteral(state, "chunk");
      lua_setfield(state, -2, "type");
      set_text(state, "data", chunk->bytes);
    } else if (const auto* error = std::get_if<plugin::extension::HttpError>(&event)) {
      lua_pushliteral(state, "error");
      lua_setfield(state, -2, "type");
      set_text(state, "message", error->message);
    } else {
      lua_pushliteral(state, "done");
      lua_setfield(state, -2, "type");
    }
    return 1;
  };
}

lua::Outcome request(lua_State* state, lua::Table table) {
  auto options = parse_request_options(state, table.index, extension_ops::HTTP_REQUEST_TIMEOUT_MS);
  if (!options) return std::unexpected(std::move(options.error()));
  auto response = HttpHandles::request(*options);
  if (!response) return std::unexpected(std::move(response.error()));
  return lua::results(response_pusher(std::move(*response), nullptr));
}

lua::Outcome open(lua_State* state, lua::Table table) {
  auto options = parse_request_options(state, table.index, extension_ops::HTTP_STREAM_TIMEOUT_MS);
  if (!options) return std::unexpected(std::move(options.error()));
  auto handle = group_table<HttpTableBox>(state).with_lock(
      [&](HttpHandles& handles) { return handles.stream(std::move(*options)); });
  if (!handle) return std::unexpected(std::move(handle.error()));
  return lua::results(static_cast<lua_Integer>(*handle));
}

lua::Outcome read(lua_State* state, lua::I64 handle, std::optional<lua::U64> timeout_ms) {
  auto event = group_table<HttpTableBox>(state).with_lock([&](HttpHandles& handles) {
    return handles.read_event(handle_of(handle), timeout_ms ? timeout_ms->value : 0);
  });
  if (!event) return std::unexpected(std::move(event.error()));
  if (!*event) return lua::results(lua::Nil{});
  return lua::results(event_pusher(std::move(**event)));
}

lua::Outcome close(lua_State* state, lua::I64 handle) {
  auto closed =
      group_table<HttpTableBox>(state).with_lock([&](HttpHandles& handles) { return handles.close(handle_of(handle)); });
  if (!closed) return std::unexpected(std::move(closed.error()));
  return lua::results();
}

}  // namespace

std::expected<void, std::string> register_http(const Installer& ext, const Installer& net, SharedHttp& table) {
  table = std::make_shared<util::Synchronized<HttpHandles>>("extension HTTP handles");
  return install_group(ext, net, "http", HttpTableBox{table}, {
      {lua::function<&request>(), {"request"}, {"http_request"}},
      {lua::function<&open>(), {"stream", "open"}, {"http_open"}},
      {lua::function<&read>(), {"read"}, {"http_read"}},
      {lua::function<&close>(), {"close"}, {"http_close"}},
  });
}

}  // namespace lua_extension
