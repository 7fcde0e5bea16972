/*
 * Pins LocalizedText::from_raw_with_locales, which takes a raw key and a list of locale tables. It
 * returns the key with one translation for each locale that yields a text. Each table is tried
 * with the whole key as a flat member first, then by walking the dot-separated parts. Only string
 * results count, and later tables for the same locale override earlier ones.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "catalog/localized_text.h"

namespace api::dto {
namespace {

using Translations = std::map<std::string, std::string>;

// de has both a flat dotted member and the nested path, and fr only the nested path. ja is an
// array, which never translates.
std::vector<LocaleTranslations> sample_locales() {
  return {
      {"de", nlohmann::json::parse(R"({
        "effects.wave.name": "Welle flach",
        "effects": {"wave": {"name": "Welle", "group": {"nested": "x"}}, "count": 3},
        "plugin": "Sternenfeld",
        "numbers": 5,
        "a": {"b": "text"}
      })")},
      {"fr", nlohmann::json::parse(R"({"effects": {"wave": {"name": "Vague"}}, "numbers": "cinq"})")},
      {"ja", nlohmann::json::parse(R"(["not", "an", "object"])")},
  };
}

TEST(LocalizedText, LooksUpTheWholeKeyBeforeTheDottedWalk) {
  const auto locales = sample_locales();
  struct Case {
    std::string raw;
    Translations expected;
  };
  const Case cases[] = {
      // de holds the flat member, fr only the nested path.
      {"effects.wave.name", {{"de", "Welle flach"}, {"fr", "Vague"}}},
      {"plugin", {{"de", "Sternenfeld"}}},
      // Values that are not texts give no translation; other locales still translate.
      {"numbers", {{"fr", "cinq"}}},
      {"effects.wave.group", {}},
      {"effects.count", {}},
      // The walk stops where a text is reached before the last part.
      {"a.b.c", {}},
      {"missing.key", {}},
      {"effects..name", {}},
      // Never looked up: contains a space, or is empty.
      {"effects wave", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    // raw is kept unchanged whether or not any translation is found.
    const auto text = LocalizedText::from_raw_with_locales(c.raw, locales);
    EXPECT_EQ(text.raw, c.raw);
    EXPECT_EQ(text.by_locale, c.expected);
  }
}

TEST(LocalizedText, OnlyKeysOfOneTo63BytesAreTranslated) {
  // 63 bytes is the longest key looked up. At 64 the lookup is skipped, even though the table
  // holds the key.
  const std::string longest(63, 'k');
  const std::string too_long(64, 'k');
  std::vector<LocaleTranslations> locales{
      {"en", nlohmann::json{{longest, "fits"}, {too_long, "too long"}, {"", "empty"}}},
  };
  EXPECT_EQ(LocalizedText::from_raw_with_locales(longest, locales).by_locale, (Translations{{"en", "fits"}}));
  EXPECT_TRUE(LocalizedText::from_raw_with_locales(too_long, locales).by_locale.empty());
  // An empty key is skipped even though the table has an empty member, and an empty locale list
  // gives nothing.
  EXPECT_TRUE(LocalizedText::from_raw_with_locales("", locales).by_locale.empty());
  EXPECT_TRUE(LocalizedText::from_raw_with_locales("key", {}).by_locale.empty());
}

TEST(LocalizedText, ALaterTableOfTheSameLocaleWins) {
  std::vector<LocaleTranslations> locales{
      {"en", nlohmann::json{{"name", "first"}}},
      {"en", nlohmann::json{{"name", "second"}}},
      {"en", nlohmann::json{{"other", "third"}}},
  };
  // The third table lacks name, so it leaves the second table's value in place rather than
  // clearing it.
  EXPECT_EQ(LocalizedText::from_raw_with_locales("name", locales).by_locale, (Translations{{"en", "second"}}));
}

TEST(LocalizedText, LeavesOutEmptyTranslations) {
  // With no translations, byLocale is left out and only raw is written.
  EXPECT_EQ(record::to_value(LocalizedText::plain("Stars")).dump(), R"({"raw":"Stars"})");
  const auto text = LocalizedText::from_raw_with_locales("effects.wave.name", sample_locales());
  EXPECT_EQ(record::to_value(text).dump(),
            R"({"byLocale":{"de":"Welle flach","fr":"Vague"},"raw":"effects.wave.name"})");
}

}  // namespace
}  // namespace api::dto
