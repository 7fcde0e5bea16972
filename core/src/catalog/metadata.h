#pragma once

// Registry entries: what the service keeps of every loaded plug-in. The translation table and an
// effect's parameter list are immutable and shared by every copy of an entry, so copying an entry
// (a look-up on the render path does) never copies them.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/effect_param.h"
#include "catalog/locales.h"
#include "catalog/manifest.h"
#include "catalog/match.h"
#include "catalog/scan.h"
#include "record/record.h"

namespace plugin::catalog {

enum class ExtensionPageKind { Path, Url };

// The user-interface page of an extension: a page file of the plug-in, or an address.
struct ExtensionPageSource {
  ExtensionPageKind type = ExtensionPageKind::Path;
  std::string value;
  bool operator==(const ExtensionPageSource&) const = default;
};

using EffectParamList = std::shared_ptr<const std::vector<EffectParam>>;

struct PluginCommonMetadata {
  std::string id;
  std::string version;
  std::string name;
  std::string publisher;
  std::optional<std::string> description;
  std::optional<std::string> repository;
  std::optional<std::string> license;
  std::string language;  // as written
  PluginRuntime runtime = PluginRuntime::Unknown;
  std::optional<std::string> abi;
  std::vector<std::string> permissions;
  std::filesystem::path dir;
  std::filesystem::path entry;
  LocaleTable locales = empty_locale_table();
  bool bundled = false;
  PluginSourceKind source = PluginSourceKind::User;
};

struct ControllerPluginMetadata {
  PluginCommonMetadata common;
  MatchSpec match_spec;
};

struct EffectPluginMetadata {
  PluginCommonMetadata common;
  std::optional<std::string> category;
  std::optional<std::string> icon;
  EffectParamList params = std::make_shared<const std::vector<EffectParam>>();
};

struct ExtensionPluginMetadata {
  PluginCommonMetadata common;
  PluginNativeManifest native;
  std::optional<ExtensionPageSource> page;
};

}  // namespace plugin::catalog

template <>
struct record::EnumNames<plugin::catalog::ExtensionPageKind> {
  static constexpr std::array<std::string_view, 2> names = {"path", "url"};
};

template <>
struct record::Record<plugin::catalog::ExtensionPageSource> {
  static constexpr std::string_view name = "ExtensionPageSource";
  static constexpr auto fields = std::tuple{
      field("type", &plugin::catalog::ExtensionPageSource::type),
      field("value", &plugin::catalog::ExtensionPageSource::value),
  };
};
