/*
 * Tests the i18n module: the message table, locale normalisation, choosing a locale from a stored
 * setting or the environment, placeholder rendering, building and resolving localized texts, and
 * reading the locale preference from an app.json. LocaleSetting prefers a value set on it over
 * LC_ALL, LC_MESSAGES and LANG, taken in that order. Tests that read the environment first
 * construct LocaleEnv, so that only the variables they set themselves are seen.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "i18n/i18n.h"
#include "kit/scoped_env.h"
#include "kit/files.h"

namespace {

using i18n::MessageKey;

// The table as the texts must read, spelled with escapes so that a wrong source encoding shows.
const struct {
  MessageKey key;
  // One text for each supported locale, in the order of SUPPORTED_LOCALES, since the table test
  // pairs them by index.
  std::vector<std::string> texts;
} EXPECTED_MESSAGES[] = {
    {i18n::MessageKey::DeviceControlPaused,
     {
         "Device control paused",
         "Ger\u00e4testeuerung pausiert",
         "Control del dispositivo en pausa",
         "Contr\u00f4le de l\u2019appareil en pause",
         "\u0423\u043f\u0440\u0430\u0432\u043b\u0435\u043d\u0438\u0435 \u0443\u0441\u0442\u0440\u043e\u0439\u0441\u0442\u0432\u043e\u043c \u043f\u0440\u0438\u043e\u0441\u0442\u0430\u043d\u043e\u0432\u043b\u0435\u043d\u043e",
         "Cihaz kontrol\u00fc duraklat\u0131ld\u0131",
         "\u5df2\u6682\u505c\u63a7\u5236\u6b64\u8bbe\u5907",
         "\u5df2\u66ab\u505c\u63a7\u5236\u6b64\u88dd\u7f6e",
     }},
    {i18n::MessageKey::ConflictingProcesses,
     {
         "{processes} may also be controlling this device. Corvane has stopped sending lighting data to reduce the risk of flicker, unstable colors, or hardware damage.",
         "{processes} steuert m\u00f6glicherweise ebenfalls dieses Ger\u00e4t. Corvane sendet keine Beleuchtungsdaten mehr, um das Risiko von Flackern, instabilen Farben oder Hardwaresch\u00e4den zu verringern.",
         "{processes} tambi\u00e9n puede estar controlando este dispositivo. Corvane ha dejado de enviar datos de iluminaci\u00f3n para reducir el riesgo de parpadeos, colores inestables o da\u00f1os en el hardware.",
         "{processes} contr\u00f4le peut-\u00eatre aussi cet appareil. Corvane a arr\u00eat\u00e9 d\u2019envoyer des donn\u00e9es d\u2019\u00e9clairage afin de r\u00e9duire le risque de scintillement, de couleurs instables ou de dommages mat\u00e9riels.",
         "{processes} \u0442\u0430\u043a\u0436\u0435 \u043c\u043e\u0436\u0435\u0442 \u0443\u043f\u0440\u0430\u0432\u043b\u044f\u0442\u044c \u044d\u0442\u0438\u043c \u0443\u0441\u0442\u0440\u043e\u0439\u0441\u0442\u0432\u043e\u043c. Corvane \u043f\u0440\u0435\u043a\u0440\u0430\u0442\u0438\u043b \u043e\u0442\u043f\u0440\u0430\u0432\u043a\u0443 \u0434\u0430\u043d\u043d\u044b\u0445 \u043f\u043e\u0434\u0441\u0432\u0435\u0442\u043a\u0438, \u0447\u0442\u043e\u0431\u044b \u0441\u043d\u0438\u0437\u0438\u0442\u044c \u0440\u0438\u0441\u043a \u043c\u0435\u0440\u0446\u0430\u043d\u0438\u044f, \u043d\u0435\u0441\u0442\u0430\u0431\u0438\u043b\u044c\u043d\u044b\u0445 \u0446\u0432\u0435\u0442\u043e\u0432 \u0438\u043b\u0438 \u043f\u043e\u0432\u0440\u0435\u0436\u0434\u0435\u043d\u0438\u044f \u043e\u0431\u043e\u0440\u0443\u0434\u043e\u0432\u0430\u043d\u0438\u044f.",
         "{processes} bu cihaz\u0131 da kontrol ediyor olabilir. Corvane, titreme, karars\u0131z renkler veya donan\u0131m hasar\u0131 riskini azaltmak i\u00e7in ayd\u0131nlatma verisi g\u00f6ndermeyi durdurdu.",
         "{processes} \u53ef\u80fd\u4e5f\u5728\u63a7\u5236\u6b64\u8bbe\u5907\u3002\u4e3a\u964d\u4f4e\u706f\u5149\u95ea\u70c1\u3001\u989c\u8272\u5f02\u5e38\u6216\u786c\u4ef6\u635f\u574f\u98ce\u9669\uff0cCorvane \u5df2\u505c\u6b62\u5411\u8be5\u8bbe\u5907\u53d1\u9001\u706f\u5149\u6570\u636e\u3002",
         "{processes} \u53ef\u80fd\u4e5f\u5728\u63a7\u5236\u6b64\u88dd\u7f6e\u3002\u70ba\u964d\u4f4e\u71c8\u5149\u9583\u720d\u3001\u984f\u8272\u7570\u5e38\u6216\u786c\u9ad4\u640d\u58de\u98a8\u96aa\uff0cCorvane \u5df2\u505c\u6b62\u5411\u6b64\u88dd\u7f6e\u50b3\u9001\u71c8\u5149\u8cc7\u6599\u3002",
     }},
};

// No locale from the operating system unless a test sets one.
class LocaleEnv {
 public:
  LocaleEnv() {
    // Setting a variable to nullopt removes it from the environment.
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) env.set(name, std::nullopt);
  }
  kit::ScopedEnv env;
};

TEST(Messages, TableMatchesByteForByte) {
  for (const auto& expected : EXPECTED_MESSAGES) {
    const auto texts = i18n::message_texts(expected.key);
    // Equal sizes mean the table has a text for each supported locale.
    ASSERT_EQ(texts.size(), expected.texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) {
      SCOPED_TRACE(i18n::SUPPORTED_LOCALES[i]);
      EXPECT_EQ(std::string(texts[i]), expected.texts[i]);
    }
  }
}

TEST(Locale, NormalizeTable) {
  // Surrounding spaces are trimmed and '_' becomes '-'. "en" becomes en-US and "zh" or Hans
  // becomes zh-CN, while Hant, HK and MO become zh-TW. Matching is case-sensitive, so "EN" and
  // "zh-hant" stay as they are. Unknown tags and a bare "de" are kept.
  const struct {
    std::string_view in, out;
  } cases[] = {
      {"", ""},           {"   ", ""},         {" de_DE ", "de-DE"},   {"en", "en-US"},     {"EN", "EN"},
      {"en_US", "en-US"}, {"zh", "zh-CN"},     {"zh-Hans", "zh-CN"},   {"zh_Hans", "zh-CN"}, {"zh-Hant", "zh-TW"},
      {"zh_Hant", "zh-TW"}, {"zh-HK", "zh-TW"}, {"zh-MO", "zh-TW"},   {"zh-hant", "zh-hant"}, {"xx", "xx"},
      {"de", "de"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(i18n::normalize_locale(c.in), c.out);
  }
}

TEST(Locale, SetAndCurrentWithTheOperatingSystemFallback) {
  // Codeset and modifier suffixes are dropped, and C, POSIX and blank values are skipped in favour
  // of the next variable. With nothing usable the result is en-US. A stored value beats the system
  // one, a blank set changes nothing, and a later set replaces an earlier one.
  const struct {
    const char* name;
    std::optional<std::string> lc_all, lc_messages, lang;
    std::vector<std::string> sets;  // applied in order
    std::string current;
  } cases[] = {
      {"nothing set", {}, {}, {}, {}, "en-US"},
      {"LANG with codeset", {}, {}, "de_DE.UTF-8", {}, "de-DE"},
      {"LANG with modifier", {}, {}, "fr_FR@euro", {}, "fr-FR"},
      {"LC_MESSAGES before LANG", {}, "es_ES.UTF-8", "de_DE.UTF-8", {}, "es-ES"},
      {"LC_ALL first", "zh_TW.UTF-8", "es_ES", "de_DE", {}, "zh-TW"},
      {"alias from the system", {}, {}, "zh_Hans.UTF-8", {}, "zh-CN"},
      {"C and POSIX name no locale", "C", "POSIX.UTF-8", "tr_TR.UTF-8", {}, "tr-TR"},
      {"blank and C.UTF-8 only", "  ", {}, "C.UTF-8", {}, "en-US"},
      {"stored beats the system", {}, {}, "de_DE.UTF-8", {"fr"}, "fr"},
      {"en stored as en-US", {}, {}, {}, {"en"}, "en-US"},
      {"blank changes nothing", {}, {}, {}, {"ru", "  ", ""}, "ru"},
      {"unsupported kept", {}, {}, {}, {"xx"}, "xx"},
      {"later replaces", {}, {}, {}, {"de", "zh_Hant"}, "zh-TW"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LocaleEnv env;
    env.env.set("LC_ALL", c.lc_all);
    env.env.set("LC_MESSAGES", c.lc_messages);
    env.env.set("LANG", c.lang);
    i18n::LocaleSetting setting;
    for (const auto& s : c.sets) setting.set(s);
    // Traced for "C and POSIX name no locale": LC_ALL "C" is skipped, LC_MESSAGES "POSIX.UTF-8" is
    // skipped once its codeset is removed, and LANG "tr_TR.UTF-8" gives tr-TR.
    EXPECT_EQ(setting.current(), c.current);
  }
}

TEST(Locale, ProcessWideSettingFollowsTheSystemUntilSet) {
  LocaleEnv env;
  env.env.set("LANG", "tr_TR.UTF-8");
  EXPECT_EQ(i18n::current_locale(), "tr-TR");
  i18n::set_current_locale("  ");
  // A blank value is ignored here too, so the process-wide locale still follows LANG until "de" is
  // set.
  EXPECT_EQ(i18n::current_locale(), "tr-TR");
  i18n::set_current_locale("de");
  EXPECT_EQ(i18n::current_locale(), "de");
}

TEST(Render, ReplacesEveryOccurrenceInArgumentOrder) {
  // Placeholders are replaced in argument order, each argument at every occurrence. A value that
  // brings in a placeholder of a later argument gets filled, but not one of an earlier argument,
  // and doubled braces are not an escape.
  const struct {
    const char* name;
    std::string_view text;
    i18n::TextArgs args;
    std::string out;
  } cases[] = {
      {"every occurrence", "{a} and {a}", {{"a", "x"}}, "x and x"},
      {"missing argument stays", "{a} {b}", {{"a", "x"}}, "x {b}"},
      {"no escaping", "{{a}}", {{"a", "x"}}, "{x}"},
      {"a value filled by a later argument", "{a}", {{"a", "{b}"}, {"b", "y"}}, "y"},
      {"not by an earlier one", "{b}", {{"a", "x"}, {"b", "{a}"}}, "{a}"},
      {"empty template", "", {{"a", "x"}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Traced: "{a}" with a = "{b}" gives "{b}", and b = "y" then gives "y".
    EXPECT_EQ(i18n::render(c.text, c.args), c.out);
  }
}

TEST(LocalizedText, FillsEveryLocaleAndResolves) {
  const auto text = i18n::localized_text(MessageKey::ConflictingProcesses, {{"processes", "alpha.exe, beta"}});
  // rfind with position 0 tests for a prefix, so raw holds the filled English text.
  EXPECT_EQ(text.raw.rfind("alpha.exe, beta may also be controlling this device.", 0), 0u);
  ASSERT_EQ(text.by_locale.size(), i18n::SUPPORTED_LOCALES.size());
  for (std::size_t i = 0; i < i18n::SUPPORTED_LOCALES.size(); ++i) {
    const std::string locale(i18n::SUPPORTED_LOCALES[i]);
    SCOPED_TRACE(locale);
    // at() would throw if any supported locale had no filled text.
    const std::string& filled = text.by_locale.at(locale);
    EXPECT_EQ(filled.rfind("alpha.exe, beta ", 0), 0u);
    EXPECT_EQ(filled.find("{processes}"), std::string::npos);
  }
  const auto title = i18n::localized_text(MessageKey::DeviceControlPaused, {});
  // The locale is normalised before lookup, so zh_Hant finds zh-TW and "en" finds en-US. de-DE has
  // no entry, does not fall back to "de", and gets the English text.
  const struct {
    std::string_view locale, expected;
  } cases[] = {
      {"zh_Hant", "\u5df2\u66ab\u505c\u63a7\u5236\u6b64\u88dd\u7f6e"},
      {"zh-CN", "\u5df2\u6682\u505c\u63a7\u5236\u6b64\u8bbe\u5907"},
      {"de-DE", "Device control paused"},  // a region tag matches only itself
      {"de", "Ger\u00e4testeuerung pausiert"},
      {"xx", "Device control paused"},
      {"en", "Device control paused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.locale);
    EXPECT_EQ(i18n::resolve_for_locale(title, c.locale), c.expected);
  }
}

TEST(LocalizedText, ResolveFallsBackToEnglishThenTheSmallestTag) {
  // A plain text has no per-locale entries, so its raw text is returned.
  const api::dto::LocalizedText plain = api::dto::LocalizedText::plain("raw text");
  EXPECT_EQ(i18n::resolve_for_locale(plain, "de"), "raw text");
  const api::dto::LocalizedText no_english{"raw", {{"fr", "F"}, {"de", "D"}}};
  // Without an en-US entry, an unmatched locale gets the smallest tag, "de" before "fr". " fr " is
  // trimmed and matches exactly.
  EXPECT_EQ(i18n::resolve_for_locale(no_english, "ru"), "D");
  EXPECT_EQ(i18n::resolve_for_locale(no_english, " fr "), "F");
  const api::dto::LocalizedText with_english{"raw", {{"de", "D"}, {"en-US", "E"}}};
  // "DE" does not match the "de" entry, so the English one is chosen.
  EXPECT_EQ(i18n::resolve_for_locale(with_english, "DE"), "E");  // case-sensitive
}

TEST(AppConfig, ReadsTheLocalePreference) {
  // The value is trimmed but not normalised (zh_Hant comes back as written). A blank value, a
  // missing key, broken JSON, a duplicated key, a number or a null all give nullopt, while other
  // keys of any type are ignored.
  const struct {
    const char* name;
    std::optional<std::string> file;  // none: no app.json
    std::optional<std::string> preference;
  } cases[] = {
      {"no file", std::nullopt, std::nullopt},
      {"valid", R"({"frontendPath": "/opt/ui", "localePreference": "zh_Hant"})", "zh_Hant"},
      {"trimmed", R"({"localePreference": "  de  "})", "de"},
      {"blank", R"({"localePreference": "  "})", std::nullopt},
      {"key missing", R"({"frontendPath": "/opt/ui"})", std::nullopt},
      {"broken JSON", R"({"localePreference": "de")", std::nullopt},
      {"key twice", R"({"localePreference": "de", "localePreference": "fr"})", std::nullopt},
      {"not a text", R"({"localePreference": 7})", std::nullopt},
      {"null", R"({"localePreference": null})", std::nullopt},
      {"other keys of any type", R"({"window": {"w": 3}, "list": [1], "localePreference": "tr"})", "tr"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir dir;
    // In the "no file" case the directory stays empty, with no app.json at all.
    if (c.file) test_support::write_file(dir / "app.json", *c.file);
    EXPECT_EQ(i18n::read_locale_preference(dir.path()), c.preference);
  }
}

TEST(AppConfig, InitSelectsTheLanguageOrLeavesTheSystemOne) {
  LocaleEnv env;
  env.env.set("LANG", "zh_CN.UTF-8");
  test_support::TempDir dir;
  i18n::LocaleSetting setting;
  test_support::write_file(dir / "app.json", R"({"localePreference": "  "})");
  // A blank preference leaves the choice to LANG, so zh_CN gives zh-CN and its text.
  setting.init_from_app_config(dir.path());
  const auto title = i18n::localized_text(MessageKey::DeviceControlPaused, {});
  EXPECT_EQ(i18n::resolve_for_locale(title, setting.current()), "\u5df2\u6682\u505c\u63a7\u5236\u6b64\u8bbe\u5907");

  test_support::write_file(dir / "app.json", R"({"localePreference": "zh_Hant"})");
  // A valid preference is normalised, so zh_Hant selects zh-TW.
  setting.init_from_app_config(dir.path());
  EXPECT_EQ(setting.current(), "zh-TW");
  EXPECT_EQ(i18n::resolve_for_locale(title, setting.current()), "\u5df2\u66ab\u505c\u63a7\u5236\u6b64\u88dd\u7f6e");

  test_support::write_file(dir / "app.json", "not json");
  setting.init_from_app_config(dir.path());
  // An app.json that is not JSON keeps the previous choice instead of going back to the system
  // locale.
  EXPECT_EQ(setting.current(), "zh-TW");
}

}  // namespace
