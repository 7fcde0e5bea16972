/*
 * Shared helpers of the extension bindings: path text, the data and resource directories, the
 * facts object, logging, JSON encoding and page messaging, each a free function with no state of
 * its own. Paths pass through normalize_path, so every binding gets the same forward-slash UTF-8
 * text, and translatable facts pass through localized_text_json.
 */
#include "extension/operations/basics.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include "catalog/dirs.h"
#include "catalog/localized_text.h"
#include "extension/extension_manager.h"
#include "record/document.h"
#include "record/record.h"
#include "util/utf8.h"

namespace extension_ops {

std::string normalize_path(const std::filesystem::path& path) {
  // A path such as C:\a\b comes out as C:/a/b.
  std::string text = util::utf8_lossy(path.native());
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

std::filesystem::path data_dir(const plugin::catalog::ExtensionPluginMetadata& plugin,
                               const std::filesystem::path& core_config_dir) {
  return plugin::catalog::resolve_plugin_runtime_data_dir(core_config_dir, plugin.common.id, plugin.common.dir,
                                                          plugin.common.source);
}

std::string prepare_data_dir(const plugin::catalog::ExtensionPluginMetadata& plugin,
                             const std::filesystem::path& core_config_dir, std::string_view warning) {
  const auto dir = data_dir(plugin, core_config_dir);
  std::error_code ec;
  // The error_code overload never throws, and a directory that already exists is not an error.
  std::filesystem::create_directories(dir, ec);
  if (ec) logging::warn(LOG_TARGET, warning, {{"id", plugin.common.id}, {"err", ec.message()}});
  return normalize_path(dir);
}

std::string resource_dir(const plugin::catalog::ExtensionPluginMetadata& plugin) {
  return normalize_path(plugin.common.dir / "resources");
}

nlohmann::json localized_text_json(const std::string& raw, const plugin::catalog::LocaleTable& locales) {
  try {
    // A null table gives a plain LocalizedText with no translations.
    const auto text = locales ? api::dto::LocalizedText::from_raw_with_locales(raw, *locales)
                              : api::dto::LocalizedText::plain(raw);
    return record::to_value(text);
  } catch (const std::exception&) {
    return nlohmann::json(raw);
  }
}

nlohmann::json plugin_facts(const plugin::catalog::ExtensionPluginMetadata& plugin, FactsForm form) {
  const auto& common = plugin.common;
  nlohmann::json facts = nlohmann::json::object();
  facts["id"] = common.id;
  facts["name"] = localized_text_json(common.name, common.locales);
  facts["version"] = common.version;
  facts["publisher"] = common.publisher;
  facts["permissions"] = common.permissions;
  facts["type"] = "extension";
  if (common.description) facts["description"] = localized_text_json(*common.description, common.locales);
  // Both forms share the keys above; the Lua form adds repository and license, the native form
  // language and abi.
  if (form == FactsForm::Lua) {
    if (common.repository) facts["repository"] = *common.repository;
    if (common.license) facts["license"] = *common.license;
  } else {
    facts["language"] = common.language;
    if (common.abi) facts["abi"] = *common.abi;
  }
  if (plugin.page) {
    // The key follows the page kind: Path gives "page_path", any other kind "page_url".
    facts[plugin.page->type == plugin::catalog::ExtensionPageKind::Path ? "page_path" : "page_url"] = plugin.page->value;
  }
  return facts;
}

void extension_log(logging::Level level, std::string_view extension_id, std::string_view text) {
  // Checks the filter first so the fields are not built for a level that is filtered out.
  if (!logging::enabled(level, LOG_TARGET)) return;
  logging::log(level, LOG_TARGET, "extension log", {{"extension_id", extension_id}, {"msg", text}});
}

std::expected<std::string, std::string> json_encode(const nlohmann::json& value) { return record::dump_compact(value); }

std::expected<nlohmann::json, std::string> json_decode(std::string_view text) {
  auto document = record::Document::parse(text);
  if (!document) return std::unexpected(std::move(document).error());
  // {"a":1,"a":2} decodes to {"a":2}.
  return document->root().to_json(record::DuplicateKeys::KeepLater);
}

std::string page_event_name(std::string_view extension_id) {
  return std::string("ext-page-message:").append(extension_id);
}

void page_emit(const event::SharedEventBroadcaster& broadcaster, std::string_view extension_id,
               nlohmann::json payload) {
  // A null broadcaster sends nothing, and the result of the emit is discarded.
  if (broadcaster) (void)broadcaster->emit_event(page_event_name(extension_id), std::move(payload));
}

std::expected<void, std::string> ext_page_send(const std::weak_ptr<plugin::extension::ExtensionManager>& manager,
                                               std::string_view target, const nlohmann::json& payload) {
  // The manager is locked only for this one send and is released when the call returns.
  const auto alive = manager.lock();
  if (!alive) return std::unexpected(std::string("extension manager is unavailable"));
  alive->send_page_message(target, payload);
  return {};
}

}  // namespace extension_ops
