#pragma once

// A delivered native plug-in file opened straight with dlopen, for tests that drive its tables
// without the service's loader (link corvane_native_c). CORVANE_BUNDLED_PLUGIN_DIR is the build tree's plug-in root.

#include <dlfcn.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "corvane/corvane_plugin.h"
#include "plugin/runtime/native_c/library.h"

namespace test_support {

#ifdef CORVANE_BUNDLED_PLUGIN_DIR
// The library of a delivered plug-in in the build tree.
inline std::filesystem::path bundled_plugin_file(const std::string& name) {
  return std::filesystem::path(CORVANE_BUNDLED_PLUGIN_DIR) / name / ("lib" + name + ".so");
}
#endif

class PluginFile {
 public:
  explicit PluginFile(const std::filesystem::path& path) {
    handle_ = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) throw std::runtime_error(std::string("dlopen failed: ") + ::dlerror());
    get_api_ = reinterpret_cast<CorvanePluginGetApiFn>(::dlsym(handle_, CORVANE_PLUGIN_GET_API_SYMBOL));
    if (get_api_ == nullptr) throw std::runtime_error("no corvane_plugin_get_api in " + path.string());
  }
  ~PluginFile() { ::dlclose(handle_); }
  PluginFile(const PluginFile&) = delete;
  PluginFile& operator=(const PluginFile&) = delete;

  CorvanePluginGetApiFn get_api() const { return get_api_; }
  void* symbol(const char* name) const { return ::dlsym(handle_, name); }

  // The record prefilled as the host does, then filled by the plug-in; none when it refuses.
  std::optional<CorvanePluginApi> api(std::uint32_t abi_version) const {
    CorvanePluginApi api = prefilled(abi_version);
    if (get_api_(abi_version, nullptr, &api) < 0) return std::nullopt;
    return api;
  }

  static CorvanePluginApi prefilled(std::uint32_t abi_version) { return native_c::library::prefilled_api(abi_version); }

 private:
  void* handle_ = nullptr;
  CorvanePluginGetApiFn get_api_ = nullptr;
};

}  // namespace test_support
