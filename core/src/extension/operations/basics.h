#pragma once

// The binding-neutral part of the basic extension operations: the facts about the extension, its
// data directory, the path text every binding hands out, the JSON texts and the page messages.

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "catalog/locale_table.h"
#include "catalog/metadata.h"
#include "event/event_broadcaster.h"
#include "logging/logging.h"

namespace plugin::extension {
class ExtensionManager;
}

namespace extension_ops {

// The log target of the extensions' own records and of the operations' warnings.
inline constexpr std::string_view LOG_TARGET = "corvane::extension::base";

// The path's bytes as UTF-8 (invalid sequences replaced by U+FFFD) with every backslash made "/";
// nothing else changes.
std::string normalize_path(const std::filesystem::path& path);

// The extension's data directory: "<plugin dir>/data" for a development plug-in, else the data
// directory of the core configuration directory under the id's hash.
std::filesystem::path data_dir(const plugin::catalog::ExtensionPluginMetadata& plugin,
                               const std::filesystem::path& core_config_dir);

// Creates the data directory with its missing parents; on failure logs a warning with `warning`
// as its message and the fields id and err, and goes on. Gives the directory's path text.
std::string prepare_data_dir(const plugin::catalog::ExtensionPluginMetadata& plugin,
                             const std::filesystem::path& core_config_dir, std::string_view warning);

// "<plugin dir>/resources" as path text; neither created nor tested.
std::string resource_dir(const plugin::catalog::ExtensionPluginMetadata& plugin);

// The LocalizedText JSON of a raw text with the plug-in's translations; the raw text as a JSON
// string when that form cannot be made.
nlohmann::json localized_text_json(const std::string& raw, const plugin::catalog::LocaleTable& locales);

// Which binding a facts object is for: the Lua form has "repository" and "license", the native
// form "language" and "abi".
enum class FactsForm { Lua, Native };

// The facts about the extension from its registry entry.
nlohmann::json plugin_facts(const plugin::catalog::ExtensionPluginMetadata& plugin, FactsForm form);

// One record of an extension's own log function: message "extension log", fields extension_id
// and msg, written only when the filter lets the level through.
void extension_log(logging::Level level, std::string_view extension_id, std::string_view text);

// Compact JSON text, members in byte order of their keys; a value that nlohmann cannot write
// (invalid UTF-8) is an error text, never an exception.
std::expected<std::string, std::string> json_encode(const nlohmann::json& value);

// One strict JSON text (white space around it allowed); the reader's message with line and column
// on failure. A key given twice keeps its later value.
std::expected<nlohmann::json, std::string> json_decode(std::string_view text);

// The event name of an extension's page messages: "ext-page-message:" and the id.
std::string page_event_name(std::string_view extension_id);

// Sends the payload to the extension's page; a failing send is ignored.
void page_emit(const event::SharedEventBroadcaster& broadcaster, std::string_view extension_id,
               nlohmann::json payload);

// Hands the payload to the running extension `target` as a page message, without waiting;
// "extension manager is unavailable" when the manager is gone.
std::expected<void, std::string> ext_page_send(const std::weak_ptr<plugin::extension::ExtensionManager>& manager,
                                               std::string_view target, const nlohmann::json& payload);

}  // namespace extension_ops
