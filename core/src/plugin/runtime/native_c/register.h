#pragma once

// The native-c runtime's records in the effect and controller runtime lists.

#include <expected>
#include <string>

#include "catalog/metadata.h"
#include "plugin/runtime/lists.h"
#include "plugin/runtime/native_c/library.h"

namespace native_c {

// What the loader needs of a registry entry.
NativePluginSource native_source(const plugin::catalog::PluginCommonMetadata& common);

// The native-c runtime with the native effect factory.
plugin::runtime::EffectRuntimeMetadata effect_runtime();

// Adds effect_runtime() to the list; called once at program entry.
std::expected<void, std::string> register_effect_runtime();

// The native-c runtime with the native controller factory.
plugin::runtime::ControllerRuntimeMetadata controller_runtime();

// Adds controller_runtime() to the list; called once at program entry.
std::expected<void, std::string> register_controller_runtime();

}  // namespace native_c
