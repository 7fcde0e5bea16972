/*
 * Checks, case by case, how the request-parameter readers turn JSON parsed from text into counts,
 * flags, optional or nullable texts and scope references. The tables cover wrong types, missing
 * keys, null, and params that are not an object at all. For each case they pin down whether the
 * reader refuses the value, treats it as absent, or returns a given error text.
 */
#include "server/params.h"

#include <gtest/gtest.h>

namespace server {
namespace {

using nlohmann::json;

// Parsed from text, as requests are: the parser alone tells integers from other numbers.
json parsed(std::string_view text) { return json::parse(text); }

// A count must be a JSON integer from 0 up to 18446744073709551615 (2^64-1). One more than that is
// refused rather than wrapped to 0, and so are negative numbers.
TEST(ParamReaders, CountTakesOnlyWholeNonNegativeIntegersThatFit64Bits) {
  // 100.0 and 1e2 are refused although their value is whole, because the parser stores them as
  // floating-point numbers. A params array such as [1] has no key "n" and yields nullopt.
  const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> cases = {
      {R"({"n":0})", 0},
      {R"({"n":300})", 300},
      {R"({"n":18446744073709551615})", 18446744073709551615ULL},
      {R"({"n":18446744073709551616})", std::nullopt},
      {R"({"n":-1})", std::nullopt},
      {R"({"n":100.0})", std::nullopt},
      {R"({"n":1e2})", std::nullopt},
      {R"({"n":"50"})", std::nullopt},
      {R"({"n":null})", std::nullopt},
      {R"({"n":true})", std::nullopt},
      {R"({})", std::nullopt},
      {R"([1])", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(count_param(parsed(text), "n"), expected);
  }
}

// flag_param is true only for JSON true, so the text "true" gives false. optional_str_param keeps
// only strings, including the empty one. nullable_str_param turns null or a missing key into an
// empty optional, and any other non-string type into the error text it is given.
TEST(ParamReaders, FlagsOptionalAndNullableTexts) {
  struct Case {
    std::string text;
    bool flag;
    std::optional<std::string> optional;
    std::expected<std::optional<std::string>, std::string> nullable;
  };
  // The third argument to nullable_str_param comes back verbatim as the error, so each case
  // compares against exactly this text.
  const auto invalid = std::unexpected(std::string("bad v"));
  const std::vector<Case> cases = {
      {R"({"v":true})", true, std::nullopt, invalid},
      {R"({"v":false})", false, std::nullopt, invalid},
      {R"({"v":"true"})", false, "true", std::optional<std::string>("true")},
      {R"({"v":1})", false, std::nullopt, invalid},
      {R"({"v":null})", false, std::nullopt, std::optional<std::string>()},
      {R"({})", false, std::nullopt, std::optional<std::string>()},
      {R"({"v":""})", false, "", std::optional<std::string>("")},
      {R"(["v"])", false, std::nullopt, std::optional<std::string>()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto params = parsed(c.text);
    EXPECT_EQ(flag_param(params, "v"), c.flag);
    EXPECT_EQ(optional_str_param(params, "v"), c.optional);
    EXPECT_EQ(nullable_str_param(params, "v", "bad v"), c.nullable);
  }
}

// Only a string port is required; null counts as missing. A non-string outputId is dropped rather
// than refused. A segmentId without an outputId is kept, which needs the aggregate form because
// neither named constructor builds that shape.
TEST(ParamReaders, ScopeNeedsOnlyThePort) {
  using manager::dto::ScopeRef;
  const std::vector<std::pair<std::string, std::expected<ScopeRef, std::string>>> cases = {
      {R"({"port":"P"})", ScopeRef::device("P")},
      {R"({"port":"P","outputId":"o","segmentId":"s"})", ScopeRef::segment("P", "o", "s")},
      {R"({"port":"P","segmentId":"s"})", ScopeRef{"P", std::nullopt, "s"}},
      {R"({"port":"P","outputId":7})", ScopeRef::device("P")},
      {R"({"outputId":"o"})", std::unexpected(std::string("Missing param: port"))},
      {R"({"port":null})", std::unexpected(std::string("Missing param: port"))},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(scope_params(parsed(text)), expected);
  }
}

}  // namespace
}  // namespace server
