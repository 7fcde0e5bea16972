#include <gtest/gtest.h>

#include "kit/scoped_env.h"
#include "util/hashing.h"
#include "util/os_locale.h"
#include "util/utf8.h"

namespace {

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
  }
}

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
