#pragma once

// The three plug-in registries. Each is a process-wide slot holding a shared, immutable list of
// entries; a load builds a whole new list outside the lock and swaps it in, so a snapshot taken
// before a reload keeps listing the old entries. The slot's lock is held only to read or swap the
// pointer, and no operation here holds two locks at once.

#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/metadata.h"
#include "catalog/scan.h"

namespace plugin::registry {

using catalog::ControllerPluginMetadata;
using catalog::EffectPluginMetadata;
using catalog::ExtensionPluginMetadata;
using catalog::PluginCommonMetadata;
using catalog::PluginPackage;
using catalog::PluginRuntime;

template <class Entry>
using Snapshot = std::shared_ptr<const std::vector<Entry>>;

// Snapshots; an empty shared list before the first load.
Snapshot<ControllerPluginMetadata> list_controller_plugins();
Snapshot<EffectPluginMetadata> list_effect_plugins();
Snapshot<ExtensionPluginMetadata> list_extension_plugins();

// A copy of the first effect entry with exactly this id; shares its translations and parameters.
std::optional<EffectPluginMetadata> find_effect_plugin(std::string_view id);

PluginCommonMetadata load_common_metadata(const PluginPackage& package);
std::expected<ControllerPluginMetadata, std::string> load_controller_package(const PluginPackage& package,
                                                                             PluginCommonMetadata common);
std::expected<EffectPluginMetadata, std::string> load_effect_package(const PluginPackage& package,
                                                                     PluginCommonMetadata common);
std::expected<ExtensionPluginMetadata, std::string> load_extension_package(const PluginPackage& package,
                                                                           PluginCommonMetadata common);

// The entries of one kind, in scan order: other types and runtimes skipped silently, duplicate ids
// warned and skipped, load failures warned and tracked (their id stays free for a later package).
std::vector<ControllerPluginMetadata> collect_controller_metadata(std::span<const PluginPackage> packages,
                                                                  std::span<const PluginRuntime> runtimes);
std::vector<EffectPluginMetadata> collect_effect_metadata(std::span<const PluginPackage> packages,
                                                          std::span<const PluginRuntime> runtimes);
std::vector<ExtensionPluginMetadata> collect_extension_metadata(std::span<const PluginPackage> packages,
                                                                std::span<const PluginRuntime> runtimes);

// Loads one kind's registry from the packages with the runtimes that can run that kind. Without
// force, a registry that already holds entries is kept. Never fails as a whole.
std::expected<void, std::string> load_controller_registry(std::span<const PluginPackage> packages, bool force,
                                                          std::span<const PluginRuntime> runtimes);
std::expected<void, std::string> load_effect_registry(std::span<const PluginPackage> packages, bool force,
                                                      std::span<const PluginRuntime> runtimes);
std::expected<void, std::string> load_extension_registry(std::span<const PluginPackage> packages, bool force,
                                                         std::span<const PluginRuntime> runtimes);

// The reason a load error is reported under: "manifest", "entry_missing", "permission", "native",
// "script" or "other" (plain substring tests on the lower-cased text, in that order).
std::string classify_plugin_load_error(std::string_view error);

// For tests: publishes lists as they are, and empties the slots again.
void replace_controller_plugins(std::vector<ControllerPluginMetadata> entries);
void replace_effect_plugins(std::vector<EffectPluginMetadata> entries);
void replace_extension_plugins(std::vector<ExtensionPluginMetadata> entries);
void clear_registries();

}  // namespace plugin::registry
