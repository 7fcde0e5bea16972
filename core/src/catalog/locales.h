#pragma once

// A plug-in's translations, from its "locales" directory (one "<code>.json" per locale) merged
// with the manifest's inline "locales": inline values override the file's key by key at every
// depth. Never fails: unreadable translations are one warn record each (target
// "corvane::plugin::locales") and are left out. No state, any thread.

#include <filesystem>

#include <nlohmann/json.hpp>

#include "catalog/locale_table.h"
#include "catalog/scan.h"

namespace locales {

// Locale files are read in byte order of their names (it matters only when two names trim to the
// same code: the later wins), then the package manifest's inline members in key order.
plugin::catalog::LocaleTable load_locales(const plugin::catalog::PluginPackage& package,
                                          const std::filesystem::path& plugin_dir);

// Two objects merge member by member (recursively where both have a key); otherwise the overlay
// replaces the base whole (arrays are never merged element-wise).
nlohmann::json merge_json_values(nlohmann::json base, nlohmann::json overlay);

}  // namespace locales
