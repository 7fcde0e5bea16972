/*
 * Installs the TCP and HTTP groups of `ext`. A new table is created for the group, and each
 * function gets one closure with the context and the handle-table box as its upvalues. That
 * closure is stored under all its names: first in the group table, then flat in `ext`. Afterwards
 * the stack is cut back to the box, whatever happened. optional_u64 reads the non-negative integer
 * options that these groups accept.
 */
#include "extension/lua/net_group.h"

#include <fmt/format.h>

namespace lua_extension {

namespace {

// One closure of the entry's function with the context and the box as upvalues, stored under each of
// its names in turn.
std::expected<void, std::string> install_shared(const Installer& ext, const Installer& group, int box,
                                                const GroupFunction& entry) noexcept {
  lua_State* state = ext.state();
  // The four slots are for the context copy, the box copy, the closure and one copy of the
  // closure.
  if (!lua_checkstack(state, 4)) return std::unexpected(std::string("stack overflow"));
  lua_pushvalue(state, ext.context());
  lua_pushvalue(state, box);
  if (auto pushed = lua::push_closure(state, entry.function, 2); !pushed) return pushed;
  // A copy is pushed before every store except the last, and the last store consumes the original.
  // For open's three names, the counter goes 2, 1, 0, and nothing is left over.
  std::size_t left = entry.in_group.size() + entry.flat.size();
  auto store = [&](const Installer& table, const char* name) -> std::expected<void, std::string> {
    if (--left > 0) lua_pushvalue(state, -1);
    if (auto set = table.field_from_top(name); !set) {
      // If copies were still due, the original closure sits under the copy that was popped, so it
      // is removed here.
      if (left > 0) lua_pop(state, 1);
      return set;
    }
    return {};
  };
  for (const char* name : entry.in_group) {
    if (auto set = store(group, name); !set) return set;
  }
  for (const char* name : entry.flat) {
    if (auto set = store(ext, name); !set) return set;
  }
  return {};
}

}  // namespace

std::expected<void, std::string> install_group_functions(const Installer& ext, const Installer& net, const char* group,
                                                         int box, std::initializer_list<GroupFunction> functions) noexcept {
  lua_State* state = ext.state();
  // The index is made absolute so that the group table and the closures pushed above the box do
  // not shift it.
  box = lua_absindex(state, box);
  const auto installed = [&]() -> std::expected<void, std::string> {
    if (auto made = net.new_table(group); !made) return made;
    // The nested installer records the new table's absolute index at this point, so that index
    // stays valid while closures are pushed on top of it.
    const Installer table = ext.into(-1);
    for (const GroupFunction& entry : functions) {
      if (auto set = install_shared(ext, table, box, entry); !set) return set;
    }
    return {};
  }();
  // This drops the group table and anything left after a failure, but keeps the box and everything
  // below it.
  lua_settop(state, box);
  return installed;
}

std::expected<std::optional<std::uint64_t>, std::string> optional_u64(lua_State* state, int index,
                                                                     std::string_view name) noexcept {
  try {
    // Both an absent option and nil give an empty result.
    if (lua_type(state, index) <= LUA_TNIL) return std::optional<std::uint64_t>();
    auto value = lua::convert(state, index, std::type_identity<lua::I64>{});
    if (!value) return std::unexpected(std::move(value.error()));
    // For example, timeout_ms = -5 gives "timeout_ms must be >= 0".
    if (value->value < 0) return std::unexpected(fmt::format("{} must be >= 0", name));
    return std::optional<std::uint64_t>(static_cast<std::uint64_t>(value->value));
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace lua_extension
