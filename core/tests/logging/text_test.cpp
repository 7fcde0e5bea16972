/*
 * Checks that trim drops ASCII white space, form feed and vertical tab included, from both ends
 * only.
 */
#include "logging/text.h"

#include <gtest/gtest.h>

#include <string_view>

namespace {

TEST(LoggingText, TrimRemovesAsciiWhiteSpaceAtBothEnds) {
  using logging::detail::trim;
  EXPECT_EQ(trim(" \t a b \r\n"), "a b");
  EXPECT_EQ(trim(" \f\v "), "");
  EXPECT_EQ(trim("x"), "x");
}

}  // namespace
