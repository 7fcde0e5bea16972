/*
 * Tests UTF-8 handling and the locale helper. Validation must be strict, and lossy conversion
 * replaces each maximal invalid subsequence, checked against nlohmann::json's replace mode.
 * os_preferred_locale picks from LC_ALL, LC_MESSAGES and LANG. A streamed SHA-256 must give the
 * same digest as the one-shot helper.
 */
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "kit/scoped_env.h"
#include "util/hashing.h"
#include "util/os_locale.h"
#include "util/utf8.h"

namespace {

// Only shortest forms count as valid. Surrogates and code points above U+10FFFF are refused, and
// each case must end complete.
TEST(Utf8Validation, IsStrict) {
  struct Case {
    std::string_view text;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain ascii", true},
      {"caf\xc3\xa9", true},                 // 2 bytes
      {"\xe2\x82\xac", true},                // 3 bytes
      {"\xf0\x9f\x92\xa1", true},            // 4 bytes
      {"\xf4\x8f\xbf\xbf", true},            // U+10FFFF
      {"\xc3", false},                       // cut short
      {"\xe2\x82", false},
      {"\x80", false},                       // continuation without lead
      {"\xc0\xaf", false},                   // overlong "/"
      {"\xe0\x80\xaf", false},
      {"\xed\xa0\x80", false},               // surrogate
      {"\xf4\x90\x80\x80", false},           // above U+10FFFF
      {"\xf8\x88\x80\x80\x80", false},       // no 5-byte forms
      {"\xc3\x28", false},                   // bad continuation
      {std::string_view("a\0b", 3), true},   // NUL is a character like any other
  };
  for (const auto& c : cases) EXPECT_EQ(util::is_valid_utf8(c.text), c.valid) << testing::PrintToString(c.text);
}

// A cut-off prefix of a valid form becomes one replacement. A byte that cannot continue the
// sequence becomes one replacement per byte. E2 82 before A is one replacement followed by A,
// while the overlong C0 AF gives two. Each replacement is the three bytes EF BF BD.
TEST(Utf8Lossy, ReplacesEachMaximalInvalidSubsequence) {
  const struct {
    std::string_view in, out;
  } cases[] = {
      {"plain", "plain"},
      {"\xC3\xA4", "\xC3\xA4"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"\xE2\x82", "\xEF\xBF\xBD"},                  // a cut-off sequence is one replacement
      {"\xE2\x82" "A", "\xEF\xBF\xBD" "A"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},      // overlong: every byte
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(util::utf8_lossy(c.in), c.out);
    // The JSON writers' replace mode follows the same rule.
    EXPECT_EQ(nlohmann::json(std::string(c.in)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
              nlohmann::json(std::string(c.out)).dump())
        << testing::PrintToString(c.in);
  }
}

// The first variable that names a locale decides; empty values, "C", "POSIX" and "C.UTF-8" are
// passed over. The codeset after '.' and the modifier after '@' are dropped, and '_' becomes '-'.
// For example, "de_DE.UTF-8@euro" becomes "de-DE".
TEST(OsLocale, FirstNamedLocaleOfTheEnvironment) {
  const struct {
    std::optional<std::string> lc_all, lc_messages, lang;
    std::optional<std::string> out;
  } cases[] = {
      {{}, {}, {}, std::nullopt},
      {{}, {}, "de_DE.UTF-8@euro", "de-DE"},
      {"", "", "pt_BR", "pt-BR"},
      {"C", {}, "ru_RU.UTF-8", "ru-RU"},
      {"POSIX", "C.UTF-8", {}, std::nullopt},
      {"ja_JP.eucJP", "fr_FR", "de_DE", "ja-JP"},
      {{}, "en", "de", "en"},
  };
  for (const auto& c : cases) {
    kit::ScopedEnv env;
    env.set("LC_ALL", c.lc_all);
    env.set("LC_MESSAGES", c.lc_messages);
    env.set("LANG", c.lang);
    EXPECT_EQ(util::os_preferred_locale(), c.out);
  }
}

// Feeding "a", "" and "bc" must give the same digest as "abc" in one call; the empty piece changes
// nothing.
TEST(Hashing, StreamedDigestEqualsTheOneShotDigest) {
  hashing::Sha256 hasher;
  hasher.update("a");
  hasher.update("");
  hasher.update("bc");
  EXPECT_EQ(hashing::digest_hex(hasher.finish()), hashing::sha256_hex("abc"));
  hasher.update("abc");  // starts over after finish
  EXPECT_EQ(hashing::digest_hex(hasher.finish()), hashing::sha256_hex("abc"));
}

}  // namespace
