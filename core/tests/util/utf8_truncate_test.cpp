#include "util/utf8_truncate.h"

#include <string>

#include <gtest/gtest.h>

namespace util {
namespace {

TEST(TruncateUtf8Bytes, NeverSplitsACharacter) {
  struct Case {
    std::string text;
    std::size_t limit;
    std::string expected;
  };
  const std::string a_e = "a\xC3\xA9";              // "a" then a 2-byte character
  const std::string euro = "\xE2\x82\xAC";           // 3 bytes
  const std::string face = "\xF0\x9F\x98\x80";       // 4 bytes
  const Case cases[] = {
      {a_e, 2, "a"},        {a_e, 3, a_e},      {a_e, 4, a_e},        {a_e, 0, ""},
      {a_e, 1, "a"},        {euro + "x", 2, ""}, {euro + "x", 3, euro}, {face, 3, ""},
      {"x" + face, 4, "x"}, {"", 0, ""},        {"abc", 2, "ab"},
      // A stray continuation byte at the start cuts back to nothing.
      {"\x80\x80z", 1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.limit << " " << c.text.size());
    EXPECT_EQ(truncate_utf8_bytes(c.text, c.limit), c.expected);
  }
}

}  // namespace
}  // namespace util
