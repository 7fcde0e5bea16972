// The group "TCP": ext.net.tcp = {connect, write, write_all, read, read_exact, close} and the flat
// functions tcp_connect, tcp_send, tcp_recv, tcp_recv_exact, tcp_close and tcp_write_all, over the
// extension's TCP table. Every call holds the table's lock for its whole duration, the connect and
// the wait of a read or write included.

#include <array>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "extension/lua/groups.h"
#include "extension/lua/net_group.h"
#include "extension/lua/readers.h"
#include "interface/identity.h"

namespace lua_extension {

namespace {

using plugin::extension::NetworkHandles;
using plugin::extension::TcpConnectOptions;

// Runs the connect under the table's lock and returns the new handle as a Lua integer; if the
// connect fails, its error text becomes the call's error and nothing is pushed.
lua::Outcome connect_with(lua_State* state, const TcpConnectOptions& options) {
  auto handle = group_table<NetworkTableBox>(state).with_lock(
      [&](NetworkHandles& table) { return table.tcp_connect(options); });
  if (!handle) return std::unexpected(std::move(handle.error()));
  return lua::results(static_cast<lua_Integer>(*handle));
}

// The options table: host (trimmed, required), port (1 to 65535), the connect time-out
// ("connect_timeout_ms", else "timeout_ms"), the read and write time-outs and no_delay (default on).
std::expected<TcpConnectOptions, std::string> connect_options(lua_State* state, int index) {
  // The order of these names fixes the stack slots used below: base is host, base + 1 port, base +
  // 2 connect_timeout_ms, base + 3 timeout_ms, base + 4 read, base + 5 write and base + 6
  // no_delay. Reordering the list breaks every index that follows.
  static constexpr std::array<const char*, 7> names = {"host",           "port",     "connect_timeout_ms",
                                                       "timeout_ms",     "read_timeout_ms", "write_timeout_ms",
                                                       "no_delay"};
  // The guard pops the seven pushed fields on every return, the error returns included.
  const lua::StackGuard pop(state);  // the fields
  if (auto pushed = push_fields(state, index, names); !pushed) return std::unexpected(std::move(pushed.error()));
  // The guard recorded the top before the push, so the slot one above it is the first pushed
  // field.
  const int base = pop.top() + 1;
  TcpConnectOptions options;

  auto host = lua::text_value(state, base);
  if (!host) return std::unexpected(std::move(host.error()));
  // Trimming comes before the empty check, so a host of only spaces is rejected as missing.
  options.host = std::string(interface::trim_white_space(*host));
  if (options.host.empty()) return std::unexpected(std::string("host is required"));

  auto port = lua::convert(state, base + 1, std::type_identity<lua::I64>{});
  if (!port) return std::unexpected(std::move(port.error()));
  // The range is checked before zero, so -1 reports "between 0 and 65535" and 0 reports "greater
  // than 0". Unlike the positional form, the table form never attempts port 0.
  if (port->value < 0 || port->value > 65535) return std::unexpected(std::string("port must be between 0 and 65535"));
  if (port->value == 0) return std::unexpected(std::string("port must be greater than 0"));
  options.port = static_cast<std::uint16_t>(port->value);

  // Both keys are converted, whichever is used; the first one that is set counts.
  auto connect = lua::convert(state, base + 2, std::type_identity<std::optional<lua::I64>>{});
  if (!connect) return std::unexpected(std::move(connect.error()));
  auto fallback = lua::convert(state, base + 3, std::type_identity<std::optional<lua::I64>>{});
  if (!fallback) return std::unexpected(std::move(fallback.error()));
  // The chosen slot is connect_timeout_ms when it is neither absent nor nil, else timeout_ms. With
  // {connect_timeout_ms = 500, timeout_ms = 100} the result is 500. When both are nil, the option
  // keeps its default from TcpConnectOptions.
  if (auto chosen = lua_type(state, base + 2) > LUA_TNIL ? base + 2 : base + 3; lua_type(state, chosen) > LUA_TNIL) {
    auto limit = optional_u64(state, chosen, "connect_timeout_ms");
    if (!limit) return std::unexpected(std::move(limit.error()));
    options.connect_timeout_ms = *limit;
  }
  auto read = optional_u64(state, base + 4, "read_timeout_ms");
  if (!read) return std::unexpected(std::move(read.error()));
  options.read_timeout_ms = *read;
  auto write = optional_u64(state, base + 5, "write_timeout_ms");
  if (!write) return std::unexpected(std::move(write.error()));
  options.write_timeout_ms = *write;
  // An absent or nil field enables no_delay; otherwise Lua truthiness decides. So false turns it
  // off, while 0 leaves it on because 0 is truthy in Lua.
  options.no_delay = lua_type(state, base + 6) <= LUA_TNIL || lua_toboolean(state, base + 6) != 0;
  return options;
}

// The table form: the options are fully read and checked before the lock is taken.
lua::Outcome connect(lua_State* state, lua::Table table) {
  auto options = connect_options(state, table.index);
  if (!options) return std::unexpected(std::move(options.error()));
  return connect_with(state, *options);
}

// The positional form: the host and port as given (port 0 is attempted), the connect time-out.
lua::Outcome connect_positional(lua_State* state, lua::Text host, lua::I64 port,
                                std::optional<lua::U64> timeout_ms) {
  // Only the range is checked here, and the message is worded as a conversion error of argument 2.
  // Port 0 passes through to the connect.
  if (port.value < 0 || port.value > 65535) {
    return std::unexpected("bad argument #2: " + lua::conversion_cause(state, 2, "u16", "out of range"));
  }
  TcpConnectOptions options;
  options.host = std::move(host.value);
  options.port = static_cast<std::uint16_t>(port.value);
  if (timeout_ms) options.connect_timeout_ms = timeout_ms->value;
  // no_delay is always on in this form, and the read and write time-outs keep their defaults.
  options.no_delay = true;
  return connect_with(state, options);
}

std::optional<std::uint64_t> timeout_of(const std::optional<lua::U64>& timeout_ms) {
  if (!timeout_ms) return std::nullopt;
  return timeout_ms->value;
}

// Views the Lua byte string as unsigned bytes without copying it. The view is only used inside the
// locked call, while data is still alive.
std::span<const std::uint8_t> bytes_of(const lua::Bytes& data) {
  const auto view = data.view();
  return {reinterpret_cast<const std::uint8_t*>(view.data()), view.size()};
}

// The template flag picks tcp_write_all or tcp_write. The count the table reports is returned as a
// Lua integer.
template <bool all>
lua::Outcome write(lua_State* state, lua::I64 handle, lua::Bytes data, std::optional<lua::U64> timeout_ms) {
  auto written = group_table<NetworkTableBox>(state).with_lock([&](NetworkHandles& table) {
    return all ? table.tcp_write_all(handle_of(handle), bytes_of(data), timeout_of(timeout_ms))
               : table.tcp_write(handle_of(handle), bytes_of(data), timeout_of(timeout_ms));
  });
  if (!written) return std::unexpected(std::move(written.error()));
  return lua::results(static_cast<lua_Integer>(*written));
}

// The template flag picks tcp_read_exact or tcp_read, and the length is passed unchanged. The
// bytes are copied into a string and returned as one binary Lua string.
template <bool exact>
lua::Outcome read(lua_State* state, lua::I64 handle, lua::U64 length, std::optional<lua::U64> timeout_ms) {
  auto bytes = group_table<NetworkTableBox>(state).with_lock([&](NetworkHandles& table) {
    return exact ? table.tcp_read_exact(handle_of(handle), length.value, timeout_of(timeout_ms))
                 : table.tcp_read(handle_of(handle), length.value, timeout_of(timeout_ms));
  });
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return lua::results(lua_binary(std::string(bytes->begin(), bytes->end())));
}

// Success returns no values; a failure of the table's close becomes the error.
lua::Outcome close(lua_State* state, lua::I64 handle) {
  auto closed = group_table<NetworkTableBox>(state).with_lock(
      [&](NetworkHandles& table) { return table.close(handle_of(handle)); });
  if (!closed) return std::unexpected(std::move(closed.error()));
  return lua::results();
}

}  // namespace

// The caller's shared pointer is replaced by a fresh table before installing, so the caller and
// the group's box share one table. Each entry gives a function, its name in ext.net.tcp and its
// flat alias. connect has no flat alias, and tcp_connect is the positional form with no group
// name.
std::expected<void, std::string> register_tcp(const Installer& ext, const Installer& net, SharedNetwork& table) {
  table = std::make_shared<util::Synchronized<NetworkHandles>>("extension TCP handles");
  return install_group(ext, net, "tcp", NetworkTableBox{table}, {
      {lua::function<&connect>(), {"connect"}, {}},
      {lua::function<&write<false>>(), {"write"}, {"tcp_send"}},
      {lua::function<&write<true>>(), {"write_all"}, {"tcp_write_all"}},
      {lua::function<&read<false>>(), {"read"}, {"tcp_recv"}},
      {lua::function<&read<true>>(), {"read_exact"}, {"tcp_recv_exact"}},
      {lua::function<&close>(), {"close"}, {"tcp_close"}},
      {lua::function<&connect_positional>(), {}, {"tcp_connect"}},
  });
}

}  // namespace lua_extension
