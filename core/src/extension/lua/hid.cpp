// The raw HID functions of `ext` over one table of open devices per extension. The table lives in
// a userdata kept in the registry and carried by each function as its second upvalue, so it goes
// with the interpreter state, which closes every device still open. The table's lock is held for a
// whole call, including the wait of hid_read.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "extension/lua/groups.h"
#include "extension/lua/readers.h"
#include "extension/operations/hid.h"
#include "util/try.h"

namespace lua_extension {

namespace {

using plugin::extension::HidHandles;

// Upvalue 2 is the HidTableBox that register_hid attaches to each HID function. The box shares one
// locked table with the registry and with every other HID function.
util::Synchronized<HidHandles>& table_of(lua_State* state) noexcept {
  return *lua::to_userdata<HidTableBox>(state, lua_upvalueindex(2))->handles;
}

// Copies the bytes over the view's whole length, so embedded zero bytes are kept.
std::vector<std::uint8_t> bytes_of(const lua::Bytes& data) {
  const std::string_view view = data.view();
  return std::vector<std::uint8_t>(view.begin(), view.end());
}

// An omitted vid or pid becomes a nullopt filter. The rows are formatted in their Lua form and
// returned as a JSON response.
lua::Outcome hid_enumerate(lua_State* state, std::optional<lua::U16> vid, std::optional<lua::U16> pid) noexcept {
  const auto as_filter = [](const std::optional<lua::U16>& id) {
    return id ? std::optional<std::uint16_t>(id->value) : std::nullopt;
  };
  auto rows = TRY(table_of(state).with_lock(
      [&](HidHandles& table) { return table.enumerate(as_filter(vid), as_filter(pid)); }));
  return json_response(extension_ops::hid_rows(rows, extension_ops::HidRowForm::Lua));
}

// An omitted serial is passed on as nullopt. The handle number comes back to Lua as an integer for
// the later calls.
lua::Outcome hid_open(lua_State* state, lua::U16 vid, lua::U16 pid, std::optional<lua::Text> serial) noexcept {
  std::optional<std::string> wanted;
  if (serial) wanted = std::move(serial->value);
  const auto handle =
      TRY(table_of(state).with_lock([&](HidHandles& table) { return table.open(vid.value, pid.value, wanted); }));
  return lua::results(static_cast<lua_Integer>(handle));
}

lua::Outcome hid_open_path(lua_State* state, lua::Text path) noexcept {
  const auto handle = TRY(table_of(state).with_lock([&](HidHandles& table) { return table.open_path(path.value); }));
  return lua::results(static_cast<lua_Integer>(handle));
}

lua::Outcome hid_write(lua_State* state, lua::I64 handle, lua::Bytes data) noexcept {
  const auto report = bytes_of(data);
  const auto written =
      TRY(table_of(state).with_lock([&](HidHandles& table) { return table.write(handle_of(handle), report); }));
  return lua::results(static_cast<lua_Integer>(written));
}

// Without a time-out the call only polls.
lua::Outcome hid_read(lua_State* state, lua::I64 handle, lua::U64 length, std::optional<lua::I32> timeout_ms) noexcept {
  // The bytes from read are returned to Lua as a binary string.
  const std::int32_t timeout = timeout_ms ? timeout_ms->value : 0;
  auto bytes = TRY(table_of(state).with_lock(
      [&](HidHandles& table) { return table.read(handle_of(handle), length.value, timeout); }));
  return lua::results(lua_binary(std::string(bytes.begin(), bytes.end())));
}

lua::Outcome hid_send_feature_report(lua_State* state, lua::I64 handle, lua::Bytes data) noexcept {
  const auto report = bytes_of(data);
  const auto sent = TRY(table_of(state).with_lock(
      [&](HidHandles& table) { return table.send_feature_report(handle_of(handle), report); }));
  return lua::results(static_cast<lua_Integer>(sent));
}

lua::Outcome hid_get_feature_report(lua_State* state, lua::I64 handle, lua::U64 length,
                                    std::optional<lua::U8> report_id) noexcept {
  // An omitted report id is 0.
  const std::uint8_t id = report_id ? report_id->value : 0;
  auto bytes = TRY(table_of(state).with_lock(
      [&](HidHandles& table) { return table.get_feature_report(handle_of(handle), id, length.value); }));
  return lua::results(lua_binary(std::string(bytes.begin(), bytes.end())));
}

lua::Outcome hid_close(lua_State* state, lua::I64 handle) noexcept {
  // Only a failure reaches Lua, through TRY; success returns no values.
  TRY(table_of(state).with_lock([&](HidHandles& table) { return table.close(handle_of(handle)); }));
  return lua::results();
}

}  // namespace

// The table is created first, so a HID layer that fails to start returns before anything is
// pushed. The box is then stored in the registry under HID_TABLE_KEY and given to each
// function_with as the upvalue source.
std::expected<void, std::string> register_hid(const Installer& ext, const InjectOptions& options) {
  auto handles = TRY(HidHandles::create(options.hid_api));
  auto shared = std::make_shared<util::Synchronized<HidHandles>>("extension HID handles", std::move(handles));
  lua_State* state = ext.state();
  const lua::StackGuard pop(state);  // the box, once the registry and every function hold it
  TRY(lua::new_userdata<HidTableBox>(state, HidTableBox{std::move(shared)}));
  const int box = lua_gettop(state);
  // A copy is pushed because the protected setfield consumes it, which leaves the original at
  // `box` for the functions.
  lua_pushvalue(state, box);
  auto keep = [](lua_State* inner) noexcept -> int {
    lua_setfield(inner, LUA_REGISTRYINDEX, HID_TABLE_KEY);
    return 0;
  };
  // The copy is the one argument of the protected call, so a raise inside lua_setfield comes back
  // as an error text.
  TRY(lua::protect(state, 1, 0, keep));
  TRY(ext.function_with("hid_enumerate", lua::function<&hid_enumerate>(), box));
  TRY(ext.function_with("hid_open", lua::function<&hid_open>(), box));
  TRY(ext.function_with("hid_open_path", lua::function<&hid_open_path>(), box));
  TRY(ext.function_with("hid_write", lua::function<&hid_write>(), box));
  TRY(ext.function_with("hid_read", lua::function<&hid_read>(), box));
  TRY(ext.function_with("hid_send_feature_report", lua::function<&hid_send_feature_report>(), box));
  TRY(ext.function_with("hid_get_feature_report", lua::function<&hid_get_feature_report>(), box));
  // hid_close is installed last, and its result is returned directly. Each earlier failure returns
  // at its TRY.
  return ext.function_with("hid_close", lua::function<&hid_close>(), box);
}

}  // namespace lua_extension
