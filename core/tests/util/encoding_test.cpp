/*
 * Checks the hashing helpers against fixed SHA-256 digests, the plug-in install hash against the
 * same digest, and base64 encoding with its strict decoder.
 */
#include <gtest/gtest.h>

#include "util/base64.h"
#include "util/hashing.h"

namespace {

TEST(Hashing, Sha256OfPublishedVectors) {
  EXPECT_EQ(hashing::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hashing::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// The install hash is the first 16 hex digits of the "abc" digest checked above, which is its
// first eight bytes.
TEST(Hashing, InstallHashIsTheFirstEightDigestBytes) {
  EXPECT_EQ(hashing::plugin_install_hash("abc"), "ba7816bf8f01cfea");
}

// The 1-, 2- and 3-byte inputs show padding: one byte gives two '=', two bytes give one, and three
// give none. The last row checks that NUL and high bytes survive the round trip.
TEST(Base64, EncodesWithPadding) {
  const struct {
    std::string_view bytes, text;
  } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"},
               {std::string_view("\x00\xff\x10", 3), "AP8Q"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(base64::encode(c.bytes), c.text);
    auto decoded = base64::decode(c.text);
    ASSERT_TRUE(decoded.has_value()) << decoded.error();
    EXPECT_EQ(*decoded, c.bytes);
  }
}

// Padding is accepted only at the end, and the unused low bits of the last data character must be
// zero. In "Zh==", 'h' is 33, whose low four bits are 0001, so it is refused while "Zg==" ('g' is
// 32) decodes. Error positions count from 0 and name the first offending character.
TEST(Base64, DecodingIsStrict) {
  const struct {
    std::string_view text, error;
  } cases[] = {
      {"Zg=", "invalid base64 length 3"},
      {"Zh==", "non-canonical base64 padding"},
      {"Zm9=", "non-canonical base64 padding"},
      {"Zm 9", "invalid base64 character at 2"},
      {"Zg==Zg==", "invalid base64 character at 2"},
      {"Z===", "invalid base64 character at 1"},
      {"Zm-v", "invalid base64 character at 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto decoded = base64::decode(c.text);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error(), c.error);
  }
}

}  // namespace
