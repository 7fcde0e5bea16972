#pragma once

// A plug-in's translations: the JSON files in its "locales" directory merged with the manifest's
// inline "locales", one immutable table per plug-in, shared by every copy of its registry entry.

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace plugin::catalog {

// A locale code and its translation tree.
using LocaleTranslations = std::pair<std::string, nlohmann::json>;
// Sorted by locale code, one pair per code; never changed once built.
using LocaleTable = std::shared_ptr<const std::vector<LocaleTranslations>>;

// The one empty table, shared.
const LocaleTable& empty_locale_table();

}  // namespace plugin::catalog

namespace plugin::locales {

// Never fails: unreadable files are logged and left out.
catalog::LocaleTable load_locales(const nlohmann::json& inline_locales, const std::filesystem::path& plugin_dir);
// Objects merge member by member (recursively); otherwise the overlay replaces the base.
nlohmann::json merge_json_values(nlohmann::json base, nlohmann::json overlay);

}  // namespace plugin::locales
