// The TCP and HTTP methods of native extensions. Each checks its permission, then that the
// extension has the table (it always has when the permission is held), reads its arguments in
// their order and runs the operation on the table with the table's lock held for the whole call:
// the connect, the wait of a read or write, the request, the wait for an event or a worker.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "extension/native/dispatch/args.h"
#include "extension/native/dispatch/gates.h"
#include "extension/native/host.h"
#include "extension/native/methods/areas.h"
#include "extension/native/methods/handle_tables.h"
#include "extension/native/methods/network.h"
#include "extension/operations/network.h"

namespace plugin::extension::native::methods {

namespace {

using nlohmann::json;

// Runs fn on the table under its lock; a lock broken by an earlier fault reads "<lock> poisoned".
template <class Table, class F>
auto locked(util::Synchronized<Table>& table, std::string_view lock, F&& fn) -> decltype(table.with_lock(fn)) {
  // An already poisoned table is refused before fn runs, with the caller's lock name in the error.
  if (table.is_poisoned()) return std::unexpected(util::poisoned_error(lock));
  auto result = table.with_lock(std::forward<F>(fn));
  // When fn's run leaves the table poisoned, an error beginning with the table's own poisoned text
  // is rewritten to start with the caller's lock name and keep the rest; any other error passes
  // through unchanged.
  if (!result && table.is_poisoned()) {
    const std::string own = util::poisoned_error(table.what());
    if (result.error().starts_with(own)) return std::unexpected(util::poisoned_error(lock) + result.error().substr(own.size()));
  }
  return result;
}

// These names appear only in error texts from locked, so an error names the mutex the same way
// whatever the table calls itself.
constexpr std::string_view TCP_LOCK = "network handles mutex";
constexpr std::string_view HTTP_LOCK = "http handles mutex";

// The first of the keys whose member is true or false.
std::optional<bool> first_bool(const json& args, std::initializer_list<std::string_view> keys) {
  // A key holding a non-boolean value is skipped rather than failing, so {"no_delay": 1,
  // "noDelay": true} gives true.
  for (const std::string_view key : keys) {
    const json* value = args::member(args, key);
    if (value != nullptr && value->is_boolean()) return value->get<bool>();
  }
  return std::nullopt;
}

// Absent, or not an unsigned integer, gives none: TCP calls pass that on unchanged, and http_read
// turns it into 0.
std::optional<std::uint64_t> timeout_field(const json& args) {
  return args::optional_u64_any(args, {"timeout_ms", "timeoutMs"});
}

// Closes the handle of "handle" in the table, read with the table's lock held: null.
template <class Table>
MethodResult close_in(std::expected<Table*, std::string> table, std::string_view lock, const json& args) {
  // The table is checked before the handle, so a missing table is reported ahead of a bad handle;
  // the handle itself is read with the lock held, and close's own error passes through unchanged.
  if (!table) return std::unexpected(std::move(table).error());
  auto closed = locked(**table, lock, [&](auto& handles) -> std::expected<void, std::string> {
    auto handle = args::usize_field(args, "handle");
    if (!handle) return std::unexpected(std::move(handle).error());
    return handles.close(*handle);
  });
  if (!closed) return std::unexpected(std::move(closed).error());
  return nullptr;
}

// ---- TCP ----

std::expected<util::Synchronized<NetworkHandles>*, std::string> tcp_table(const NativeExtensionHost& host) {
  // The kind "network" names the table in table_present's error.
  return table_present(host.tables.tcp, "network");
}

MethodResult tcp_connect(NativeExtensionHost& host, const json& args) {
  auto table = tcp_table(host);
  if (!table) return std::unexpected(std::move(table).error());
  // The port is read before the host, so a call missing both reports the port. The time-outs and
  // no_delay never fail: a value of the wrong kind counts as absent, and no_delay defaults to
  // false.
  auto port = args::u16_field(args, "port");
  if (!port) return std::unexpected(std::move(port).error());
  auto host_name = args::string_field(args, "host");
  if (!host_name) return std::unexpected(std::move(host_name).error());
  TcpConnectOptions options;
  options.host = std::move(*host_name);
  options.port = *port;
  options.connect_timeout_ms = args::optional_u64_any(args, {"connect_timeout_ms", "connectTimeoutMs"});
  options.read_timeout_ms = args::optional_u64_any(args, {"read_timeout_ms", "readTimeoutMs"});
  options.write_timeout_ms = args::optional_u64_any(args, {"write_timeout_ms", "writeTimeoutMs"});
  options.no_delay = first_bool(args, {"no_delay", "noDelay"}).value_or(false);
  // The lock spans the connect itself, so every other TCP call of this extension waits for it to
  // finish.
  auto handle = locked(**table, TCP_LOCK, [&](NetworkHandles& handles) { return handles.tcp_connect(options); });
  if (!handle) return std::unexpected(std::move(handle).error());
  return json{{"handle", *handle}};
}

template <bool exact>
MethodResult tcp_read(NativeExtensionHost& host, const json& args) {
  auto table = tcp_table(host);
  if (!table) return std::unexpected(std::move(table).error());
  auto handle = args::usize_field(args, "handle");
  if (!handle) return std::unexpected(std::move(handle).error());
  // The first of "len", "length" and "max_len" holding an unsigned integer wins; the error names
  // only max_len.
  const auto length = args::optional_u64_any(args, {"len", "length", "max_len"});
  if (!length) return std::unexpected(std::string("missing numeric field 'max_len'"));
  const auto timeout = timeout_field(args);
  auto bytes = locked(**table, TCP_LOCK, [&](NetworkHandles& handles) {
    // exact picks tcp_read_exact over tcp_read; as the operands of one conditional, both calls
    // must yield the same result type.
    return exact ? handles.tcp_read_exact(*handle, *length, timeout) : handles.tcp_read(*handle, *length, timeout);
  });
  if (!bytes) return std::unexpected(std::move(bytes).error());
  return args::bytes_response(*bytes);
}

template <bool all>
MethodResult tcp_write(NativeExtensionHost& host, const json& args) {
  auto table = tcp_table(host);
  if (!table) return std::unexpected(std::move(table).error());
  auto handle = args::usize_field(args, "handle");
  if (!handle) return std::unexpected(std::move(handle).error());
  // The data is read from "data", else "bytes", before the lock is taken, so bad data fails
  // without waiting on the lock.
  auto bytes = args::bytes_from_json(args::first_member(args, {"data", "bytes"}));
  if (!bytes) return std::unexpected(std::move(bytes).error());
  const auto timeout = timeout_field(args);
  auto written = locked(**table, TCP_LOCK, [&](NetworkHandles& handles) {
    // all picks tcp_write_all over tcp_write; either count is returned as "written".
    return all ? handles.tcp_write_all(*handle, *bytes, timeout) : handles.tcp_write(*handle, *bytes, timeout);
  });
  if (!written) return std::unexpected(std::move(written).error());
  return json{{"written", *written}};
}

MethodResult tcp_close(NativeExtensionHost& host, const json& args) {
  return close_in(tcp_table(host), TCP_LOCK, args);
}

// ---- HTTP ----

std::expected<util::Synchronized<HttpHandles>*, std::string> http_table(const NativeExtensionHost& host) {
  return table_present(host.tables.http, "http");
}

// "headers": an object (one pair per member, in member order) or an array of {name, value}.
std::expected<HttpHeaderList, std::string> headers_from_json(const json& args) {
  // An absent key gives an empty list. Each object value goes through scalar_to_string, whose
  // first error aborts the whole list; any other kind, such as a plain string, is the error at the
  // end.
  HttpHeaderList headers;
  const json* value = args::member(args, "headers");
  if (value == nullptr) return headers;
  if (value->is_object()) {
    for (const auto& [name, text] : value->items()) {
      auto scalar = args::scalar_to_string(text);
      if (!scalar) return std::unexpected(std::move(scalar).error());
      headers.emplace_back(name, std::move(*scalar));
    }
    return headers;
  }
  if (value->is_array()) {
    for (const json& element : *value) {
      auto name = args::string_field(element, "name");
      if (!name) return std::unexpected(std::move(name).error());
      const json* text = args::member(element, "value");
      std::string scalar;
      // A missing value gives an empty header value rather than an error, so [{"name":"X"}] gives
      // ("X", "").
      if (text != nullptr) {
        auto converted = args::scalar_to_string(*text);
        if (!converted) return std::unexpected(std::move(converted).error());
        scalar = std::move(*converted);
      }
      headers.emplace_back(std::move(*name), std::move(scalar));
    }
    return headers;
  }
  return std::unexpected(std::string("headers must be an object or array of {name,value}"));
}

}  // namespace

std::expected<HttpRequestOptions, std::string> http_options_from_json(const json& args,
                                                                      std::uint64_t default_timeout_ms) {
  HttpRequestOptions options;
  auto headers = headers_from_json(args);
  if (!headers) return std::unexpected(std::move(headers).error());
  options.headers = std::move(*headers);

  const json* body = args::member(args, "body");
  const json* json_body = args::member(args, "json");
  // Both keys together fail before either is read; otherwise "json" goes through set_json_body,
  // and "body" is copied byte for byte into a string.
  if (body != nullptr && json_body != nullptr) return std::unexpected(std::string(extension_ops::HTTP_BODY_AND_JSON));
  if (json_body != nullptr) {
    extension_ops::set_json_body(options, *json_body);
  } else if (body != nullptr) {
    auto bytes = args::bytes_from_json(body);
    if (!bytes) return std::unexpected(std::move(bytes).error());
    options.body = std::string(bytes->begin(), bytes->end());
  }

  // When absent, the default HTTP_MAX_RESPONSE_BYTES is used, and check_max_response_bytes can
  // still reject the result.
  options.max_response_bytes =
      args::optional_u64_any(args, {"max_response_bytes", "maxResponseBytes"}).value_or(extension_ops::HTTP_MAX_RESPONSE_BYTES);
  if (auto checked = extension_ops::check_max_response_bytes(options.max_response_bytes); !checked) {
    return std::unexpected(std::move(checked).error());
  }

  // A non-string method is ignored, leaving options.method at the value HttpRequestOptions starts
  // with.
  if (const json* method = args::member(args, "method"); method != nullptr && method->is_string()) {
    options.method = method->get<std::string>();
  }
  auto url = args::string_field(args, "url");
  if (!url) return std::unexpected(std::move(url).error());
  options.url = std::move(*url);
  // The fallback comes from the caller: HTTP_REQUEST_TIMEOUT_MS for http_request,
  // HTTP_STREAM_TIMEOUT_MS for http_stream.
  options.timeout_ms = args::optional_u64_any(args, {"timeout_ms", "timeoutMs"}).value_or(default_timeout_ms);
  options.connect_timeout_ms = args::optional_u64_any(args, {"connect_timeout_ms", "connectTimeoutMs"});
  options.follow_redirects = first_bool(args, {"follow_redirects", "followRedirects"}).value_or(true);
  options.max_redirects = args::optional_u64_any(args, {"max_redirects", "maxRedirects"});
  return options;
}

namespace {

json headers_json(const HttpHeaderList& headers) {
  json out = json::object();
  // Each later assignment overwrites an earlier one, so a header name repeated in the list keeps
  // only its last value.
  for (const auto& [name, value] : headers) out[name] = value;
  return out;
}

json head_json(const HttpResponseHead& head) {
  return json{{"type", "headers"}, {"ok", head.ok}, {"status", head.status}, {"url", head.url},
              {"headers", headers_json(head.headers)}};
}

// Each event alternative becomes a "type": headers with the response head, chunk with
// bytes_response's fields, error with its message, and done for anything else.
json event_json(const HttpStreamEvent& event) {
  if (const auto* head = std::get_if<HttpResponseHead>(&event)) return head_json(*head);
  if (const auto* chunk = std::get_if<HttpChunk>(&event)) {
    json reply = args::bytes_response(
        std::span(reinterpret_cast<const std::uint8_t*>(chunk->bytes.data()), chunk->bytes.size()));
    reply["type"] = "chunk";
    return reply;
  }
  if (const auto* error = std::get_if<HttpError>(&event)) return json{{"type", "error"}, {"error", error->message}};
  return json{{"type", "done"}};
}

MethodResult http_request(NativeExtensionHost& host, const json& args) {
  auto table = http_table(host);
  if (!table) return std::unexpected(std::move(table).error());
  auto options = http_options_from_json(args, extension_ops::HTTP_REQUEST_TIMEOUT_MS);
  if (!options) return std::unexpected(std::move(options).error());
  // The request is static and never touches the handles, yet it runs inside the lock, so it holds
  // off the extension's other HTTP calls for its whole length.
  auto response = locked(**table, HTTP_LOCK, [&](HttpHandles&) { return HttpHandles::request(*options); });
  if (!response) return std::unexpected(std::move(response).error());
  // The body goes through bytes_response, and that reply's "bytes" and "base64" members are moved
  // out into "body" and "body_base64".
  json body = args::bytes_response(
      std::span(reinterpret_cast<const std::uint8_t*>(response->body.data()), response->body.size()));
  return json{{"ok", response->ok},           {"status", response->status},  {"url", response->url},
              {"headers", headers_json(response->headers)}, {"body", std::move(body["bytes"])},
              {"body_base64", std::move(body["base64"])}};
}

MethodResult http_stream(NativeExtensionHost& host, const json& args) {
  auto table = http_table(host);
  if (!table) return std::unexpected(std::move(table).error());
  auto options = http_options_from_json(args, extension_ops::HTTP_STREAM_TIMEOUT_MS);
  if (!options) return std::unexpected(std::move(options).error());
  // The options are moved into the stream; the handle returned is what http_read and http_close
  // later take.
  auto handle = locked(**table, HTTP_LOCK, [&](HttpHandles& handles) { return handles.stream(std::move(*options)); });
  if (!handle) return std::unexpected(std::move(handle).error());
  return json{{"handle", *handle}};
}

MethodResult http_read(NativeExtensionHost& host, const json& args) {
  auto table = http_table(host);
  if (!table) return std::unexpected(std::move(table).error());
  auto handle = args::usize_field(args, "handle");
  if (!handle) return std::unexpected(std::move(handle).error());
  const auto timeout = timeout_field(args);
  auto event = locked(**table, HTTP_LOCK,
                      [&](HttpHandles& handles) { return handles.read_event(*handle, timeout.value_or(0)); });
  if (!event) return std::unexpected(std::move(event).error());
  // No event yet gives a null reply, which differs from the "done" event that ends a stream.
  if (!*event) return nullptr;
  return event_json(**event);
}

MethodResult http_close(NativeExtensionHost& host, const json& args) {
  return close_in(http_table(host), HTTP_LOCK, args);
}

}  // namespace

// Every alias of a name shares one gate and handler; the write and read variants differ only in
// their template argument.
void add_network_methods(MethodTable& table) {
  table.add_aliases({"tcp_connect", "net.tcp.connect"}, {&gate_tcp, &tcp_connect});
  table.add_aliases({"tcp_write", "tcp_send", "net.tcp.write"}, {&gate_tcp, &tcp_write<false>});
  table.add_aliases({"tcp_write_all", "net.tcp.write_all"}, {&gate_tcp, &tcp_write<true>});
  table.add_aliases({"tcp_read", "tcp_recv", "net.tcp.read"}, {&gate_tcp, &tcp_read<false>});
  table.add_aliases({"tcp_read_exact", "tcp_recv_exact", "net.tcp.read_exact"}, {&gate_tcp, &tcp_read<true>});
  table.add_aliases({"tcp_close", "net.tcp.close"}, {&gate_tcp, &tcp_close});
  table.add_aliases({"http_request", "net.http.request"}, {&gate_http, &http_request});
  table.add_aliases({"http_stream", "http_open", "net.http.stream"}, {&gate_http, &http_stream});
  table.add_aliases({"http_read", "net.http.read"}, {&gate_http, &http_read});
  table.add_aliases({"http_close", "net.http.close"}, {&gate_http, &http_close});
}

}  // namespace plugin::extension::native::methods
