#pragma once

// Every Lua plug-in interpreter starts here: the standard libraries, a `print` that writes to the
// service log, `require` that searches the plug-in's own directory first and, only when asked for,
// native modules. Interpreters are restricted (no `debug`, no native modules, `package.loadlib`
// disabled) but `io` and `os` stay open: plug-ins are installed, trusted code, and nothing limits
// their memory or running time.
//
// Order of use: prepare_lua_runtime, then the caller's own globals, then load_plugin_entry.

#include <lua.hpp>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "catalog/manifest.h"
#include "plugin/runtime/lua/state.h"

namespace bootstrap {

struct LuaRuntimeOptions {
  std::string_view plugin_id;
  std::filesystem::path plugin_dir;
  // The kind of plug-in in log records: "plugins" or "extensions".
  std::string_view log_scope;
  // Present only when native modules are wanted.
  const plugin::catalog::PluginNativeManifest* native_section = nullptr;
};

struct PreparedLuaRuntime {
  lua::State state;
  bool native_modules = false;
};

// A new interpreter: with a native section, every standard library (debug included), Lua's own
// native searchers and the native module directories in front of `package.cpath`; without, the
// restricted set. Then `print` and the plug-in module searcher. On failure nothing is kept.
std::expected<PreparedLuaRuntime, std::string> prepare_lua_runtime(const LuaRuntimeOptions& options);

// Sets the global `print`: renders its arguments with value::stringify_lua_args and writes one info
// record "plugin log" with the fields log_scope, plugin_id and message; returns nothing.
std::expected<void, std::string> install_lua_print(lua_State* state, std::string_view plugin_id,
                                                   std::string_view log_scope) noexcept;

// Runs the entry file (first as "return <text>", else as written; precompiled chunks as they are)
// and leaves its first result, which must be a table, on top of the stack.
std::expected<void, std::string> load_plugin_entry(lua_State* state, const std::filesystem::path& entry);

}  // namespace bootstrap
