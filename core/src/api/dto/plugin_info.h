/*
 * Declares the records the API uses to list installed plug-ins by kind (effect, controller,
 * extension) and to report the progress of a batch of plug-in work, together with their JSON
 * mapping for the record library. The manifest metadata, the response and the progress record map
 * field by field through Record specializations. The three plug-in kinds instead get hand-written
 * Codec specializations, because their manifest keys are written into the plug-in's own object.
 * Enum values are written as the strings listed in their EnumNames, matched by position.
 */
#pragma once

// How installed plug-ins are listed to clients, and the progress of plug-in work (import sessions
// and the plug-in start-up task).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/dto/effect_info.h"
#include "catalog/localized_text.h"
#include "catalog/metadata.h"
#include "record/record.h"

namespace api::dto {

// Manifest facts shared by the three plug-in records; written into the plug-in's own object.
struct PluginManifestMetadataInfo {
  std::string version;
  std::string publisher;
  std::string language;
  std::optional<std::string> abi;
  std::optional<std::string> repository;
  std::optional<std::string> license;
  bool operator==(const PluginManifestMetadataInfo&) const = default;
};

// The order of these enumerators must match the names in its EnumNames specialization below, so
// Bundled is written as "bundled" and ImportDev as "import-dev".
enum class PluginInstallSourceInfo { Bundled, Import, ImportDev, Package, Manual };

// The page source is the registry's own record.
using plugin::catalog::ExtensionPageKind;
using plugin::catalog::ExtensionPageSource;

struct ControllerPluginInfo {
  std::string id;
  LocalizedText name;
  bool enabled = true;
  std::optional<LocalizedText> description;
  std::vector<std::string> permissions;
  // Not written as a nested object: its keys are merged into this record's own JSON object.
  PluginManifestMetadataInfo manifest;
  std::string plugin_dir;
  std::optional<std::string> data_dir;
  bool bundled = false;
  PluginInstallSourceInfo install_source = PluginInstallSourceInfo::Package;
  bool reimports_on_refresh = false;
  bool operator==(const ControllerPluginInfo&) const = default;
};

struct EffectPluginInfo {
  std::string id;
  LocalizedText name;
  bool enabled = true;
  std::optional<LocalizedText> description;
  std::optional<LocalizedText> group;
  std::optional<std::string> icon;  // null when absent
  std::vector<std::string> permissions;
  PluginManifestMetadataInfo manifest;
  // Written as "params" only for effect plug-ins; the other two kinds have no such field.
  std::vector<EffectParamInfo> params;
  std::string plugin_dir;
  std::optional<std::string> data_dir;
  bool bundled = false;
  PluginInstallSourceInfo install_source = PluginInstallSourceInfo::Package;
  bool reimports_on_refresh = false;
  bool operator==(const EffectPluginInfo&) const = default;
};

struct ExtensionPluginInfo {
  std::string id;
  LocalizedText name;
  bool enabled = true;
  std::optional<LocalizedText> description;
  std::vector<std::string> permissions;
  PluginManifestMetadataInfo manifest;
  // Written as "page" only when present.
  std::optional<ExtensionPageSource> page;
  std::string plugin_dir;
  std::optional<std::string> data_dir;
  bool bundled = false;
  PluginInstallSourceInfo install_source = PluginInstallSourceInfo::Package;
  bool reimports_on_refresh = false;
  bool operator==(const ExtensionPluginInfo&) const = default;
};

// Groups the installed plug-ins by kind, one list each.
struct PluginsResponse {
  std::vector<EffectPluginInfo> effects;
  std::vector<ControllerPluginInfo> controllers;
  std::vector<ExtensionPluginInfo> extensions;
  bool operator==(const PluginsResponse&) const = default;
};

// Progress of a batch of plug-in work.
struct PluginImportProgressInfo {
  std::uint64_t total = 0;
  std::uint64_t completed = 0;
  std::uint64_t succeeded = 0;
  std::uint64_t failed = 0;
  // Written as "supportsRetry"; the two optional fields after it are left out of the JSON when
  // empty.
  bool supports_retry = false;
  std::optional<std::string> current_plugin_id;
  std::optional<std::string> last_error;
  bool operator==(const PluginImportProgressInfo&) const = default;
};

}  // namespace api::dto

template <>
struct record::EnumNames<api::dto::PluginInstallSourceInfo> {
  // Names by enumerator position: index 2 is ImportDev, spelled with a hyphen as "import-dev".
  static constexpr std::array<std::string_view, 5> names = {"bundled", "import", "import-dev", "package", "manual"};
};

template <>
struct record::Record<api::dto::PluginManifestMetadataInfo> {
  static constexpr std::string_view name = "PluginManifestMetadataInfo";
  // abi, repository and license are left out of the JSON when absent rather than written as null;
  // the other three are always written, even when empty.
  static constexpr auto fields = std::tuple{
      field("version", &api::dto::PluginManifestMetadataInfo::version),
      field("publisher", &api::dto::PluginManifestMetadataInfo::publisher),
      field("language", &api::dto::PluginManifestMetadataInfo::language),
      field("abi", &api::dto::PluginManifestMetadataInfo::abi).omit_if_none(),
      field("repository", &api::dto::PluginManifestMetadataInfo::repository).omit_if_none(),
      field("license", &api::dto::PluginManifestMetadataInfo::license).omit_if_none(),
  };
};

// The three plug-in records carry the manifest keys at their own top level.
template <>
struct record::Codec<api::dto::ControllerPluginInfo> {
  static std::string expecting() { return "struct ControllerPluginInfo"; }
  // Defined in plugin_info.cpp, where all three kinds share one writer.
  static nlohmann::ordered_json write(const api::dto::ControllerPluginInfo& info);
};

template <>
struct record::Codec<api::dto::EffectPluginInfo> {
  static std::string expecting() { return "struct EffectPluginInfo"; }
  static nlohmann::ordered_json write(const api::dto::EffectPluginInfo& info);
};

template <>
struct record::Codec<api::dto::ExtensionPluginInfo> {
  static std::string expecting() { return "struct ExtensionPluginInfo"; }
  static nlohmann::ordered_json write(const api::dto::ExtensionPluginInfo& info);
};

template <>
struct record::Record<api::dto::PluginsResponse> {
  static constexpr std::string_view name = "PluginsResponse";
  // Each list is written through its element's Codec, so every plug-in in it carries the manifest
  // keys at its top level.
  static constexpr auto fields = std::tuple{
      field("effects", &api::dto::PluginsResponse::effects),
      field("controllers", &api::dto::PluginsResponse::controllers),
      field("extensions", &api::dto::PluginsResponse::extensions),
  };
};

template <>
struct record::Record<api::dto::PluginImportProgressInfo> {
  static constexpr std::string_view name = "PluginImportProgressInfo";
  // Keys are camelCase ("supportsRetry", "currentPluginId", "lastError"); the two optionals are
  // omitted when empty.
  static constexpr auto fields = std::tuple{
      field("total", &api::dto::PluginImportProgressInfo::total),
      field("completed", &api::dto::PluginImportProgressInfo::completed),
      field("succeeded", &api::dto::PluginImportProgressInfo::succeeded),
      field("failed", &api::dto::PluginImportProgressInfo::failed),
      field("supportsRetry", &api::dto::PluginImportProgressInfo::supports_retry),
      field("currentPluginId", &api::dto::PluginImportProgressInfo::current_plugin_id).omit_if_none(),
      field("lastError", &api::dto::PluginImportProgressInfo::last_error).omit_if_none(),
  };
};
