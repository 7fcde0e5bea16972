/*
 * Serializes the three plug-in info records to ordered JSON through one shared template, so each
 * Codec specialization's write only forwards to it. The template writes the common keys in a fixed
 * order and adds the kind-specific keys through compile-time branches on the record type. It also
 * copies the manifest's keys into the plug-in object itself instead of nesting them.
 */
#include "api/dto/plugin_info.h"

#include <type_traits>

#include "api/dto/tagged.h"

namespace api::dto {

namespace {

template <class T>
void put(nlohmann::ordered_json& out, std::string_view key, const T& value) {
  // Writes any value through its record codec; a key already present in `out` is overwritten.
  out[std::string(key)] = record::Codec<T>::write(value);
}

// One writer for the three kinds, so their shared keys cannot drift apart.
template <class Info>
nlohmann::ordered_json write_plugin_info(const Info& info) {
  constexpr bool is_effect = std::is_same_v<Info, EffectPluginInfo>;
  constexpr bool is_extension = std::is_same_v<Info, ExtensionPluginInfo>;
  auto out = nlohmann::ordered_json::object();
  put(out, "id", info.id);
  put(out, "name", info.name);
  put(out, "enabled", info.enabled);
  put_unless_none(out, "description", info.description);
  if constexpr (is_effect) {
    put_unless_none(out, "group", info.group);
    put(out, "icon", info.icon);
  }
  // An empty permission list writes no key at all, unlike the always-written keys around it.
  if (!info.permissions.empty()) put(out, "permissions", info.permissions);
  auto manifest = record::to_ordered(info.manifest);
  // Copies each written manifest key (version, publisher, language, and abi, repository or license
  // when present) into the plug-in object, after permissions and before the kind-specific tail.
  for (auto& [key, value] : manifest.items()) out[key] = std::move(value);
  if constexpr (is_extension) put_unless_none(out, "page", info.page);
  if constexpr (is_effect) put(out, "params", info.params);
  put(out, "pluginDir", info.plugin_dir);
  put_unless_none(out, "dataDir", info.data_dir);
  put(out, "bundled", info.bundled);
  put(out, "installSource", info.install_source);
  put(out, "reimportsOnRefresh", info.reimports_on_refresh);
  return out;
}

}  // namespace

}  // namespace api::dto

nlohmann::ordered_json record::Codec<api::dto::ControllerPluginInfo>::write(const api::dto::ControllerPluginInfo& info) {
  return api::dto::write_plugin_info(info);
}

nlohmann::ordered_json record::Codec<api::dto::EffectPluginInfo>::write(const api::dto::EffectPluginInfo& info) {
  return api::dto::write_plugin_info(info);
}

nlohmann::ordered_json record::Codec<api::dto::ExtensionPluginInfo>::write(const api::dto::ExtensionPluginInfo& info) {
  return api::dto::write_plugin_info(info);
}
