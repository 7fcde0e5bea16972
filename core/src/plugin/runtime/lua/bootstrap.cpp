/*
 * Builds a plug-in's Lua interpreter and runs its entry file. prepare_lua_runtime opens either
 * every standard library plus native module paths, or a restricted set with native loading cut
 * off, then installs a logging print and the plug-in module searcher; load_plugin_entry runs the
 * entry file and leaves its table on the stack. Each step that may raise a Lua error runs in a
 * noexcept callable under lua::protect, while owned data such as the file text and chunk name
 * stays in the enclosing C++ frame.
 */
#include "plugin/runtime/lua/bootstrap.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <system_error>

#include "logging/logging.h"
#include "plugin/runtime/lua/binding.h"
#include "plugin/runtime/lua/module_search.h"
#include "plugin/runtime/lua/value.h"

namespace bootstrap {
namespace {

constexpr std::string_view log_target = "corvane::plugin::runtime::lua";

// `print`: upvalue 1 is the log scope, upvalue 2 the plug-in id.
lua::Outcome plugin_print(lua_State* state) noexcept {
  // This body runs inside raw_function's guarded frame, so the message string is destroyed before
  // any error is raised.
  const std::string message = value::stringify_lua_args(state, 1, lua_gettop(state));
  std::size_t scope_length = 0;
  // Both upvalues are the strings install_lua_print pushed, scope first and then id, so
  // lua_tolstring converts nothing here.
  const char* scope = lua_tolstring(state, lua_upvalueindex(1), &scope_length);
  std::size_t id_length = 0;
  const char* id = lua_tolstring(state, lua_upvalueindex(2), &id_length);
  logging::info(log_target, "plugin log",
                {{"log_scope", std::string_view(scope, scope_length)},
                 {"plugin_id", std::string_view(id, id_length)},
                 {"message", message}});
  return lua::results();
}

lua::Outcome disabled_loadlib(lua_State*) noexcept {
  return std::unexpected(std::string("package.loadlib is disabled in safe mode"));
}

// A searcher that returns a string tells require it found nothing, and the text is added to the
// module-not-found message.
int no_native_searcher(lua_State* state) {
  lua_pushliteral(state, "\n\tcan't load C modules in safe mode");
  return 1;
}

// luaL_requiref and the package table edits may allocate and raise, so the whole set-up is one
// protected callable; debug is not in the list.
std::expected<void, std::string> open_restricted(lua_State* state) noexcept {
  auto open = [](lua_State* inner) noexcept -> int {
    const luaL_Reg libraries[] = {
        {LUA_GNAME, luaopen_base},       {LUA_LOADLIBNAME, luaopen_package}, {LUA_COLIBNAME, luaopen_coroutine},
        {LUA_TABLIBNAME, luaopen_table}, {LUA_IOLIBNAME, luaopen_io},        {LUA_OSLIBNAME, luaopen_os},
        {LUA_STRLIBNAME, luaopen_string}, {LUA_MATHLIBNAME, luaopen_math},   {LUA_UTF8LIBNAME, luaopen_utf8},
    };
    for (const auto& library : libraries) {
      // With glb set, each library becomes a global and a package.loaded entry; the copy left on
      // the stack is popped.
      luaL_requiref(inner, library.name, library.func, 1);
      lua_pop(inner, 1);
    }
    lua_getglobal(inner, LUA_LOADLIBNAME);
    lua_pushcfunction(inner, lua::raw_function<&disabled_loadlib>());
    lua_setfield(inner, -2, "loadlib");
    // Slot 3 of searchers is the standard C-library searcher; it is replaced by one that only
    // reports.
    lua_getfield(inner, -1, "searchers");
    lua_pushcfunction(inner, no_native_searcher);
    lua_rawseti(inner, -2, 3);
    // Entry 4, the all-in-one native searcher, is removed; anything after it moves down.
    const auto length = static_cast<lua_Integer>(lua_rawlen(inner, -1));
    // A list of five moves entry 5 to slot 4 and then clears slot 5; a list of exactly four skips
    // the loop and clears slot 4.
    for (lua_Integer i = 4; i < length; ++i) {
      lua_rawgeti(inner, -1, i + 1);
      lua_rawseti(inner, -2, i);
    }
    if (length >= 4) {
      lua_pushnil(inner);
      lua_rawseti(inner, -2, length);
    }
    return 0;
  };
  return lua::protect(state, 0, 0, open);
}

std::expected<void, std::string> open_all(lua_State* state) noexcept {
  auto open = [](lua_State* inner) noexcept -> int {
    luaL_openlibs(inner);
    return 0;
  };
  return lua::protect(state, 0, 0, open);
}

std::expected<std::string, std::string> read_whole_file(const std::filesystem::path& path) {
  // O_CLOEXEC keeps the descriptor from passing to child processes across exec; errors come back
  // as errno's message text.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::generic_category().message(errno));
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t count = ::read(fd, buffer, sizeof buffer);
    if (count < 0) {
      if (errno == EINTR) continue;
      // errno is saved before close, which may overwrite it.
      const int error = errno;
      ::close(fd);
      return std::unexpected(std::generic_category().message(error));
    }
    if (count == 0) break;
    text.append(buffer, static_cast<std::size_t>(count));
  }
  ::close(fd);
  return text;
}

}  // namespace

