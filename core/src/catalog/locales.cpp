/*
 * Builds a plug-in's locale table from its locales/<code>.json files, then deep-merges the
 * manifest's inline locales over them, and provides the shared empty table. Codes are
 * whitespace-trimmed file stems or manifest keys. Both sources meet in one std::map, so the table
 * comes out sorted by code with one entry per code. Unreadable or invalid files are logged and
 * skipped without failing the load.
 */
#include "catalog/locales.h"

#include <map>
#include <string>
#include <system_error>
#include <vector>

#include "interface/identity.h"
#include "logging/logging.h"
#include "record/document.h"
#include "record/error.h"
#include "record/text_file.h"
#include "util/atomic_file.h"
#include "util/utf8.h"

namespace plugin::catalog {

const LocaleTable& empty_locale_table() {
  // Every plug-in without translations shares this one allocation.
  static const LocaleTable empty = std::make_shared<const std::vector<LocaleTranslations>>();
  return empty;
}

}  // namespace plugin::catalog

namespace locales {

using plugin::catalog::list_dir_sorted;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view target = "corvane::plugin::locales";

using LocaleMap = std::map<std::string, nlohmann::json>;

// The locale code of a file in the locales directory, or none when the file is no locale file.
std::optional<std::string> locale_code(const fs::path& file) {
  std::error_code ec;
  if (!fs::is_regular_file(file, ec) || file.extension() != ".json") return std::nullopt;
  const std::string stem = file.stem().native();
  if (!util::is_valid_utf8(stem)) return std::nullopt;
  // Two files whose stems trim to the same code yield one entry, the later one read replacing the
  // earlier.
  const std::string_view code = interface::trim_white_space(stem);
  if (code.empty()) return std::nullopt;
  return std::string(code);
}

std::optional<nlohmann::json> read_locale_file(const fs::path& file) {
  auto text = record::read_text_file(file);
  if (!text) {
    logging::warn(target, "failed to read plugin locale file", {{"file", file}, {"err", text.error()}});
    return std::nullopt;
  }
  auto doc = record::Document::parse(*text);
  // Within one file a repeated key keeps its later value.
  auto value = doc ? doc->root().to_json(record::DuplicateKeys::KeepLater)
                   : std::expected<nlohmann::json, std::string>(std::unexpected(doc.error()));
  if (!value) {
    logging::warn(target, "invalid plugin locale JSON", {{"file", file}, {"err", value.error()}});
    return std::nullopt;
  }
  return std::move(*value);
}

void load_locale_files(const fs::path& plugin_dir, LocaleMap& out) {
  const auto dir = plugin_dir / "locales";
  std::error_code ec;
  if (!util::metadata_readable(dir) || !fs::is_directory(dir, ec)) return;
  auto files = list_dir_sorted(dir);
  if (!files) {
    logging::warn(target, "failed to read plugin locales dir", {{"dir", dir}, {"err", files.error()}});
    return;
  }
  for (const auto& file : *files) {
    auto code = locale_code(file);
    if (!code) continue;
    // insert_or_assign replaces rather than merges, so files with the same code do not combine.
    if (auto value = read_locale_file(file)) out.insert_or_assign(std::move(*code), std::move(*value));
  }
}

}  // namespace

nlohmann::json merge_json_values(nlohmann::json base, nlohmann::json overlay) {
  // Objects merge key by key, recursively; anything else, an array or a type mismatch included, is
  // replaced by the overlay. Example: base {"a":{"x":1,"y":2}} with overlay {"a":{"y":3},"b":4}
  // gives {"a":{"x":1,"y":3},"b":4}.
  if (!base.is_object() || !overlay.is_object()) return overlay;
  for (auto& [key, value] : overlay.items()) {
    auto found = base.find(key);
    if (found == base.end()) {
      base.emplace(key, std::move(value));
    } else {
      *found = merge_json_values(std::move(*found), std::move(value));
    }
  }
  return base;
}

plugin::catalog::LocaleTable load_locales(const plugin::catalog::PluginPackage& package,
                                          const std::filesystem::path& plugin_dir) {
  LocaleMap merged;
  load_locale_files(plugin_dir, merged);
  // Manifest locales are applied after the files, so for a shared code the manifest's keys win and
  // file keys it does not mention stay.
  for (const auto& [key, value] : package.manifest.locales) {
    const std::string_view code = interface::trim_white_space(key);
    // Keys that trim to nothing are skipped, as blank file stems are.
    if (code.empty()) continue;
    auto found = merged.find(std::string(code));
    if (found == merged.end()) {
      merged.emplace(std::string(code), value);
    } else {
      found->second = merge_json_values(std::move(found->second), value);
    }
  }
  if (merged.empty()) return plugin::catalog::empty_locale_table();
  // Moving out of the map keeps its code order, which yields the sorted, one-per-code vector the
  // table type describes.
  auto table = std::make_shared<std::vector<plugin::catalog::LocaleTranslations>>(
      std::make_move_iterator(merged.begin()), std::make_move_iterator(merged.end()));
  return table;
}

}  // namespace locales
