#include "logging/text.h"

#include <gtest/gtest.h>

#include <string_view>

namespace {

using logging::detail::is_utf8;

TEST(LoggingText, Utf8ValidationIsStrict) {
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
  for (const auto& c : cases) EXPECT_EQ(is_utf8(c.text), c.valid) << testing::PrintToString(c.text);
}

TEST(LoggingText, TrimRemovesAsciiWhiteSpaceAtBothEnds) {
  using logging::detail::trim;
  EXPECT_EQ(trim(" \t a b \r\n"), "a b");
  EXPECT_EQ(trim(" \f\v "), "");
  EXPECT_EQ(trim("x"), "x");
}

}  // namespace
