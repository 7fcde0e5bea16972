#pragma once

// Test plug-ins for the native runtime tests: the built test libraries placed in plug-in
// directories of a private profile, and a private runtime directory for the native cache.

#include <dlfcn.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "plugin/runtime/native_c/library.h"
#include "kit/build_paths.h"
#include "kit/files.h"

namespace native_c::testing_support {

inline std::filesystem::path test_plugin(const std::string& variant) {
  return test_support::build_path("test_plugins") / (variant + ".so");
}

// A profile directory in a fresh temporary directory, and XDG_RUNTIME_DIR pointing at another.
class NativePluginFixture {
 public:
  NativePluginFixture() {
    std::filesystem::create_directories(runtime_dir());
    std::filesystem::permissions(runtime_dir(), std::filesystem::perms::owner_all);
    ::setenv("XDG_RUNTIME_DIR", runtime_dir().c_str(), 1);
  }

  std::filesystem::path runtime_dir() const { return temp_.path() / "run"; }
  std::filesystem::path profile() const { return temp_.path() / "profile"; }

  // The test library `variant` installed as "<where>/<folder>/effect.so".
  NativePluginSource install(const std::string& variant, const std::filesystem::path& where,
                             const std::string& folder = "0123abcd", std::string abi = "corvane-effect-c-v3") {
    const std::filesystem::path dir = where / folder;
    std::filesystem::create_directories(dir);
    std::filesystem::copy_file(test_plugin(variant), dir / "effect.so",
                               std::filesystem::copy_options::overwrite_existing);
    NativePluginSource source;
    source.id = "test." + variant;
    source.name = "Test " + variant;
    source.runtime = "native-c";
    source.language = "c";
    source.abi = std::move(abi);
    source.dir = dir;
    source.entry = dir / "effect.so";
    return source;
  }

  NativePluginSource install_user(const std::string& variant) { return install(variant, profile() / "plugins"); }
  NativePluginSource install_dev(const std::string& variant) { return install(variant, profile() / "plugins" / "dev"); }

 private:
  test_support::TempDir temp_;
};

// A symbol of an already opened library copy.
template <class T>
T loaded_symbol(const std::filesystem::path& library, const char* name) {
  void* handle = ::dlopen(library.c_str(), RTLD_LAZY | RTLD_NOLOAD);
  if (handle == nullptr) return nullptr;
  void* symbol = ::dlsym(handle, name);
  ::dlclose(handle);
  return reinterpret_cast<T>(symbol);
}

}  // namespace native_c::testing_support
