// The process functions of `ext`: spawn_process, is_process_alive, kill_process, over the
// extension's process table, which each function carries as its second upvalue. The table's lock is
// held for every call, including the wait for a killed child.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "extension/lua/groups.h"
#include "extension/lua/readers.h"
#include "util/try.h"

namespace lua_extension {

namespace {

using plugin::extension::ProcessHandles;

struct ProcessTableBox {
  static constexpr const char* lua_name = "ExtensionProcessHandles";
  static std::span<const lua::Method> lua_methods() { return {}; }
  SharedProcesses handles;
};

util::Synchronized<ProcessHandles>& table_of(lua_State* state) noexcept {
  return *lua::to_userdata<ProcessTableBox>(state, lua_upvalueindex(2))->handles;
}

// The arguments of the sequence, index 1 up to the first nil, each as its text. An element that
// has no text fails the call: leaving it out would run another command than the one asked for.
std::expected<std::vector<std::string>, std::string> argument_list(lua_State* state, int index) {
  std::vector<std::string> out;
  if (!lua_checkstack(state, 1)) return std::unexpected(std::string("stack overflow"));
  for (lua_Integer i = 1;; ++i) {
    if (lua_rawgeti(state, index, i) == LUA_TNIL) {
      lua_pop(state, 1);
      return out;
    }
    auto text = lua::text_value(state, -1);
    lua_pop(state, 1);
    if (!text) return std::unexpected(lua::detail::function_argument_error(2, text.error()));
    out.push_back(std::move(*text));
  }
}

struct SpawnOptions {
  std::optional<std::string> working_dir;
  bool hidden = false;
};

// "working_dir" when it holds a string (its bytes) or a number (its text); "hidden" by truthiness.
std::expected<SpawnOptions, std::string> spawn_options(lua_State* state, int index) {
  static constexpr std::array<const char*, 2> names = {"working_dir", "hidden"};
  TRY(push_fields(state, index, names));
  SpawnOptions options;
  switch (lua_type(state, -2)) {
    case LUA_TSTRING: {
      std::size_t length = 0;
      const char* data = lua_tolstring(state, -2, &length);
      options.working_dir = std::string(data, length);
      break;
    }
    case LUA_TNUMBER:
      options.working_dir = lua::text_value(state, -2).value_or(std::string());
      break;
    default:
      break;
  }
  options.hidden = lua_toboolean(state, -1) != 0;
  lua_pop(state, 2);
  return options;
}

lua::Outcome spawn_process(lua_State* state, lua::Text command, std::optional<lua::Table> args,
                           std::optional<lua::Table> options) noexcept {
  std::vector<std::string> arguments;
  if (args) arguments = TRY(argument_list(state, args->index));
  SpawnOptions spawn;
  if (options) spawn = TRY(spawn_options(state, options->index));
  const auto handle = TRY(table_of(state).with_lock([&](ProcessHandles& table) {
    return table.spawn(command.value, arguments, spawn.hidden, spawn.working_dir);
  }));
  return lua::results(static_cast<lua_Integer>(handle));
}

lua::Outcome is_process_alive(lua_State* state, lua::I64 handle) noexcept {
  const bool alive =
      TRY(table_of(state).with_lock([&](ProcessHandles& table) { return table.is_alive(handle_of(handle)); }));
  return lua::results(alive);
}

lua::Outcome kill_process(lua_State* state, lua::I64 handle) noexcept {
  TRY(table_of(state).with_lock([&](ProcessHandles& table) { return table.kill(handle_of(handle)); }));
  return lua::results();
}

}  // namespace

std::expected<void, std::string> register_processes(const Installer& ext, SharedProcesses& table) {
  table = std::make_shared<util::Synchronized<ProcessHandles>>("extension process handles");
  lua_State* state = ext.state();
  const lua::StackGuard pop(state);  // the box, once every function holds it
  TRY(lua::new_userdata<ProcessTableBox>(state, ProcessTableBox{table}));
  const int box = lua_gettop(state);
  TRY(ext.function_with("spawn_process", lua::function<&spawn_process>(), box));
  TRY(ext.function_with("is_process_alive", lua::function<&is_process_alive>(), box));
  return ext.function_with("kill_process", lua::function<&kill_process>(), box);
}

}  // namespace lua_extension
