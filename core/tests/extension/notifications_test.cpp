/*
 * Tests how a notification's text argument becomes an object with a raw string and, where any
 * exist, a byLocale map of translations. A string can be a catalog key looked up in a shared table
 * of per-locale translations. An object can name a key, a raw text, explicit translations and
 * arguments, and any other JSON value is written out as text. Arguments fill {name} placeholders
 * in raw and in every translation, and take_string, which picks fields from such objects, is
 * tested on its own.
 */
#include "extension/notifications.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace plugin::notifications {
namespace {

using nlohmann::json;

// German gives notify.count a template, while French holds a number there, so a lookup of that key
// yields only de.
catalog::LocaleTable table() {
  return std::make_shared<const std::vector<catalog::LocaleTranslations>>(std::vector<catalog::LocaleTranslations>{
      {"de", json{{"greeting", "Hallo"}, {"notify", {{"count", "Anzahl: {count}"}}}}},
      {"fr", json{{"greeting", "Bonjour"}, {"notify", {{"count", 7}}}}},
  });
}

TEST(NotificationText, ResolvesEveryFormOfTheTextArgument) {
  struct Case {
    const char* name;
    json text;
    json expected;
  };
  // Key fields are tried in turn, and a non-string key is skipped. Explicit raw replaces the key
  // as raw but keeps its translations, and by_locale entries override the table's for the same
  // locale and add new ones. Arguments are filled name by name in byte order, one pass each, so a
  // value may carry another name's placeholder forward but its own is not filled again. null
  // becomes empty and other values their JSON text; {{t}} keeps its outer braces and an unclosed
  // {x stays.
  const std::vector<Case> cases = {
      {"null", nullptr, {{"raw", ""}}},
      {"a sentence is never a key", "Hello world", {{"raw", "Hello world"}}},
      {"a key is looked up in every locale", "greeting",
       {{"raw", "greeting"}, {"byLocale", {{"de", "Hallo"}, {"fr", "Bonjour"}}}}},
      {"a number", 42, {{"raw", "42"}}},
      {"a fraction", 2.5, {{"raw", "2.5"}}},
      {"a boolean", true, {{"raw", "true"}}},
      {"an array", json::array({1, "a"}), {{"raw", "[1,\"a\"]"}}},
      {"a dotted key with arguments", {{"i18nKey", "notify.count"}, {"args", {{"count", 3}}}},
       {{"raw", "notify.count"}, {"byLocale", {{"de", "Anzahl: 3"}}}}},
      {"a key that is not a string is passed over", {{"key", 5}, {"i18n_key", "greeting"}},
       {{"raw", "greeting"}, {"byLocale", {{"de", "Hallo"}, {"fr", "Bonjour"}}}}},
      {"a raw text next to a key replaces the key as raw", {{"key", "greeting"}, {"raw", "Hi there"}},
       {{"raw", "Hi there"}, {"byLocale", {{"de", "Hallo"}, {"fr", "Bonjour"}}}}},
      {"raw falls back past a non-string", {{"raw", 5}, {"fallback", "Fallback"}}, {{"raw", "Fallback"}}},
      {"texts by locale prefer en-US as raw", {{"fr", "Salut"}, {"en-US", "Hi"}},
       {{"raw", "Hi"}, {"byLocale", {{"en-US", "Hi"}, {"fr", "Salut"}}}}},
      {"texts by locale without en-US take the first code", {{"fr", "Salut"}, {"de", "Hallo"}},
       {{"raw", "Hallo"}, {"byLocale", {{"de", "Hallo"}, {"fr", "Salut"}}}}},
      {"any other single entry is a locale too", {{"title", "Hello"}},
       {{"raw", "Hello"}, {"byLocale", {{"title", "Hello"}}}}},
      {"non-string entries are left out", {{"fr", 3}, {"de", "Hallo"}},
       {{"raw", "Hallo"}, {"byLocale", {{"de", "Hallo"}}}}},
      {"explicit translations alone", {{"byLocale", {{"fr", "Salut"}}}},
       {{"raw", ""}, {"byLocale", {{"fr", "Salut"}}}}},
      {"an empty byLocale gives way to by_locale, which wins over the table",
       {{"raw", "greeting"}, {"byLocale", json::object()}, {"by_locale", {{"de", "Servus"}, {"it", "Ciao"}}}},
       {{"raw", "greeting"}, {"byLocale", {{"de", "Servus"}, {"fr", "Bonjour"}, {"it", "Ciao"}}}}},
      {"arguments fill raw and translations", {{"raw", "{n} new"}, {"byLocale", {{"de", "{n} neu"}}}, {"args", {{"n", 2}}}},
       {{"raw", "2 new"}, {"byLocale", {{"de", "2 neu"}}}}},
      {"arguments that are not an object are dropped", {{"raw", "{x}"}, {"args", json::array({1})}}, {{"raw", "{x}"}}},
      {"names apply in byte order (forward)", {{"raw", "{a}"}, {"args", {{"a", "{b}"}, {"b", "x"}}}}, {{"raw", "x"}}},
      {"names apply in byte order (backward)", {{"raw", "{b}"}, {"args", {{"b", "{a}"}, {"a", "x"}}}},
       {{"raw", "{a}"}}},
      {"argument values as texts",
       {{"raw", "[{n}|{t}|{f}|{l}|{{t}}|{missing}]"},
        {"args", {{"n", nullptr}, {"t", true}, {"f", 2.5}, {"l", json::array({1, 2})}}}},
       {{"raw", "[|true|2.5|[1,2]|{true}|{missing}]"}}},
      {"every occurrence, left to right", {{"raw", "{x}{x}x{x"}, {"args", {{"x", "y"}}}}, {{"raw", "yyx{x"}}},
      {"a value holding its own placeholder is not filled again", {{"raw", "{x}"}, {"args", {{"x", "{x}!"}}}},
       {{"raw", "{x}!"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh table is built for each case.
    EXPECT_EQ(localized_notification_text(c.text, table()), c.expected);
  }
}

TEST(NotificationText, TakeStringStopsAtTheFirstStringAndLeavesTheRest) {
  // Only "b" and "c" hold strings.
  json object = {{"a", 1}, {"b", "two"}, {"c", "three"}, {"d", 4}};
  // Every key it examines is removed, a non-string one included, and the search stops at the first
  // string, so "c" stays.
  EXPECT_EQ(take_string(object, "a", "b", "c"), "two");
  EXPECT_EQ(object, (json{{"c", "three"}, {"d", 4}}));
  // With no string among the keys it returns nothing, but the non-string "d" it passed is still
  // removed.
  EXPECT_EQ(take_string(object, "x", "d", "y"), std::nullopt);
  EXPECT_EQ(object, (json{{"c", "three"}}));
}

TEST(NotificationText, WorksWithoutATranslationTable) {
  // Without a table, or with an empty one, a key comes back as raw only.
  EXPECT_EQ(localized_notification_text("greeting", nullptr), (json{{"raw", "greeting"}}));
  EXPECT_EQ(localized_notification_text("greeting", catalog::empty_locale_table()), (json{{"raw", "greeting"}}));
}

}  // namespace
}  // namespace plugin::notifications
