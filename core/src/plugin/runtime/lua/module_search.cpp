/*
 * Lets `require` find Lua files inside a plug-in's own directory and points `package.cpath` at its
 * native module directories. A searcher closure holding the directory is slotted into
 * `package.searchers`. It turns the requested name into up to four relative candidates and
 * resolves each within the plug-in directory. It then loads the first regular file as a chunk
 * without running it. The cpath patterns are built from the native module directories and placed
 * ahead of any existing value.
 */
#include "plugin/runtime/lua/module_search.h"

#include <system_error>

#include "catalog/dirs.h"
#include "interface/identity.h"
#include "logging/logging.h"
#include "plugin/runtime/lua/binding.h"
#include "plugin/runtime/lua/native.h"
#include "plugin/runtime/lua/text.h"
#include "util/utf8.h"

namespace value {
namespace {

// Returns a view into the caller's text. For example, "//a/b//" gives "a/b", and a text of only
// slashes gives an empty view.
std::string_view trim_slashes(std::string_view text) {
  while (!text.empty() && text.front() == '/') text.remove_prefix(1);
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

// The searcher that `require` calls with the module name; upvalue 1 is the plug-in directory.
lua::Outcome plugin_searcher(lua_State* state) noexcept {
  std::string name;
  // Only strings and numbers are accepted. A string's bytes are made valid UTF-8 by lossy
  // conversion, and a number is turned into its text. Any other type raises a conversion error.
  switch (lua_type(state, 1)) {
    case LUA_TSTRING: {
      std::size_t length = 0;
      const char* data = lua_tolstring(state, 1, &length);
      name = util::utf8_lossy(std::string_view(data, length));
      break;
    }
    case LUA_TNUMBER:
      name = lua_isinteger(state, 1) ? lua::lua_integer_text(lua_tointeger(state, 1))
                                     : lua::lua_number_text(lua_tonumber(state, 1));
      break;
    default:
      return std::unexpected(lua::conversion_cause(state, 1, "String", "expected string or number"));
  }
  std::size_t dir_length = 0;
  // The directory bytes that install_plugin_module_searcher stored as the closure's only upvalue.
  const char* dir_data = lua_tolstring(state, lua_upvalueindex(1), &dir_length);
  const std::filesystem::path plugin_dir(std::string(dir_data, dir_length));

  auto search = search_plugin_lua_module(plugin_dir, name);
  if (auto* failed = std::get_if<ModuleSearchFailed>(&search)) return std::unexpected(std::move(failed->error));
  // A miss returns the message as the searcher's result, and a refused path becomes an error
  // instead.
  if (auto* missing = std::get_if<ModuleNotFound>(&search)) return lua::results(std::move(missing->message));
  std::string path = std::get<ModuleFound>(search).path.native();
  // Loaded, not run, as chunk "@<path>"; a compile error is raised into `require`.
  return lua::results(lua::Pusher([path = std::move(path)](lua_State* inner) noexcept {
    // With a null mode, both text and binary chunks are accepted. On failure, the message left on
    // the stack is raised. On success, the one result is the loaded, unrun chunk.
    if (luaL_loadfilex(inner, path.c_str(), nullptr) != LUA_OK) lua_error(inner);
    return 1;
  }));
}

}  // namespace

PluginModuleSearch search_plugin_lua_module(const std::filesystem::path& plugin_dir, std::string_view name) {
  // For example, " a.b\\c " becomes "a/b/c". A name like "./" becomes "//", trims to empty, and
  // finds nothing.
  std::string module(interface::trim_white_space(name));
  for (char& c : module) {
    if (c == '.' || c == '\\') c = '/';
  }
  const std::string module_path(trim_slashes(module));
  if (module_path.empty()) return ModuleNotFound{};

  const std::string candidates[] = {module_path + ".lua", module_path + "/init.lua", "lib/" + module_path + ".lua",
                                    "lib/" + module_path + "/init.lua"};
  std::string message;
  for (const auto& candidate : candidates) {
    auto resolved = registry::resolve_plugin_subpath(plugin_dir, candidate, "Lua module");
    // A refused candidate ends the search at once, even if a later candidate would have been a
    // file.
    if (!resolved) return ModuleSearchFailed{std::move(resolved.error())};
    std::error_code error;
    // The error_code overload keeps a failed status check from throwing, and that candidate counts
    // as not a file.
    if (std::filesystem::is_regular_file(*resolved, error)) return ModuleFound{std::move(*resolved)};
    message += "\n\tno file '";
    message += resolved->native();
    message += "'";
  }
  return ModuleNotFound{std::move(message)};
}

std::expected<void, std::string> install_plugin_module_searcher(lua_State* state,
                                                                const std::filesystem::path& plugin_dir) noexcept {
  auto install = [&plugin_dir](lua_State* inner) noexcept -> int {
    if (lua_getglobal(inner, "package") != LUA_TTABLE) luaL_error(inner, "package table is missing");
    if (lua_getfield(inner, -1, "searchers") != LUA_TTABLE) luaL_error(inner, "package.searchers is missing");
    const lua_Integer length = static_cast<lua_Integer>(lua_rawlen(inner, -1));
    if (length < 1) luaL_error(inner, "index out of bounds");
    // Shifts entries 2..length up by one, working from the top so nothing is overwritten. With 4
    // entries, 4 moves to 5, 3 to 4 and 2 to 3, and slot 1 stays as it is.
    for (lua_Integer i = length; i >= 2; --i) {
      lua_rawgeti(inner, -1, i);
      lua_rawseti(inner, -2, i + 1);
    }
    const auto& dir = plugin_dir.native();
    lua_pushlstring(inner, dir.data(), dir.size());
    lua_pushcclosure(inner, lua::raw_function<&plugin_searcher>(), 1);
    // The freed slot 2 gets the new searcher, so it runs right after slot 1 and before the
    // original searchers.
    lua_rawseti(inner, -2, 2);
    return 0;
  };
  return lua::protect(state, 0, 0, install);
}

std::expected<void, std::string> prepend_package_cpath(
    lua_State* state, const std::filesystem::path& plugin_dir,
    const plugin::catalog::PluginNativeManifest& native_section) noexcept {
  // The function is noexcept, so exceptions from path resolution or string building are caught and
  // returned as error text.
  try {
    auto dirs = native::resolve_native_module_dirs(plugin_dir, native_section);
    if (!dirs) return std::unexpected(std::move(dirs.error()));
    std::string patterns;
    for (const auto& dir : *dirs) {
      if (!patterns.empty()) patterns += ';';
      patterns += dir.native();
      // Adds a separator only when the directory just appended lacks one. For example, "/p" and
      // "/p/lib/" give "/p/?.so;/p/lib/?.so".
      if (!patterns.ends_with('/')) patterns += '/';
      patterns += "?.so";
    }
    auto store = [&patterns](lua_State* inner) noexcept -> int {
      if (lua_getglobal(inner, "package") != LUA_TTABLE) luaL_error(inner, "package table is missing");
      lua_pushlstring(inner, patterns.data(), patterns.size());
      // The stack holds package, patterns, cpath. For a non-empty cpath, pushing ";" and inserting
      // it under cpath gives package, patterns, ";", cpath, and the concatenation leaves
      // "patterns;cpath".
      if (lua_getfield(inner, -2, "cpath") == LUA_TSTRING && lua_rawlen(inner, -1) > 0) {
        lua_pushliteral(inner, ";");
        lua_insert(inner, -2);
        lua_concat(inner, 3);
      } else {
        // With a missing or empty cpath, only the new patterns are stored.
        lua_pop(inner, 1);
      }
      lua_setfield(inner, -2, "cpath");
      return 0;
    };
    return lua::protect(state, 0, 0, store);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace value
