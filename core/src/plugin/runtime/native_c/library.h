#pragma once

// Loading a native plug-in library, and the small pieces every kind of native plug-in shares: the
// status helpers, the host context header with the `log` and `plugin_id` callbacks, and the text
// helpers that apply a controller's device information.
//
// A library is never opened in place: `LoadedNativePlugin::load` copies it into a content-addressed
// cache first, so that a plug-in directory can be replaced or removed while an old copy is loaded.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvane/corvane_plugin.h"
#include "plugin/runtime/native_c/abi.h"

namespace native_c {

// What the loader and the bridges need of a plug-in's registry entry.
struct NativePluginSource {
  std::string id;
  std::string name;
  std::string runtime;   // the runtime's text form; only "native-c" loads
  std::string language;  // the manifest's "language", as written
  std::optional<std::string> abi;
  std::filesystem::path dir;
  std::filesystem::path entry;  // the library file
  bool bundled = false;         // from the preinstalled plug-in root
  std::vector<std::string> permissions;
};

inline constexpr std::string_view NATIVE_C_RUNTIME = "native-c";

// The start of every host context given to a plug-in as `ctx`: the shared callbacks read only this.
// Each kind's context derives from it, lives on the heap (it must not move while the plug-in may call
// back) and is passed as a pointer to this base.
struct NativeHostHeader {
  NativeHostHeader(std::string id, std::string_view scope) : plugin_id(std::move(id)), log_scope(scope) {}
  NativeHostHeader(const NativeHostHeader&) = delete;
  NativeHostHeader& operator=(const NativeHostHeader&) = delete;

  const std::string plugin_id;
  const std::string_view log_scope;  // "plugins", "effects", "controllers" or "extensions"
};

namespace library {

inline constexpr std::string_view LOG_TARGET = "corvane::plugin::native";

// Success for status >= 0, else "<context> failed with status <status>".
std::expected<void, std::string> status_to_result(std::int32_t status, std::string_view context);
// The same error for a negative status; otherwise whether status is not 0.
std::expected<bool, std::string> bool_status_to_result(std::int32_t status, std::string_view context);

// The `log` slot: one "native plugin log" record with the fields plugin, scope and msg (only msg
// with a null ctx). Level 0 trace, 1 debug, 3 warn, 4 error, anything else info.
void native_host_log(void* ctx, std::uint32_t level, const char* message, std::size_t message_len) noexcept;
// The `plugin_id` slot: the id, pointing into the context; -1 for a null ctx or out.
std::int32_t native_host_plugin_id(void* ctx, CorvaneStr* out) noexcept;

// The record handed to `corvane_plugin_get_api`: zeros, the sizes and the offered version.
CorvanePluginApi prefilled_api(std::uint32_t offer);

// A callback table with `log` and `plugin_id` for `header`; every other slot null.
CorvaneHostApi host_api_for(NativeHostHeader& header, std::uint32_t abi_version);

// Device information texts: the value trimmed of surrounding white space when it is present and
// not blank, else the field's previous value.
std::string default_string(const std::optional<std::string>& value, std::string_view previous);
// The trimmed value when present and not blank, else none.
std::optional<std::string> optional_string(const std::optional<std::string>& value);

// The directory below which a plug-in's library copies are cached: "native-cache" in the "data"
// directory beside "plugins" for an installed user plug-in; otherwise a directory that only this
// user can write ("corvane-native-cache" in XDG_RUNTIME_DIR, else "corvane-native-cache-<uid>" in
// the temporary directory), created 0700 and refused when another user owns it or others may
// write to it.
std::expected<std::filesystem::path, std::string> native_cache_root(const NativePluginSource& plugin);

}  // namespace library

// One opened native plug-in library: every native effect, controller and extension instance owns
// one. Dropping it calls the plug-in's `unload` (when set) and then closes the library; the bridge
// must have destroyed its instance before.
class LoadedNativePlugin {
 public:
  // Checks the entry, copies the library into the cache, opens the copy and negotiates the ABI
  // version and the kind's capability. Blocks on file I/O; logs nothing.
  static std::expected<LoadedNativePlugin, std::string> load(const NativePluginSource& plugin, abi::PluginKind kind);

  LoadedNativePlugin(LoadedNativePlugin&& other) noexcept;
  LoadedNativePlugin& operator=(LoadedNativePlugin&&) = delete;
  LoadedNativePlugin(const LoadedNativePlugin&) = delete;
  ~LoadedNativePlugin();

  const CorvanePluginApi& api() const { return api_; }
  std::uint32_t abi_version() const { return abi_version_; }
  const std::filesystem::path& cache_path() const { return cache_path_; }

 private:
  LoadedNativePlugin(std::filesystem::path cache_path, std::unique_ptr<NativeHostHeader> header, void* handle,
                     const CorvanePluginApi& api, std::uint32_t abi_version);

  std::filesystem::path cache_path_;
  std::unique_ptr<NativeHostHeader> header_;
  void* handle_ = nullptr;
  CorvanePluginApi api_{};
  std::uint32_t abi_version_ = 0;
};

}  // namespace native_c
