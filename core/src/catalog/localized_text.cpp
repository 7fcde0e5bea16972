/*
 * Builds a LocalizedText by treating a short, space-free raw text as a translation key. The key is
 * looked up in every locale tree it is given, first as one member name and then as a dotted path
 * through nested objects.
 */
#include "catalog/localized_text.h"

#include <optional>
#include <string_view>

namespace api::dto {

namespace {

constexpr std::size_t max_key_bytes = 63;

bool is_translation_key(std::string_view raw) {
  return !raw.empty() && raw.size() <= max_key_bytes && raw.find(' ') == std::string_view::npos;
}

const nlohmann::json* member(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// The whole key as one member name first; only when there is no such member, the dotted walk.
const nlohmann::json* lookup(const nlohmann::json& tree, std::string_view key) {
  // A flat member named "menu.title" wins over a nested menu → title path in the same tree.
  if (const auto* whole = member(tree, key)) return whole;
  const nlohmann::json* node = &tree;
  std::size_t start = 0;
  while (node != nullptr) {
    const std::size_t dot = key.find('.', start);
    // For "a.b", the first pass takes "a" and the next takes "b". A missing member, or a node that
    // is not an object, gives null and ends the walk.
    node = member(*node, key.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return node;
}

}  // namespace

LocalizedText LocalizedText::from_raw_with_locales(std::string raw, std::span<const LocaleTranslations> locales) {
  LocalizedText text{std::move(raw), {}};
  if (!is_translation_key(text.raw)) return text;
  for (const auto& [locale, tree] : locales) {
    const auto* found = lookup(tree, text.raw);
    // Non-text values such as objects or numbers are skipped, so that locale keeps whatever an
    // earlier table gave it.
    if (found != nullptr && found->is_string()) text.by_locale[locale] = found->get<std::string>();
  }
  return text;
}

}  // namespace api::dto
