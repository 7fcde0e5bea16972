#pragma once

// What the TCP and HTTP groups of `ext` share: functions that carry, besides the extension's
// context, the group's handle table as their second upvalue; one closure may sit under several
// names (ext.net.tcp.read and ext.tcp_recv are the same function); the Lua form of handles.

#include <lua.hpp>

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "extension/handles/http_handles.h"
#include "extension/handles/network_handles.h"
#include "extension/lua/install.h"
#include "plugin/runtime/lua/binding.h"
#include "plugin/runtime/lua/state.h"
#include "util/synchronized.h"

namespace lua_extension {

// The userdata that keeps a group's handle table alive for its functions.
struct NetworkTableBox {
  static constexpr const char* lua_name = "ExtensionNetworkHandles";
  static std::span<const lua::Method> lua_methods() { return {}; }
  std::shared_ptr<util::Synchronized<plugin::extension::NetworkHandles>> table;
};
struct HttpTableBox {
  static constexpr const char* lua_name = "ExtensionHttpHandles";
  static std::span<const lua::Method> lua_methods() { return {}; }
  std::shared_ptr<util::Synchronized<plugin::extension::HttpHandles>> table;
};

// The table of the running group function (its second upvalue).
template <class Box>
auto& group_table(lua_State* state) noexcept {
  return *lua::to_userdata<Box>(state, lua_upvalueindex(2))->table;
}

// One function of a group and the names it goes under: in the group's table first, then flat in
// `ext`; every name holds the same closure.
struct GroupFunction {
  lua_CFunction function;
  std::initializer_list<const char*> in_group;
  std::initializer_list<const char*> flat;
};

// net[group] = a new table, then each function in order as one closure with the context and the
// value at stack index `box` as its upvalues; stops at the first failure. Leaves the stack up to
// `box` as it was.
std::expected<void, std::string> install_group_functions(const Installer& ext, const Installer& net, const char* group,
                                                         int box, std::initializer_list<GroupFunction> functions) noexcept;

// install_group_functions over a new userdata holding `box` (the group's handle table); the stack is
// left as it was either way.
template <class Box>
std::expected<void, std::string> install_group(const Installer& ext, const Installer& net, const char* group, Box box,
                                               std::initializer_list<GroupFunction> functions) noexcept {
  lua_State* state = ext.state();
  const lua::StackGuard pop(state);
  if (auto made = lua::new_userdata<Box>(state, std::move(box)); !made) return made;
  return install_group_functions(ext, net, group, lua_gettop(state), functions);
}

// An option value at stack index `index` that must not be negative: nil gives none, a value that is
// no integer the binding's conversion error, a negative one "<name> must be >= 0".
std::expected<std::optional<std::uint64_t>, std::string> optional_u64(lua_State* state, int index,
                                                                     std::string_view name) noexcept;

}  // namespace lua_extension
