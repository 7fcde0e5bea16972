/*
 * Builds a plug-in's translation table from the JSON files in its "locales" directory and from the
 * manifest's inline locales, keyed by trimmed language code. load_locale_files fills a sorted map
 * from the files. load_locales then deep-merges inline entries over those with merge_json_values
 * and copies the map into a shared table in code order. Plug-ins with no translations get the
 * single shared empty table.
 */
#include "plugin/catalog/locales.h"

#include <algorithm>
#include <map>
#include <system_error>

#include "interface/identity.h"
#include "logging/logging.h"
#include "record/error.h"
#include "record/text_file.h"
#include "util/utf8.h"

namespace plugin::catalog {

// Built once on first use and returned by reference, so every empty result shares one table.
const LocaleTable& empty_locale_table() {
  static const LocaleTable empty = std::make_shared<const std::vector<LocaleTranslations>>();
  return empty;
}

}  // namespace plugin::catalog

namespace plugin::locales {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view LOG_TARGET = "corvane::plugin::catalog::locales";

std::string trim(std::string_view text) { return std::string(interface::trim_white_space(text)); }

void load_locale_files(const fs::path& plugin_dir, std::map<std::string, nlohmann::json>& out) {
  const fs::path dir = plugin_dir / "locales";
  std::error_code ec;
  // A missing "locales" directory, or a failure to check it, yields nothing and logs nothing.
  if (!fs::is_directory(dir, ec)) return;
  std::vector<fs::path> files;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    logging::warn(LOG_TARGET, "failed to read plugin locales dir",
                  {{"dir", util::utf8_lossy(dir.native())}, {"err", ec.message()}});
    return;
  }
  // An error part-way through the listing stops it; the files listed so far are still loaded,
  // without a log.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    files.push_back(it->path());
  }
  std::sort(files.begin(), files.end());  // byte order, so the winner of two same codes is fixed
  for (const auto& file : files) {
    std::error_code file_ec;
    // The extension test is case-sensitive, so "en.JSON" is skipped.
    if (!fs::is_regular_file(file, file_ec) || file.extension() != ".json") continue;
    const std::string stem_bytes = file.stem().native();
    if (!record::is_valid_utf8(stem_bytes)) continue;
    // The code is the trimmed stem, so " en .json" gives "en". When two files trim to the same
    // code, the later one in sorted order overwrites the earlier.
    std::string code = trim(stem_bytes);
    if (code.empty()) continue;
    auto bytes = record::read_text_file(file);
    if (!bytes) {
      logging::warn(LOG_TARGET, "failed to read plugin locale file",
                    {{"file", util::utf8_lossy(file.native())}, {"err", bytes.error()}});
      continue;
    }
    auto value = nlohmann::json::parse(*bytes, nullptr, false);
    if (value.is_discarded()) {
      logging::warn(LOG_TARGET, "invalid plugin locale JSON",
                    {{"file", util::utf8_lossy(file.native())}, {"err", "invalid JSON"}});
      continue;
    }
    out[std::move(code)] = std::move(value);
  }
}

}  // namespace

// Objects merge key by key, recursively; when either side is not an object, the overlay replaces
// the base. For example base {"a":{"x":1,"y":2}} with overlay {"a":{"y":3}} gives
// {"a":{"x":1,"y":3}}.
nlohmann::json merge_json_values(nlohmann::json base, nlohmann::json overlay) {
  if (!base.is_object() || !overlay.is_object()) return overlay;
  for (auto& [key, value] : overlay.items()) {
    auto it = base.find(key);
    if (it == base.end()) {
      base[key] = std::move(value);
    } else {
      *it = merge_json_values(std::move(*it), std::move(value));
    }
  }
  return base;
}

catalog::LocaleTable load_locales(const nlohmann::json& inline_locales, const fs::path& plugin_dir) {
  std::map<std::string, nlohmann::json> by_code;
  load_locale_files(plugin_dir, by_code);
  // Inline entries merge over the file entries, so inline wins on conflicts. A non-object inline
  // value is ignored, and blank codes are skipped.
  if (inline_locales.is_object()) {
    for (const auto& [raw_key, value] : inline_locales.items()) {
      std::string code = trim(raw_key);
      if (code.empty()) continue;
      auto it = by_code.find(code);
      if (it == by_code.end()) {
        by_code.emplace(std::move(code), value);
      } else {
        it->second = merge_json_values(std::move(it->second), value);
      }
    }
  }
  // Otherwise the entries follow the map's byte order of codes.
  if (by_code.empty()) return catalog::empty_locale_table();
  auto table = std::make_shared<std::vector<catalog::LocaleTranslations>>();
  table->reserve(by_code.size());
  for (auto& [code, value] : by_code) table->emplace_back(code, std::move(value));
  return table;
}

}  // namespace plugin::locales
