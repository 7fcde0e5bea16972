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

#include "extension/handles/http_handles.h"
#include "extension/handles/network_handles.h"
#include "extension/lua/install.h"
#include "plugin/runtime/lua/binding.h"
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

struct Slot {
  const Installer& table;
  const char* name;
};

// One closure of `function` with the context and the value at stack index `box` as upvalues,
// stored under every slot in turn.
std::expected<void, std::string> install_shared(const Installer& ext, int box, lua_CFunction function,
                                                std::initializer_list<Slot> slots) noexcept;

// A handle given by a script: a negative integer names the unsigned number with the same bits,
// which no table ever hands out.
inline std::uint64_t handle_of(lua::I64 handle) noexcept { return static_cast<std::uint64_t>(handle.value); }

// An option value at stack index `index` that must not be negative: nil gives none, a value that is
// no integer the binding's conversion error, a negative one "<name> must be >= 0".
std::expected<std::optional<std::uint64_t>, std::string> optional_u64(lua_State* state, int index,
                                                                     std::string_view name) noexcept;

}  // namespace lua_extension
