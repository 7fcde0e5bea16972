/*
 * Builds the native-c runtime's entries for the effect and controller runtime lists and adds them
 * to those lists. Each entry pairs PluginRuntime::NativeC with a factory. The effect factory turns
 * the catalog metadata into a NativePluginSource for the native effect loader. The controller
 * factory passes the catalog entry and the hardware candidate straight to the native controller
 * code.
 */
#include "plugin/runtime/native_c/register.h"

#include <utility>

#include "plugin/runtime/native_c/controller.h"
#include "plugin/runtime/native_c/effect.h"

namespace native_c {

NativePluginSource native_source(const plugin::catalog::PluginCommonMetadata& common) {
  NativePluginSource source;
  source.id = common.id;
  source.name = common.name;
  // The runtime enum is stored in its text form, which is what the loader compares with
  // "native-c".
  source.runtime = std::string(plugin::catalog::runtime_text(common.runtime));
  source.language = common.language;
  source.abi = common.abi;
  source.dir = common.dir;
  source.entry = common.entry;
  source.bundled = common.bundled;
  source.permissions = common.permissions;
  return source;
}

plugin::runtime::EffectRuntimeMetadata effect_runtime() {
  return {plugin::catalog::PluginRuntime::NativeC, [](plugin::catalog::EffectPluginMetadata metadata) {
            return create_native_c_effect(native_source(metadata.common));
          }};
}

std::expected<void, std::string> register_effect_runtime() {
  return plugin::runtime::register_effect_runtime(effect_runtime());
}

plugin::runtime::ControllerRuntimeMetadata controller_runtime() {
  return {plugin::catalog::PluginRuntime::NativeC,
          [](const plugin::catalog::ControllerPluginMetadata& plugin, const interface::HardwareCandidate& candidate) {
            return try_create_native_c_controller(plugin, candidate);
          }};
}

std::expected<void, std::string> register_controller_runtime() {
  return plugin::runtime::register_controller_runtime(controller_runtime());
}

}  // namespace native_c