std::expected<void, std::string> install_lua_print(lua_State* state, std::string_view plugin_id,
                                                   std::string_view log_scope) noexcept {
  // lua_pushlstring copies the views into Lua strings, so the caller's text need only outlive this
  // call.
  auto create = [plugin_id, log_scope](lua_State* inner) noexcept -> int {
    lua_pushlstring(inner, log_scope.data(), log_scope.size());
    lua_pushlstring(inner, plugin_id.data(), plugin_id.size());
    lua_pushcclosure(inner, lua::raw_function<&plugin_print>(), 2);
    return 1;
  };
  if (auto created = lua::protect(state, 0, 1, create); !created) {
    return std::unexpected("Failed to install lua print: " + created.error());
  }
  auto set = [](lua_State* inner) noexcept -> int {
    lua_setglobal(inner, "print");
    return 0;
  };
  // The closure left by the first protected call is this call's one argument, consumed by
  // lua_setglobal.
  if (auto registered = lua::protect(state, 1, 0, set); !registered) {
    return std::unexpected("Failed to register lua print: " + registered.error());
  }
  return {};
}

std::expected<PreparedLuaRuntime, std::string> prepare_lua_runtime(const LuaRuntimeOptions& options) {
  PreparedLuaRuntime prepared{lua::new_state(), options.native_section != nullptr};
  if (!prepared.state) return std::unexpected(std::string("not enough memory"));
  lua_State* state = prepared.state.get();
  if (options.native_section != nullptr) {
    logging::info(log_target, "creating Lua VM with native C module support",
                  {{"log_scope", options.log_scope}, {"plugin_id", options.plugin_id}});
    if (auto opened = open_all(state); !opened) return std::unexpected(opened.error());
    if (auto cpath = value::prepend_package_cpath(state, options.plugin_dir, *options.native_section); !cpath) {
      return std::unexpected(cpath.error());
    }
  } else if (auto opened = open_restricted(state); !opened) {
    return std::unexpected(opened.error());
  }
  // Installed after the libraries, so it replaces the base library's print.
  if (auto print = install_lua_print(state, options.plugin_id, options.log_scope); !print) {
    return std::unexpected(print.error());
  }
  if (auto searcher = value::install_plugin_module_searcher(state, options.plugin_dir); !searcher) {
    return std::unexpected(searcher.error());
  }
  return prepared;
}

std::expected<void, std::string> load_plugin_entry(lua_State* state, const std::filesystem::path& entry) {
  auto text = read_whole_file(entry);
  if (!text) return std::unexpected(text.error());
  const std::string chunk_name = "@" + entry.native();
  // A binary chunk is loaded only as written, in mode "b"; text is tried first as an expression.
  const bool precompiled = text->starts_with(LUA_SIGNATURE);
  // Owned here, outside the protected callable, so a raise inside it skips no destructor.
  const std::string as_expression = precompiled ? std::string() : "return " + *text;

  // Compiling "return <text>" lets an entry made of a bare table constructor yield it. A statement
  // chunk fails that compile, so its error is popped and the text is compiled as written, and a
  // failure there is raised for protect to report.
  auto run = [&](lua_State* inner) noexcept -> int {
    const bool loaded_expression =
        !precompiled &&
        luaL_loadbufferx(inner, as_expression.data(), as_expression.size(), chunk_name.c_str(), "t") == LUA_OK;
    if (!loaded_expression) {
      if (!precompiled) lua_pop(inner, 1);  // the expression's compile error
      if (luaL_loadbufferx(inner, text->data(), text->size(), chunk_name.c_str(), precompiled ? "b" : "t") != LUA_OK) {
        lua_error(inner);
      }
    }
    // Keeps exactly one result: nil when the chunk returns nothing, with extra results dropped.
    lua_call(inner, 0, 1);
    return 1;
  };
  if (auto ran = lua::protect(state, 0, 1, run); !ran) return std::unexpected(ran.error());
  // A non-table result is popped, so only a table is ever left on top.
  if (lua_type(state, -1) != LUA_TTABLE) {
    std::string cause = fmt::format("error converting Lua {} to table", lua::value_type_name(state, -1));
    lua_pop(state, 1);
    return std::unexpected(std::move(cause));
  }
  return {};
}

}  // namespace bootstrap
