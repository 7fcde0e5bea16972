/*
 * Carries out the Lua methods of DeviceHandle, the controller device object a plug-in script talks
 * to. Each body first reads and converts its Lua arguments outside any lock. It then works in a
 * callable passed to self.shared->with_lock on the DeviceShared data (identity texts, the serial
 * or HID transport, outputs, settings, queued input events and colour frames), copying out what it
 * returns. A with_lock failure becomes the method's error text. Tables are returned as Pushers
 * that run after the lock is released, when deliver pushes them under protection; the methods
 * table binds readers with Shared use and setters and most I/O with Exclusive use.
 */
#include <array>
#include <cmath>
#include <limits>
#include <thread>

#include <fmt/format.h>

#include "logging/logging.h"
#include "plugin/runtime/lua/binding.h"
#include "plugin/runtime/lua/controller/lua_controller.h"
#include "plugin/runtime/lua/text.h"
#include "plugin/runtime/lua/value.h"

namespace lua_controller {
namespace {

using host::controller::HidSelector;
using host::controller::HidTransport;
using lua::Any;
using lua::Outcome;
using lua::Text;

// From its uses, with_lock gives an expected holding fn's return value, or success for void, or an
// error text; every body reaches DeviceShared through it.
template <class F>
auto with_shared(DeviceHandle& self, F&& fn) {
  return self.shared->with_lock(std::forward<F>(fn));
}

// An absent text becomes Lua nil instead of an empty string.
lua::Value optional_text(std::optional<std::string> text) {
  if (!text) return lua::Nil{};
  return std::move(*text);
}

template <class N>
lua::Value optional_integer(std::optional<N> number) {
  if (!number) return lua::Nil{};
  // Widened to lua_Integer, so ids and interface numbers reach Lua as integers.
  return static_cast<lua_Integer>(*number);
}

// The type of an argument; an absent one has index 0, which is no valid stack index.
int type_at(lua_State* state, int index) { return index == 0 ? LUA_TNONE : lua_type(state, index); }

// Copies a value out under the lock, then returns it as one result.
template <class F>
Outcome read_one(DeviceHandle& self, F&& fn) {
  // Wrapping fn's return in lua::Value lets every getter share this path; the string or vector is
  // copied while the lock is held, then owned by the outcome.
  auto value = with_shared(self, [&](DeviceShared& d) -> lua::Value { return fn(d); });
  if (!value) return std::unexpected(std::move(value.error()));
  return lua::results(std::move(*value));
}

lua::Pusher string_list(std::vector<std::string> list) {
  // The pusher owns the list and runs later under protection, writing entries at 1, 2, ... in list
  // order.
  return [list = std::move(list)](lua_State* inner) noexcept -> int {
    lua_createtable(inner, static_cast<int>(list.size()), 0);
    lua_Integer i = 1;
    for (const auto& entry : list) {
      lua_pushlstring(inner, entry.data(), entry.size());
      lua_rawseti(inner, -2, i++);
    }
    return 1;
  };
}

// ---- Identity -------------------------------------------------------------------------------

Outcome controller_port(lua_State*, DeviceHandle& self) noexcept {
  return read_one(self, [](DeviceShared& d) { return d.controller_port; });
}
Outcome manufacturer(lua_State*, DeviceHandle& self) noexcept {
  return read_one(self, [](DeviceShared& d) { return d.manufacturer; });
}
Outcome model(lua_State*, DeviceHandle& self) noexcept {
  return read_one(self, [](DeviceShared& d) { return d.model; });
}
Outcome serial_id(lua_State*, DeviceHandle& self) noexcept {
  return read_one(self, [](DeviceShared& d) { return d.serial_id; });
}
Outcome device_id(lua_State*, DeviceHandle& self) noexcept {
  // All three parts are read in one locked call.
  return read_one(self, [](DeviceShared& d) {
    return interface::build_device_identity(d.manufacturer, d.model, d.serial_id);
  });
}
Outcome description(lua_State*, DeviceHandle& self) noexcept {
  return read_one(self, [](DeviceShared& d) { return d.description; });
}
Outcome image_url(lua_State*, DeviceHandle& self) noexcept {
  return read_one(self, [](DeviceShared& d) { return optional_text(d.image_url); });
}
Outcome conflicting_processes(lua_State*, DeviceHandle& self) noexcept {
  return read_one(self, [](DeviceShared& d) -> lua::Value { return string_list(d.conflicting_processes); });
}
Outcome troubleshooting_url(lua_State*, DeviceHandle& self) noexcept {
  return read_one(self, [](DeviceShared& d) { return optional_text(d.troubleshooting_url); });
}
Outcome vendor_id(lua_State*, DeviceHandle& self) noexcept {
  return read_one(self, [](DeviceShared& d) { return optional_integer(d.vendor_id); });
}
Outcome product_id(lua_State*, DeviceHandle& self) noexcept {
  return read_one(self, [](DeviceShared& d) { return optional_integer(d.product_id); });
}
Outcome interface_number(lua_State*, DeviceHandle& self) noexcept {
  return read_one(self, [](DeviceShared& d) { return optional_integer(d.interface_number); });
}

// ---- Setters and logging -------------------------------------------------------------------

template <class F>
Outcome change(DeviceHandle& self, F&& fn) {
  // Setters return no results on success; fn's own return value is dropped.
  auto done = with_shared(self, std::forward<F>(fn));
  if (!done) return std::unexpected(std::move(done.error()));
  return lua::results();
}

Outcome set_model(lua_State*, DeviceHandle& self, Text text) noexcept {
  // Text accepts numbers too, so set_model(12) stores "12".
  return change(self, [&](DeviceShared& d) { d.model = std::move(text.value); });
}
Outcome set_manufacturer(lua_State*, DeviceHandle& self, Text text) noexcept {
  return change(self, [&](DeviceShared& d) { d.manufacturer = std::move(text.value); });
}
Outcome set_serial_id(lua_State*, DeviceHandle& self, Text text) noexcept {
  return change(self, [&](DeviceShared& d) { d.serial_id = std::move(text.value); });
}
Outcome set_description(lua_State*, DeviceHandle& self, Text text) noexcept {
  return change(self, [&](DeviceShared& d) { d.description = std::move(text.value); });
}

// A URL trimmed; nil or white space only clears it.
std::optional<std::string> url(std::optional<Text> text) {
  if (!text) return std::nullopt;
  const auto trimmed = interface::trim_white_space(text->value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

Outcome set_image_url(lua_State*, DeviceHandle& self, std::optional<Text> text) noexcept {
  // The URL is trimmed outside the lock; the capture is mutable so the prepared value can be moved
  // into the field.
  return change(self, [value = url(std::move(text))](DeviceShared& d) mutable { d.image_url = std::move(value); });
}
Outcome set_troubleshooting_url(lua_State*, DeviceHandle& self, std::optional<Text> text) noexcept {
  return change(self,
                [value = url(std::move(text))](DeviceShared& d) mutable { d.troubleshooting_url = std::move(value); });
}

std::string ascii_lower(std::string_view text) {
  // Only A to Z are folded; every other byte, UTF-8 sequences included, is kept as is.
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Trimmed, blanks dropped, sorted by lower-cased form, case-insensitive duplicates after the first
// dropped.
std::vector<std::string> normalize_string_list(std::vector<std::string> list) {
  // Worked case: {" Foo", "bar", "FOO", ""} keeps ("foo", "Foo") and ("bar", "bar"), drops "FOO"
  // as a repeat and "" as blank, and sorts to {"bar", "Foo"}. The repeat check is a linear scan
  // for each entry.
  std::vector<std::pair<std::string, std::string>> keyed;
  for (auto& entry : list) {
    const auto trimmed = interface::trim_white_space(entry);
    if (trimmed.empty()) continue;
    std::string key = ascii_lower(trimmed);
    bool seen = false;
    for (const auto& [k, v] : keyed) seen = seen || k == key;
    if (!seen) keyed.emplace_back(std::move(key), std::string(trimmed));
  }
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> out;
  for (auto& [k, v] : keyed) out.push_back(std::move(v));
  return out;
}

std::string debug_text(lua_State* state, int index) {
  // Used in error texts: booleans and numbers show their value, e.g. Integer(5) or Number(2.5);
  // other types show only their type name.
  switch (lua_type(state, index)) {
    case LUA_TBOOLEAN:
      return lua_toboolean(state, index) ? "Boolean(true)" : "Boolean(false)";
    case LUA_TNUMBER:
      if (lua_isinteger(state, index)) return fmt::format("Integer({})", lua_tointeger(state, index));
      return fmt::format("Number({})", lua_tonumber(state, index));
    default:
      return std::string(lua::value_type_name(state, index));
  }
}

// nil: empty; a text: that one entry; a table: its values 1, 2, ... up to the first nil, each a
// text.
std::expected<std::vector<std::string>, std::string> parse_string_list(lua_State* state, int index) {
  std::vector<std::string> list;
  const int type = type_at(state, index);
  // type_at maps an absent argument to LUA_TNONE, below LUA_TNIL, so absent and nil both give an
  // empty list.
  if (type <= LUA_TNIL) return list;
  // Only a real string takes this path; a number such as 5 falls through to "Expected string or
  // string array, got Integer(5)".
  if (type == LUA_TSTRING) {
    auto text = lua::text_value(state, index);
    if (!text) return std::unexpected(std::move(text.error()));
    list.push_back(std::move(*text));
    return list;
  }
  if (type != LUA_TTABLE) return std::unexpected(fmt::format("Expected string or string array, got {}", debug_text(state, index)));
  // Raw reads skip metamethods. The first nil ends the list, and the first entry text_value
  // refuses aborts the whole list with its cause.
  for (lua_Integer i = 1;; ++i) {
    if (!lua_checkstack(state, 1)) return std::unexpected(std::string("stack overflow"));
    if (lua_rawgeti(state, index, i) == LUA_TNIL) {
      lua_pop(state, 1);
      break;
    }
    auto text = lua::text_value(state, -1);
    lua_pop(state, 1);
    if (!text) return std::unexpected(std::move(text.error()));
    list.push_back(std::move(*text));
  }
  return list;
}

Outcome set_conflicting_processes(lua_State* state, DeviceHandle& self, Any value) noexcept {
  // The list is parsed and normalised before the lock is taken; only the finished vector moves
  // into the locked call.
  auto list = parse_string_list(state, value.index);
  if (!list) return std::unexpected(std::move(list.error()));
  return change(self, [list = normalize_string_list(std::move(*list))](DeviceShared& d) mutable {
    d.conflicting_processes = std::move(list);
  });
}

Outcome set_device_type(lua_State*, DeviceHandle& self, Text text) noexcept {
  // The loose lookup decides which spellings are accepted; an unknown word is quoted as given.
  const auto type = interface::device_type_from_str_loose(text.value);
  if (!type) return std::unexpected(fmt::format("Unknown device type: {}", text.value));
  return change(self, [type = *type](DeviceShared& d) { d.device_type = type; });
}

template <logging::Level level>
Outcome device_log(lua_State*, DeviceHandle& self, Text text) noexcept {
  // The record is written inside the locked call because it needs plugin_id and the port; the
  // Error level uses its own message.
  return change(self, [&](DeviceShared& d) {
    constexpr std::string_view message =
        level == logging::Level::Error ? "controller plugin device error" : "controller plugin device log";
    logging::log(level, LOG_TARGET, message, {{"plugin", d.plugin_id}, {"port", d.controller_port}, {"msg", text.value}});
  });
}

// ---- I/O --------------------------------------------------------------------------------------

std::optional<std::uint64_t> count_argument(lua_State* state, int index) {
  // Only integer-subtype numbers of at least 0 count: 3.0, "3" and -1 all give none, which read
  // turns into 0 and so into an empty result.
  if (type_at(state, index) != LUA_TNUMBER || !lua_isinteger(state, index)) return std::nullopt;
  const lua_Integer value = lua_tointeger(state, index);
  if (value < 0) return std::nullopt;
  return static_cast<std::uint64_t>(value);
}

Outcome write(lua_State* state, DeviceHandle& self, Any data, Any count) noexcept {
  // The packet is built before the lock from data and the optional byte count.
  auto bytes = lua_value_to_bytes(state, data.index, count_argument(state, count.index));
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  auto sent = with_shared(self, [&](DeviceShared& d) -> std::expected<void, std::string> {
    // A serial port writes every byte or fails; any other transport is taken as HID and written
    // through its primary device.
    if (auto* port = std::get_if<serial::SerialPort>(&d.transport)) return port->write_all(*bytes);
    auto& hid = std::get<HidTransport>(d.transport);
    auto written = hid.primary->write(*bytes);
    if (!written) return std::unexpected(std::move(written.error()));
    return {};
  });
  if (!sent) return std::unexpected(std::move(sent.error()));
  return lua::results(true);
}

Outcome read(lua_State* state, DeviceHandle& self, Any count_value, Any timeout_value) noexcept {
  // Missing or non-integer values mean 0; a count of 0 returns an empty string without touching
  // the device.
  const std::uint64_t count = count_argument(state, count_value.index).value_or(0);
  const std::uint64_t timeout = count_argument(state, timeout_value.index).value_or(0);
  if (count == 0) return lua::results(std::string());
  // The buffer is capped at MAX_TRANSFER bytes, whatever count asks for.
  std::vector<std::uint8_t> buffer(std::min<std::uint64_t>(count, MAX_TRANSFER), 0);
  auto got = with_shared(self, [&](DeviceShared& d) -> std::expected<std::size_t, std::string> {
    if (auto* port = std::get_if<serial::SerialPort>(&d.transport)) {
      // A timeout of 0 keeps the serial port's previous read timeout; other values are capped at
      // 2147483647 ms, the int32 maximum, which also bounds the HID argument.
      if (timeout != 0) {
        port->set_read_timeout(std::chrono::milliseconds(std::min<std::uint64_t>(timeout, 2147483647u)));
      }
      return port->read(buffer);
    }
    auto& hid = std::get<HidTransport>(d.transport);
    return hid.primary->read(buffer, static_cast<std::int32_t>(std::min<std::uint64_t>(timeout, 2147483647u)));
  });
  if (!got) return std::unexpected(std::move(got.error()));
  // Only the bytes the transport reported are returned, never more than the buffer holds.
  return lua::results(std::string(reinterpret_cast<const char*>(buffer.data()), std::min(*got, buffer.size())));
}

Outcome clear_input(lua_State*, DeviceHandle& self) noexcept {
  auto done = with_shared(self, [](DeviceShared& d) -> std::expected<void, std::string> {
    // Transports other than serial succeed without doing anything.
    if (auto* port = std::get_if<serial::SerialPort>(&d.transport)) return port->clear(serial::SerialPort::Buffers::Input);
    return {};
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return lua::results();
}

Outcome clear_buffers(lua_State*, DeviceHandle& self, std::optional<Text> selection) noexcept {
  auto which = serial::SerialPort::Buffers::All;
  if (selection) {
    // The selection is trimmed and case-folded, so " Input " picks the input buffer; nil means
    // all, and an unknown word is quoted untrimmed in the error.
    const std::string word = ascii_lower(interface::trim_white_space(selection->value));
    if (word == "input") {
      which = serial::SerialPort::Buffers::Input;
    } else if (word == "output") {
      which = serial::SerialPort::Buffers::Output;
    } else if (word != "all") {
      return std::unexpected("Unknown serial buffer selection: " + selection->value);
    }
  }
  auto done = with_shared(self, [which](DeviceShared& d) -> std::expected<bool, std::string> {
    auto* port = std::get_if<serial::SerialPort>(&d.transport);
    // Returns false, not an error, when the device is not on a serial port, and true once the
    // buffers are cleared.
    if (port == nullptr) return false;
    if (auto cleared = port->clear(which); !cleared) return std::unexpected(std::move(cleared.error()));
    return true;
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return lua::results(*done);
}

template <bool dtr>
Outcome set_line(lua_State* state, DeviceHandle& self, Any level) noexcept {
  // Lua truthiness applies: nil, absent and false switch the line off and anything else on, so
  // set_dtr(0) turns DTR on.
  const bool on = type_at(state, level.index) > LUA_TNIL && lua_toboolean(state, level.index) != 0;
  auto done = with_shared(self, [on](DeviceShared& d) -> std::expected<bool, std::string> {
    auto* port = std::get_if<serial::SerialPort>(&d.transport);
    if (port == nullptr) return false;
    // dtr is a template argument, so set_dtr and set_rts share this body.
    auto set = dtr ? port->set_dtr(on) : port->set_rts(on);
    if (!set) return std::unexpected(std::move(set.error()));
    return true;
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return lua::results(*done);
}

Outcome sleep(lua_State*, DeviceHandle&, lua::U64 ms) noexcept {
  // ms arrives as U64, so a negative value fails in the trampoline before reaching here; the wait
  // blocks the calling thread.
  if (ms.value > SLEEP_LIMIT_MS) return std::unexpected(fmt::format("Controller sleep exceeds {} ms", SLEEP_LIMIT_MS));
  std::this_thread::sleep_for(std::chrono::milliseconds(ms.value));
  return lua::results();
}

// ---- HID --------------------------------------------------------------------------------------

Outcome hid_send_feature_report(lua_State* state, DeviceHandle& self, Any data, Any count, Any selector_value) noexcept {
  // The checks run in order: selector, packet, then under the lock the transport kind, interface,
  // empty packet and short write. An empty packet on a non-HID device therefore reports the
  // transport error.
  auto selector = hid_selector_from_lua(state, selector_value.index);
  if (!selector) return std::unexpected(std::move(selector.error()));
  auto bytes = lua_value_to_bytes(state, data.index, count_argument(state, count.index));
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  auto sent = with_shared(self, [&](DeviceShared& d) -> std::expected<void, std::string> {
    auto* hid = std::get_if<HidTransport>(&d.transport);
    if (hid == nullptr) return std::unexpected(std::string("hid_send_feature_report is only supported for HID devices"));
    hid::Device* device = hid->get_device_mut(*selector);
    if (device == nullptr) return std::unexpected(std::string("HID interface not found"));
    if (bytes->empty()) return std::unexpected(std::string("Invalid data: size can not be 0"));
    auto written = device->send_feature_report(*bytes);
    if (!written) return std::unexpected(std::move(written.error()));
    // A short write counts as failure: sending 7 of 8 bytes gives "only sent 7 out of 8 bytes".
    if (*written < bytes->size()) {
      return std::unexpected(fmt::format("Failed to send all data: only sent {} out of {} bytes", *written, bytes->size()));
    }
    return {};
  });
  if (!sent) return std::unexpected(std::move(sent.error()));
  return lua::results(true);
}

Outcome hid_get_feature_report(lua_State* state, DeviceHandle& self, Any length_value, Any report_value,
                               Any selector_value) noexcept {
  auto selector = hid_selector_from_lua(state, selector_value.index);
  if (!selector) return std::unexpected(std::move(selector.error()));
  // A missing, zero or non-integer length returns an empty string before the transport is even
  // checked.
  const std::uint64_t length = count_argument(state, length_value.index).value_or(0);
  if (length == 0) return lua::results(std::string());
  const std::uint64_t report = count_argument(state, report_value.index).value_or(0);
  std::vector<std::uint8_t> buffer(std::min<std::uint64_t>(length, MAX_TRANSFER), 0);
  // The first byte carries the requested report id, and a missing id or one above 255 asks for
  // report 0. E.g. length 65 and report 2 give a 65-byte buffer starting with 2.
  buffer[0] = report <= 255 ? static_cast<std::uint8_t>(report) : 0;
  auto got = with_shared(self, [&](DeviceShared& d) -> std::expected<std::size_t, std::string> {
    auto* hid = std::get_if<HidTransport>(&d.transport);
    if (hid == nullptr) return std::unexpected(std::string("hid_get_feature_report is only supported for HID devices"));
    hid::Device* device = hid->get_device_mut(*selector);
    if (device == nullptr) return std::unexpected(std::string("HID interface not found"));
    return device->get_feature_report(buffer);
  });
  if (!got) return std::unexpected(std::move(got.error()));
  return lua::results(std::string(reinterpret_cast<const char*>(buffer.data()), std::min(*got, buffer.size())));
}

Outcome hid_interfaces(lua_State*, DeviceHandle& self) noexcept {
  auto rows = with_shared(self, [](DeviceShared& d) {
    auto* hid = std::get_if<HidTransport>(&d.transport);
    // A non-HID device yields an empty list, which becomes an empty table.
    return hid == nullptr ? std::vector<host::controller::HidInterfaceInfo>{} : hid->list_interfaces();
  });
  if (!rows) return std::unexpected(std::move(rows.error()));
  return lua::results(lua::Pusher([rows = std::move(*rows)](lua_State* inner) noexcept -> int {
    lua_createtable(inner, static_cast<int>(rows.size()), 0);
    lua_Integer i = 1;
    for (const auto& row : rows) {
      lua_createtable(inner, 0, 3);
      // interface_number is set only when known, so Lua reads nil otherwise; port_key and primary
      // are always set.
      if (row.interface_number) {
        lua_pushinteger(inner, *row.interface_number);
        lua_setfield(inner, -2, "interface_number");
      }
      lua_pushlstring(inner, row.port_key.data(), row.port_key.size());
      lua_setfield(inner, -2, "port_key");
      lua_pushboolean(inner, row.primary ? 1 : 0);
      lua_setfield(inner, -2, "primary");
      lua_rawseti(inner, -2, i++);
    }
    return 1;
  }));
}

// ---- Outputs and settings -------------------------------------------------------------------

// Pushes table[name] (honouring __index); false when the look-up raised (the error is dropped).
bool push_field(lua_State* state, int table, const char* name) {
  // Room is checked for the table copy and the protected call; the copy becomes the callable's
  // argument 1 and is consumed, leaving the field's value as the one result.
  if (!lua_checkstack(state, 3)) return false;
  lua_pushvalue(state, table);
  auto get = [name](lua_State* inner) noexcept -> int {
    lua_getfield(inner, 1, name);
    return 1;
  };
  return lua::protect(state, 1, 1, get).has_value();
}

// An integer field: integers, floats truncated in range, numeric strings.
std::optional<std::int64_t> integer_at(lua_State* state, int index) {
  if (lua_type(state, index) != LUA_TNUMBER && lua_type(state, index) != LUA_TSTRING) return std::nullopt;
  int ok = 0;
  // Worked cases: 12 and "12" give 12 directly; 3.7 and "3.7" fail as integers, read as numbers
  // and truncate to 3, and -3.7 gives -3. NaN and anything outside the int64 range give none.
  const lua_Integer integer = lua_tointegerx(state, index, &ok);
  if (ok) return integer;
  const lua_Number number = lua_tonumberx(state, index, &ok);
  if (!ok || std::isnan(number) || number >= 9223372036854775808.0 || number < -9223372036854775808.0) return std::nullopt;
  return static_cast<std::int64_t>(std::trunc(number));
}

std::optional<std::int64_t> integer_field(lua_State* state, int table, const char* name) {
  if (!push_field(state, table, name)) return std::nullopt;
  auto value = integer_at(state, -1);
  lua_pop(state, 1);
  return value;
}

std::optional<std::string> text_field(lua_State* state, int table, const char* name) {
  if (!push_field(state, table, name)) return std::nullopt;
  // A nil or absent field becomes an empty error, which the check below turns into none like an
  // unconvertible value.
  auto value = lua_type(state, -1) > LUA_TNIL ? lua::text_value(state, -1) : std::unexpected(std::string());
  lua_pop(state, 1);
  if (!value) return std::nullopt;
  return std::move(*value);
}

// A required text field; its conversion error when missing or unconvertible.
std::expected<std::string, std::string> required_text_field(lua_State* state, int table, const char* name) {
  // A look-up that raised gets its own text; a nil field gives text_value's conversion cause, e.g.
  // for a missing id.
  if (!push_field(state, table, name)) return std::unexpected(fmt::format("error reading field {}", name));
  auto text = lua::text_value(state, -1);
  lua_pop(state, 1);
  return text;
}

// Negative counts clamp to 0.
std::uint64_t non_negative(std::int64_t value) { return value < 0 ? 0 : static_cast<std::uint64_t>(value); }

std::expected<interface::OutputPortDefinition, std::string> parse_output_def_table(lua_State* state, int table) {
  // Only id is required: name defaults to id, type to linear (an unknown type also falls to linear
  // after lower-casing) and size to 0.
  interface::OutputPortDefinition output;
  auto id = required_text_field(state, table, "id");
  if (!id) return std::unexpected(std::move(id.error()));
  output.id = std::move(*id);
  output.name = text_field(state, table, "name").value_or(output.id);
  const std::string type = ascii_lower(text_field(state, table, "type").value_or("linear"));
  output.output_type = type == "single"   ? interface::SegmentType::Single
                       : type == "matrix" ? interface::SegmentType::Matrix
                                          : interface::SegmentType::Linear;
  const std::uint64_t size = non_negative(integer_field(state, table, "size").value_or(0));

  // A matrix is read only for matrix outputs; when the field look-up raised, nothing was pushed
  // and nothing is popped.
  if (output.output_type == interface::SegmentType::Matrix && push_field(state, table, "matrix")) {
    const int matrix = lua_gettop(state);
    if (lua_type(state, matrix) == LUA_TTABLE) {
      const auto width = integer_field(state, matrix, "width");
      const auto height = integer_field(state, matrix, "height");
      constexpr std::uint64_t max_cells = 1u << 20;
      // Width and height must both be non-negative integers before the map is fetched; otherwise
      // the output keeps no matrix.
      if (width && height && *width >= 0 && *height >= 0 && push_field(state, matrix, "map")) {
        const int map = lua_gettop(state);
        const auto w = static_cast<std::uint64_t>(*width);
        // The check h <= max_cells / w keeps w * h within 2^20 without overflowing: 1024 by 1024
        // passes, 1024 by 1025 is refused, and a zero width gives an empty map.
        const auto h = static_cast<std::uint64_t>(*height);
        // An unusable matrix (no map, or too many cells) leaves the output without one.
        if (lua_type(state, map) == LUA_TTABLE && (w == 0 || h <= max_cells / w)) {
          interface::MatrixMap result;
          result.width = w;
          result.height = h;
          // Every cell starts at -1, and only an integer in [0, size) replaces it; a negative one
          // becomes huge when cast to unsigned and is dropped. With size 10, cells 9, 10 and -1
          // give 9, -1 and -1.
          result.map.assign(w * h, -1);
          for (std::uint64_t k = 0; k < w * h; ++k) {
            lua_pushvalue(state, map);
            auto get = [k](lua_State* inner) noexcept -> int {
              lua_geti(inner, 1, static_cast<lua_Integer>(k + 1));
              return 1;
            };
            // lua_geti honours __index; a cell whose look-up raises keeps -1 and the scan goes on.
            if (!lua::protect(state, 1, 1, get)) continue;
            const auto cell = integer_at(state, -1);
            lua_pop(state, 1);
            if (cell && static_cast<std::uint64_t>(*cell) < size) result.map[k] = *cell;
          }
          output.matrix = std::move(result);
        }
        lua_pop(state, 1);
      }
    }
    // Pops the matrix field on every path that pushed it, so the stack ends as it began.
    lua_pop(state, 1);
  }

  auto& caps = output.capabilities;
  // Without a capabilities table the output is fixed at size: not editable, with min, max and the
  // single allowed count all equal to size.
  caps.editable = false;
  caps.min_total_leds = size;
  caps.max_total_leds = size;
  caps.allowed_total_leds = std::vector<std::uint64_t>{size};
  if (push_field(state, table, "capabilities")) {
    const int capabilities = lua_gettop(state);
    if (lua_type(state, capabilities) == LUA_TTABLE) {
      if (push_field(state, capabilities, "editable")) {
        caps.editable = lua_toboolean(state, -1) != 0;
        lua_pop(state, 1);
      }
      caps.min_total_leds = non_negative(integer_field(state, capabilities, "min_total_leds").value_or(static_cast<std::int64_t>(size)));
      caps.max_total_leds = non_negative(integer_field(state, capabilities, "max_total_leds").value_or(static_cast<std::int64_t>(size)));
      // With a capabilities table, allowed counts come only from a non-empty list in it, and
      // missing min or max fall back to size.
      caps.allowed_total_leds.reset();
      if (push_field(state, capabilities, "allowed_total_leds")) {
        const int allowed = lua_gettop(state);
        if (lua_type(state, allowed) == LUA_TTABLE) {
          std::vector<std::uint64_t> list;
          // The list ends at the first nil, or early if the stack cannot grow; entries that are
          // not integers are skipped and negative ones clamp to 0.
          for (lua_Integer i = 1; lua_checkstack(state, 1); ++i) {
            if (lua_rawgeti(state, allowed, i) == LUA_TNIL) {
              lua_pop(state, 1);
              break;
            }
            if (auto value = integer_at(state, -1)) list.push_back(non_negative(*value));
            lua_pop(state, 1);
          }
          if (!list.empty()) caps.allowed_total_leds = std::move(list);
        }
        lua_pop(state, 1);
      }
    }
    lua_pop(state, 1);
  }
  // Without a size, the count is the midpoint of min and max rounded down, taken by halves so it
  // cannot overflow: min 3 and max 6 give 1 + 3 + (1 + 0) / 2 = 4.
  output.leds_count = size != 0 ? size : (caps.min_total_leds / 2 + caps.max_total_leds / 2 +
                                          (caps.min_total_leds % 2 + caps.max_total_leds % 2) / 2);
  output.default_effect = text_field(state, table, "default_effect");
  return output;
}

Outcome add_output(lua_State* state, DeviceHandle& self, Any first, Any second) noexcept {
  interface::OutputPortDefinition output;
  // Two forms: a definition table, or an id string with an integer count. Any other first
  // argument, nil included, is ignored and returns nothing.
  switch (type_at(state, first.index)) {
    case LUA_TTABLE: {
      auto parsed = parse_output_def_table(state, first.index);
      if (!parsed) return std::unexpected(std::move(parsed.error()));
      output = std::move(*parsed);
      break;
    }
    case LUA_TSTRING: {
      std::size_t length = 0;
      const char* data = lua_tolstring(state, first.index, &length);
      const std::string_view id(data, length);
      // The id must be valid UTF-8; a number as first argument never reaches here, since it falls
      // to the default case.
      if (auto bad = lua::utf8_error(id)) return std::unexpected(std::move(*bad));
      // A count that is not an integer, such as 4.0, gives 0 LEDs; negatives clamp to 0.
      const std::uint64_t n = type_at(state, second.index) == LUA_TNUMBER && lua_isinteger(state, second.index)
                                  ? non_negative(lua_tointeger(state, second.index))
                                  : 0;
      output.id = std::string(id);
      output.name = output.id;
      output.output_type = interface::SegmentType::Linear;
      output.leds_count = n;
      output.capabilities.editable = false;
      output.capabilities.min_total_leds = n;
      output.capabilities.max_total_leds = n;
      output.capabilities.allowed_total_leds = std::vector<std::uint64_t>{n};
      break;
    }
    default:
      return lua::results();
  }
  // An output whose id already exists is replaced in place, keeping its position; a new id is
  // appended.
  return change(self, [&](DeviceShared& d) {
    for (auto& existing : d.outputs) {
      if (existing.id == output.id) {
        existing = std::move(output);
        return;
      }
    }
    d.outputs.push_back(std::move(output));
  });
}

Outcome trigger_setting_action(lua_State*, DeviceHandle& self, Text key) noexcept {
  return change(self, [&](DeviceShared& d) {
    // Appends to the queue of input events; each call queues the key again, even when it repeats.
    d.input_events.push_back(interface::ControllerDeviceInputEvent{std::move(key.value)});
  });
}

// A number field: integers and floats as doubles, numeric strings as their number.
std::optional<double> number_field(lua_State* state, int table, const char* name) {
  if (!push_field(state, table, name)) return std::nullopt;
  std::optional<double> value;
  int ok = 0;
  // Integers become doubles and strings convert only when numeric, so "0.5" gives 0.5 and "abc"
  // gives none.
  if (lua_type(state, -1) == LUA_TNUMBER || lua_type(state, -1) == LUA_TSTRING) {
    const lua_Number number = lua_tonumberx(state, -1, &ok);
    if (ok) value = number;
  }
  lua_pop(state, 1);
  return value;
}

// A flag field: nil is absent, false false, anything else true.
std::optional<bool> flag_field(lua_State* state, int table, const char* name) {
  if (!push_field(state, table, name)) return std::nullopt;
  std::optional<bool> value;
  // Lua truthiness applies, so 0 and "" read as true.
  if (lua_type(state, -1) > LUA_TNIL) value = lua_toboolean(state, -1) != 0;
  lua_pop(state, 1);
  return value;
}

// A field read as any value and turned into JSON; absent when nil, an error when refused.
std::expected<std::optional<nlohmann::json>, std::string> json_field(lua_State* state, int table, const char* name) {
  if (!push_field(state, table, name)) return std::nullopt;
  std::expected<std::optional<nlohmann::json>, std::string> value = std::nullopt;
  // Unlike the other field readers, which turn failures into none, a refusal by
  // value::lua_value_to_json becomes this field's error.
  if (lua_type(state, -1) > LUA_TNIL) {
    auto json = value::lua_value_to_json(state, -1);
    if (json) {
      value = std::move(*json);
    } else {
      value = std::unexpected(std::move(json.error()));
    }
  }
  lua_pop(state, 1);
  return value;
}

std::expected<interface::ControllerConfigSelectOptions, std::string> parse_select_options(lua_State* state, int table) {
  std::vector<interface::ControllerConfigSelectOption> list;
  // When options cannot be read the list is empty; a non-table options value also gives an empty
  // list.
  if (!push_field(state, table, "options")) return list;
  const int options = lua_gettop(state);
  std::expected<interface::ControllerConfigSelectOptions, std::string> result = list;
  if (lua_type(state, options) == LUA_TTABLE) {
    // kind is preferred over type and action_set over actionSet; a software action set without a
    // name uses device_power_action_set.
    auto kind = text_field(state, options, "kind");
    if (!kind) kind = text_field(state, options, "type");
    if (interface::is_software_action_set_word(kind.value_or(""))) {
      auto name = text_field(state, options, "action_set");
      if (!name) name = text_field(state, options, "actionSet");
      result = interface::SoftwareActionSet{name.value_or(std::string(interface::device_power_action_set))};
    } else {
      for (lua_Integer i = 1;; ++i) {
        if (!lua_checkstack(state, 3)) {
          result = std::unexpected(std::string("stack overflow"));
          break;
        }
        // Entries are read raw from 1 up to the first nil; each must be a table, else the cause
        // reads "error converting Lua <type> to table".
        const int type = lua_rawgeti(state, options, i);
        if (type == LUA_TNIL) {
          lua_pop(state, 1);
          break;
        }
        if (type != LUA_TTABLE) {
          result = std::unexpected(lua::conversion_cause(state, -1, "table"));
          lua_pop(state, 1);
          break;
        }
        const int entry = lua_gettop(state);
        interface::ControllerConfigSelectOption option;
        // A missing label becomes "Option" and a nil value becomes JSON null.
        option.label = text_field(state, entry, "label").value_or("Option");
        auto value = json_field(state, entry, "value");
        // The entry is popped before the value is checked, so both branches leave the stack alike.
        lua_pop(state, 1);
        if (!value) {
          result = std::unexpected(std::move(value.error()));
          break;
        }
        option.value = std::move(*value).value_or(nullptr);
        list.push_back(std::move(option));
      }
      // The list replaces result only when no entry failed.
      if (result) result = std::move(list);
    }
  }
  // Pops the options field on every path that pushed it.
  lua_pop(state, 1);
  return result;
}

std::expected<interface::ControllerDeviceConfigParam, std::string> parse_config_param_table(lua_State* state,
                                                                                            int table) {
  // key is required and label falls back to key; the kind word comes from kind, else type, else
  // "select".
  auto key = required_text_field(state, table, "key");
  if (!key) return std::unexpected(std::move(key.error()));
  std::string label = text_field(state, table, "label").value_or(*key);
  auto group = text_field(state, table, "group");
  auto word = text_field(state, table, "kind");
  if (!word) word = text_field(state, table, "type");

  interface::ControllerDeviceConfigParamKind kind;
  switch (interface::config_param_kind_from_word(word.value_or("select"))) {
    case interface::ConfigParamKindName::Color:
      kind = interface::ColorParamKind::from_declared(text_field(state, table, "default"));
      break;
    case interface::ConfigParamKindName::Slider: {
      const auto min = number_field(state, table, "min");
      const auto max = number_field(state, table, "max");
      const auto step = number_field(state, table, "step");
      // Slider bounds, step and default are read as numbers, and any that are missing are passed
      // on as none.
      kind = interface::SliderParamKind::from_declared(min, max, step, number_field(state, table, "default"));
      break;
    }
    case interface::ConfigParamKindName::Toggle:
      kind = interface::ToggleParamKind::from_declared(flag_field(state, table, "default"));
      break;
    case interface::ConfigParamKindName::Select: {
      // A refused default is reported before the options are parsed.
      auto default_value = json_field(state, table, "default");
      if (!default_value) return std::unexpected(std::move(default_value.error()));
      auto options = parse_select_options(state, table);
      if (!options) return std::unexpected(std::move(options.error()));
      kind = interface::SelectParamKind::from_declared(std::move(*options), std::move(*default_value));
      break;
    }
  }
  return interface::ControllerDeviceConfigParam::declare(std::move(*key), std::move(label), std::move(group),
                                                         std::move(kind));
}

Outcome register_setting(lua_State* state, DeviceHandle& self, lua::Table table) noexcept {
  // Parsed before the lock; a setting with an existing key replaces it in place, else it is
  // appended.
  auto param = parse_config_param_table(state, table.index);
  if (!param) return std::unexpected(std::move(param.error()));
  return change(self, [&](DeviceShared& d) {
    for (auto& existing : d.config_params) {
      if (existing.key == param->key) {
        existing = std::move(*param);
        return;
      }
    }
    d.config_params.push_back(std::move(*param));
  });
}

// ---- Frame read-back --------------------------------------------------------------------------

Outcome output_led_count(lua_State*, DeviceHandle& self, Text id) noexcept {
  return read_one(self, [&](DeviceShared& d) -> lua::Value {
    for (const auto& output : d.outputs) {
      // An unknown output id gives 0 rather than an error.
      if (output.id == id.value) return static_cast<lua_Integer>(output.leds_count);
    }
    return lua_Integer{0};
  });
}

std::expected<std::vector<std::uint8_t>, std::string> copy_colors(DeviceHandle& self, const std::string& id) {
  return with_shared(self, [&](DeviceShared& d) {
    // The colour bytes are copied under the lock; an unknown id gives an empty vector.
    auto found = d.output_colors.find(id);
    return found == d.output_colors.end() ? std::vector<std::uint8_t>{} : found->second;
  });
}

Outcome get_colors(lua_State*, DeviceHandle& self, Text id) noexcept {
  auto colors = copy_colors(self, id.value);
  if (!colors) return std::unexpected(std::move(colors.error()));
  return lua::results(lua::Pusher([colors = std::move(*colors)](lua_State* inner) noexcept -> int {
    // The size hint is capped at 2^30 to fit the int parameter; each byte becomes an integer 0 to
    // 255 at keys 1 to n.
    lua_createtable(inner, static_cast<int>(std::min<std::size_t>(colors.size(), 1 << 30)), 0);
    lua_Integer i = 1;
    for (const std::uint8_t c : colors) {
      lua_pushinteger(inner, c);
      lua_rawseti(inner, -2, i++);
    }
    return 1;
  }));
}

Outcome get_rgb_bytes(lua_State*, DeviceHandle& self, Text id) noexcept {
  auto colors = copy_colors(self, id.value);
  if (!colors) return std::unexpected(std::move(colors.error()));
  // The same bytes as one Lua string.
  return lua::results(std::string(colors->begin(), colors->end()));
}

using lua::Use;
// Static storage is needed because each trampoline finds its own entry through an upvalue. The
// recursion check compares that entry, so register_setting's three names are three separate
// holders.
constexpr std::array methods{
    lua::method<&controller_port, Use::Shared>("controller_port"),
    lua::method<&manufacturer, Use::Shared>("manufacturer"),
    lua::method<&model, Use::Shared>("model"),
    lua::method<&serial_id, Use::Shared>("serial_id"),
    lua::method<&device_id, Use::Shared>("device_id"),
    lua::method<&description, Use::Shared>("description"),
    lua::method<&image_url, Use::Shared>("image_url"),
    lua::method<&conflicting_processes, Use::Shared>("conflicting_processes"),
    lua::method<&troubleshooting_url, Use::Shared>("troubleshooting_url"),
    lua::method<&vendor_id, Use::Shared>("vendor_id"),
    lua::method<&product_id, Use::Shared>("product_id"),
    lua::method<&interface_number, Use::Shared>("interface_number"),
    lua::method<&set_model, Use::Exclusive>("set_model"),
    lua::method<&set_manufacturer, Use::Exclusive>("set_manufacturer"),
    lua::method<&set_serial_id, Use::Exclusive>("set_serial_id"),
    lua::method<&set_description, Use::Exclusive>("set_description"),
    lua::method<&set_image_url, Use::Exclusive>("set_image_url"),
    lua::method<&set_conflicting_processes, Use::Exclusive>("set_conflicting_processes"),
    lua::method<&set_troubleshooting_url, Use::Exclusive>("set_troubleshooting_url"),
    lua::method<&set_device_type, Use::Exclusive>("set_device_type"),
    lua::method<&device_log<logging::Level::Info>, Use::Shared>("log"),
    lua::method<&device_log<logging::Level::Error>, Use::Shared>("error"),
    lua::method<&write, Use::Exclusive>("write"),
    lua::method<&read, Use::Exclusive>("read"),
    lua::method<&hid_send_feature_report, Use::Exclusive>("hid_send_feature_report"),
    lua::method<&hid_get_feature_report, Use::Exclusive>("hid_get_feature_report"),
    lua::method<&hid_interfaces, Use::Shared>("hid_interfaces"),
    lua::method<&clear_input, Use::Exclusive>("clear_input"),
    lua::method<&clear_buffers, Use::Exclusive>("clear_buffers"),
    lua::method<&set_line<true>, Use::Exclusive>("set_dtr"),
    lua::method<&set_line<false>, Use::Exclusive>("set_rts"),
    lua::method<&sleep, Use::Shared>("sleep"),
    lua::method<&add_output, Use::Exclusive>("add_output"),
    lua::method<&register_setting, Use::Exclusive>("register_setting"),
    lua::method<&register_setting, Use::Exclusive>("add_setting"),
    lua::method<&register_setting, Use::Exclusive>("register_config_param"),
    lua::method<&trigger_setting_action, Use::Exclusive>("trigger_setting_action"),
    lua::method<&output_led_count, Use::Shared>("output_led_count"),
    lua::method<&get_colors, Use::Shared>("get_colors"),
    lua::method<&get_rgb_bytes, Use::Shared>("get_rgb_bytes"),
};

}  // namespace

// A span over the static table, for register_userdata_type.
std::span<const lua::Method> DeviceHandle::lua_methods() { return methods; }

std::expected<std::vector<std::uint8_t>, std::string> lua_value_to_bytes(lua_State* state, int index,
                                                                         std::optional<std::uint64_t> count) {
  // Every element is clamped into 0 to 255: 300 gives 255 and -4 gives 0.
  const auto clamp = [](std::int64_t v) { return static_cast<std::uint8_t>(std::clamp<std::int64_t>(v, 0, 255)); };
  std::vector<std::uint8_t> bytes;
  switch (type_at(state, index)) {
    case LUA_TNONE:
    case LUA_TNIL:
      return bytes;
    case LUA_TNUMBER:
      if (lua_isinteger(state, index)) {
        bytes.push_back(clamp(lua_tointeger(state, index)));
      } else {
        // Floats round half away from zero (2.5 gives 3) and are clamped into int64 first, with
        // NaN counting as 0.
        const lua_Number n = std::round(lua_tonumber(state, index));
        const std::int64_t v = std::isnan(n) ? 0 : n >= 9223372036854775807.0 ? std::numeric_limits<std::int64_t>::max()
                                               : n <= -9223372036854775808.0 ? std::numeric_limits<std::int64_t>::min()
                                                                             : static_cast<std::int64_t>(n);
        bytes.push_back(clamp(v));
      }
      return bytes;
    case LUA_TSTRING: {
      std::size_t length = 0;
      const char* data = lua_tolstring(state, index, &length);
      // The optional count only shortens a string; a count past its length is ignored.
      const std::size_t n = count ? std::min<std::uint64_t>(*count, length) : length;
      bytes.assign(data, data + n);
      return bytes;
    }
    case LUA_TTABLE: {
      const std::uint64_t raw = lua_rawlen(state, index);
      // The count may pass the raw length: reading goes on through lua_geti and __index and stops
      // at the first element that is not an integer, so reserve is capped at the raw length.
      const std::uint64_t n = count.value_or(raw);
      bytes.reserve(std::min(n, raw));
      // An absolute index, since the loop pushes values above it.
      const int table = lua_absindex(state, index);
      for (std::uint64_t k = 1; k <= n; ++k) {
        if (!lua_checkstack(state, 3)) return std::unexpected(std::string("stack overflow"));
        lua_pushvalue(state, table);
        auto get = [k](lua_State* inner) noexcept -> int {
          lua_geti(inner, 1, static_cast<lua_Integer>(k));
          return 1;
        };
        // An element that cannot be read or converted ends the packet; its error is dropped.
        if (!lua::protect(state, 1, 1, get)) break;
        const auto value = integer_at(state, -1);
        lua_pop(state, 1);
        if (!value) break;
        bytes.push_back(clamp(*value));
      }
      return bytes;
    }
    default:
      return std::unexpected("Unsupported packet type: " + debug_text(state, index));
  }
}

std::expected<HidSelector, std::string> hid_selector_from_lua(lua_State* state, int index) {
  switch (type_at(state, index)) {
    case LUA_TNUMBER:
      if (lua_isinteger(state, index)) {
        // An integer keeps only its low 32 bits: 4294967297 gives 1 and -1 stays -1.
        return HidSelector{HidSelector::InterfaceNumber{static_cast<std::int32_t>(
            static_cast<std::uint32_t>(static_cast<std::uint64_t>(lua_tointeger(state, index))))}};
      } else {
        const lua_Number n = lua_tonumber(state, index);
        // A float truncates toward zero and is clamped to the int32 range, with NaN giving 0.
        const std::int32_t v = std::isnan(n) ? 0 : n >= 2147483647.0 ? 2147483647 : n <= -2147483648.0 ? -2147483647 - 1
                                                                                                        : static_cast<std::int32_t>(n);
        return HidSelector{HidSelector::InterfaceNumber{v}};
      }
    case LUA_TSTRING: {
      // A string selects the interface by path once text_value accepts it.
      auto text = lua::text_value(state, index);
      if (!text) return std::unexpected(std::move(text.error()));
      return HidSelector{HidSelector::Path{std::move(*text)}};
    }
    default:
      // Anything else, nil or absent included, selects the primary interface.
      return HidSelector{HidSelector::Primary{}};
  }
}

}  // namespace lua_controller
