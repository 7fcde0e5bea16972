#pragma once

// A delivered effect plug-in of the build tree run by the service's own native effect host, as the
// runner runs it: loaded through the native loader (whose library cache goes to a private runtime
// directory), created with the capture services given, and driven through interface::Effect.
// Link corvane_native_c; the program names the build tree's plug-in root as "bundled_plugins".

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "kit/files.h"
#include "kit/plugin_file.h"
#include "plugin/runtime/native_c/effect.h"
#include "resource/capture/capture_services.h"

namespace test_support {

class BundledEffect {
 public:
  BundledEffect(const std::string& name, std::vector<std::string> permissions,
                std::shared_ptr<resource::capture::CaptureServices> capture) {
    const std::filesystem::path run = temp_ / "run";
    std::filesystem::create_directories(run);
    std::filesystem::permissions(run, std::filesystem::perms::owner_all);
    ::setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
    native_c::NativePluginSource source;
    source.id = name;
    source.name = name;
    source.runtime = "native-c";
    source.language = "native-c";
    source.abi = "corvane-effect-c-v3";
    source.entry = bundled_plugin_file(name);
    source.dir = source.entry.parent_path();
    source.bundled = true;
    source.permissions = std::move(permissions);
    auto created = native_c::create_native_c_effect(std::move(source), host::effect::EffectHostEnv{std::move(capture)});
    if (!created) throw std::runtime_error("cannot create " + name + ": " + created.error());
    effect_ = std::move(*created);
  }

  interface::Effect& operator*() { return *effect_; }
  interface::Effect* operator->() { return effect_.get(); }

 private:
  TempDir temp_;
  std::unique_ptr<interface::Effect> effect_;
};

}  // namespace test_support
