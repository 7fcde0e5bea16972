#pragma once

// A plug-in's translations: pairs of locale code and translation tree, sorted by code, one pair
// per code. Built once per registry load and shared, never copied, by every copy of the entry.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace plugin::catalog {

using LocaleTranslations = std::pair<std::string, nlohmann::json>;
using LocaleTable = std::shared_ptr<const std::vector<LocaleTranslations>>;

// The one empty table, shared.
const LocaleTable& empty_locale_table();

}  // namespace plugin::catalog
