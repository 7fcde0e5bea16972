/*
 * Builds the plug-in listing sent to clients from the three registry snapshots. `plugin_response`
 * walks the effect, controller and extension registries in turn. For each entry, `common_info`
 * fills the fields all kinds share, including the enabled flag read from that kind's enabled set
 * and a data directory checked on disk; the loop then adds the kind's own fields. Paths become
 * text through a lossy UTF-8 conversion of their native form, so a path that does not decode still
 * yields a string.
 */
#include <system_error>

#include "catalog/enabled.h"
#include "catalog/registry.h"
#include "plugin/plugin.h"
#include "util/utf8.h"

namespace plugin {
namespace {

namespace fs = std::filesystem;
using api::dto::LocalizedText;

std::string path_text(const fs::path& path) { return util::utf8_lossy(path.native()); }

// Maps where a plug-in came from to what the client is told: Dev becomes ImportDev and
// Preinstalled becomes Bundled, while User, or any value the switch does not name, falls through
// to Package.
api::dto::PluginInstallSourceInfo install_source(catalog::PluginSourceKind source) {
  switch (source) {
    case catalog::PluginSourceKind::Dev: return api::dto::PluginInstallSourceInfo::ImportDev;
    case catalog::PluginSourceKind::Preinstalled: return api::dto::PluginInstallSourceInfo::Bundled;
    case catalog::PluginSourceKind::User: break;
  }
  return api::dto::PluginInstallSourceInfo::Package;
}

// The fields every kind shares, filled from the entry's common part.
template <class Info>
Info common_info(const catalog::PluginCommonMetadata& common, const fs::path& base_dir, bool enabled) {
  // Dereferenced without a check, so every entry's common part must carry a locale table; the name
  // and the description are resolved against it.
  const auto& locales = *common.locales;
  Info info;
  info.id = common.id;
  info.name = LocalizedText::from_raw_with_locales(common.name, locales);
  info.enabled = enabled;
  if (common.description) info.description = LocalizedText::from_raw_with_locales(*common.description, locales);
  info.permissions = common.permissions;
  info.manifest = api::dto::PluginManifestMetadataInfo{common.version, common.publisher, common.language,
                                                       common.abi, common.repository, common.license};
  info.plugin_dir = path_text(common.dir);
  // The data directory is reported only when `fs::status` succeeds and finds something there; a
  // missing directory or a status error leaves `data_dir` unset instead of failing the listing.
  const auto data_dir = catalog::resolve_plugin_runtime_data_dir(base_dir, common.id, common.dir, common.source);
  std::error_code ec;
  const auto status = fs::status(data_dir, ec);
  if (!ec && status.type() != fs::file_type::not_found) info.data_dir = path_text(data_dir);
  info.bundled = common.bundled;
  info.install_source = install_source(common.source);
  info.reimports_on_refresh = false;
  return info;
}

}  // namespace

api::dto::PluginsResponse plugin_response(const fs::path& base_dir) {
  api::dto::PluginsResponse response;
  {
    // Each snapshot lives only inside its block, so it is released before the next kind's registry
    // is read.
    const auto effects = registry::list_effect_plugins();
    response.effects.reserve(effects->size());
    for (const auto& entry : *effects) {
      auto info = common_info<api::dto::EffectPluginInfo>(entry.common, base_dir,
                                                          effect::enabled().is_enabled(entry.common.id));
      const auto& locales = *entry.common.locales;
      if (entry.category) info.group = LocalizedText::from_raw_with_locales(*entry.category, locales);
      info.icon = entry.icon;
      info.params = api::dto::EffectParamInfo::from_params(*entry.params, locales);
      response.effects.push_back(std::move(info));
    }
  }
  {
    const auto controllers = registry::list_controller_plugins();
    response.controllers.reserve(controllers->size());
    for (const auto& entry : *controllers) {
      response.controllers.push_back(common_info<api::dto::ControllerPluginInfo>(
          entry.common, base_dir, controller::enabled().is_enabled(entry.common.id)));
    }
  }
  {
    const auto extensions = registry::list_extension_plugins();
    response.extensions.reserve(extensions->size());
    for (const auto& entry : *extensions) {
      auto info = common_info<api::dto::ExtensionPluginInfo>(entry.common, base_dir,
                                                             extension::enabled().is_enabled(entry.common.id));
      info.page = entry.page;
      response.extensions.push_back(std::move(info));
    }
  }
  return response;
}

}  // namespace plugin
