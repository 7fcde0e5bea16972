#include "extension/lua/net_group.h"

#include <fmt/format.h>

namespace lua_extension {

std::expected<void, std::string> install_shared(const Installer& ext, int box, lua_CFunction function,
                                                std::initializer_list<Slot> slots) noexcept {
  lua_State* state = ext.state();
  box = lua_absindex(state, box);
  if (!lua_checkstack(state, 4)) return std::unexpected(std::string("stack overflow"));
  lua_pushvalue(state, ext.context());
  lua_pushvalue(state, box);
  if (auto pushed = lua::push_closure(state, function, 2); !pushed) return pushed;
  std::size_t left = slots.size();
  for (const Slot& slot : slots) {
    if (--left > 0) lua_pushvalue(state, -1);
    if (auto set = slot.table.field_from_top(slot.name); !set) {
      if (left > 0) lua_pop(state, 1);
      return set;
    }
  }
  return {};
}

std::expected<std::optional<std::uint64_t>, std::string> optional_u64(lua_State* state, int index,
                                                                     std::string_view name) noexcept {
  try {
    if (lua_type(state, index) <= LUA_TNIL) return std::optional<std::uint64_t>();
    auto value = lua::convert(state, index, std::type_identity<lua::I64>{});
    if (!value) return std::unexpected(std::move(value.error()));
    if (value->value < 0) return std::unexpected(fmt::format("{} must be >= 0", name));
    return std::optional<std::uint64_t>(static_cast<std::uint64_t>(value->value));
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace lua_extension
