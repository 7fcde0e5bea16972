#pragma once

// The runtime lists: for each plug-in kind, which runtimes exist and the entry point that builds
// or runs a plug-in of that runtime. Each runtime module offers a registration function;
// `plugin::register_plugin_runtimes` calls them all at program entry, before anything reads the
// lists, and seals them. After that the lists never change and are read without a lock; only
// tests add fake runtimes, through `ScopedRuntimes`, before their threads start.

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "catalog/metadata.h"
#include "interface/controller.h"
#include "interface/effect.h"
#include "interface/identity.h"

namespace plugin::runtime {

using catalog::ControllerPluginMetadata;
using catalog::EffectPluginMetadata;
using catalog::PluginRuntime;

// The extension host completes this type.
struct ExtensionThreadContext;

using EffectFactory =
    std::function<std::expected<std::unique_ptr<interface::Effect>, std::string>(EffectPluginMetadata)>;

// The device is not one of this plug-in's: no controller and no error.
struct ControllerDeclined {};

using ControllerOutcome = std::variant<std::unique_ptr<interface::Controller>, ControllerDeclined, std::string>;
using ControllerFactory =
    std::function<ControllerOutcome(const ControllerPluginMetadata&, const interface::HardwareCandidate&)>;

// Runs the extension on the calling thread until it stops.
using ExtensionThreadEntry = void (*)(ExtensionThreadContext);

struct EffectRuntimeMetadata {
  PluginRuntime runtime;
  EffectFactory factory;
};

struct ControllerRuntimeMetadata {
  PluginRuntime runtime;
  ControllerFactory factory;
};

struct ExtensionRuntimeMetadata {
  PluginRuntime runtime;
  ExtensionThreadEntry thread_entry = nullptr;
};

const std::vector<EffectRuntimeMetadata>& effect_runtimes();
const std::vector<ControllerRuntimeMetadata>& controller_runtimes();
const std::vector<ExtensionRuntimeMetadata>& extension_runtimes();

// The first record of the runtime, or null.
const EffectRuntimeMetadata* find_effect_runtime(PluginRuntime runtime);
const ControllerRuntimeMetadata* find_controller_runtime(PluginRuntime runtime);
const ExtensionRuntimeMetadata* find_extension_runtime(PluginRuntime runtime);

// The runtimes that can run each kind, one per record; treat as a set.
std::vector<PluginRuntime> effect_supported_runtimes();
std::vector<PluginRuntime> controller_supported_runtimes();
std::vector<PluginRuntime> extension_supported_runtimes();

// Called by the runtime modules' registration functions. A runtime registered twice in one list,
// or a registration after the lists were sealed, is refused with an error text.
std::expected<void, std::string> register_effect_runtime(EffectRuntimeMetadata record);
std::expected<void, std::string> register_controller_runtime(ControllerRuntimeMetadata record);
std::expected<void, std::string> register_extension_runtime(ExtensionRuntimeMetadata record);

// Ends registration; called once by `plugin::register_plugin_runtimes`.
void seal_runtime_lists();
bool runtime_lists_sealed();

// Test seam: adds runtimes in front of those registered (so they shadow a real one of the same
// runtime) and removes exactly them again when it goes out of scope. Create and destroy it while
// no other thread reads the lists.
class ScopedRuntimes {
 public:
  ScopedRuntimes() = default;
  ~ScopedRuntimes();
  ScopedRuntimes(const ScopedRuntimes&) = delete;
  ScopedRuntimes& operator=(const ScopedRuntimes&) = delete;

  ScopedRuntimes& effect(PluginRuntime runtime, EffectFactory factory);
  ScopedRuntimes& controller(PluginRuntime runtime, ControllerFactory factory);
  ScopedRuntimes& extension(PluginRuntime runtime, ExtensionThreadEntry entry);

 private:
  std::size_t effects_ = 0;
  std::size_t controllers_ = 0;
  std::size_t extensions_ = 0;
};

}  // namespace plugin::runtime

namespace plugin::effect {
// The runtimes that have an effect record.
std::vector<catalog::PluginRuntime> supported_runtimes();
}  // namespace plugin::effect
