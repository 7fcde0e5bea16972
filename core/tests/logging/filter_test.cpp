/*
 * Checks the filter-expression parser. An expression is a comma-separated list of directives, each
 * a level, a bare target or target=level, and together they decide whether a record's level and
 * target pass. The table pins down matching by the longest target prefix, the last-wins rule for a
 * target named twice, the skipping of malformed directives, and the fallback to info when nothing
 * parses. Other tests check the warning text for each skipped directive and when
 * select_filter_expression lets an environment value replace the default.
 */
#include "logging/filter.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using logging::Level;
using logging::detail::Filter;
using logging::detail::select_filter_expression;

// One table row: the expression, the record's level and target, and whether the record should
// pass.
struct FilterCase {
  const char* expression;
  Level level;
  const char* target;
  bool enabled;
};

void PrintTo(const FilterCase& c, std::ostream* os) {
  // Indexed by the enum's underlying value, so this order must match Level from Trace to Error.
  constexpr const char* names[] = {"trace", "debug", "info", "warn", "error"};
  *os << "\"" << c.expression << "\" " << names[static_cast<int>(c.level)] << " " << c.target;
}

class LoggingFilterTable : public testing::TestWithParam<FilterCase> {};

TEST_P(LoggingFilterTable, DecidesByMostSpecificMatchingDirective) {
  const auto& c = GetParam();
  // parse returns both the filter and its warnings; only the filter matters here.
  const auto parsed = Filter::parse(c.expression);
  EXPECT_EQ(parsed.filter.enabled(c.level, c.target), c.enabled);
}

// Worked case "corvane::store=error,corvane=debug": a Warn record for the store target matches
// both prefixes. The longer one says error, so the record is dropped even though the shorter
// prefix would pass it.
INSTANTIATE_TEST_SUITE_P(
    Cases, LoggingFilterTable,
    testing::Values(
        // A level alone applies to every target, at and above that level.
        FilterCase{"info", Level::Info, "corvane::store", true},
        FilterCase{"info", Level::Debug, "corvane::store", false},
        FilterCase{"info", Level::Error, "", true},
        FilterCase{"debug", Level::Debug, "any", true},
        FilterCase{"debug", Level::Trace, "any", false},
        FilterCase{"DEBUG", Level::Debug, "any", true},
        FilterCase{"off", Level::Error, "any", false},
        // Per-target directives; the longest matching prefix decides, also when it is stricter.
        FilterCase{"warn,corvane::store=trace", Level::Trace, "corvane::store", true},
        FilterCase{"warn,corvane::store=trace", Level::Trace, "corvane::store::disk", true},
        FilterCase{"warn,corvane::store=trace", Level::Info, "corvane::server", false},
        FilterCase{"warn,corvane::store=trace", Level::Warn, "corvane::server", true},
        FilterCase{"corvane::store=error,corvane=debug", Level::Warn, "corvane::store", false},
        FilterCase{"corvane::store=error,corvane=debug", Level::Debug, "corvane::server", true},
        FilterCase{"corvane=debug,corvane::store=off", Level::Error, "corvane::store::disk", false},
        FilterCase{" corvane::store = debug , info ", Level::Debug, "corvane::store", true},
        // Of two directives for the same target, the later one decides.
        FilterCase{"corvane=debug,corvane=warn", Level::Info, "corvane::x", false},
        FilterCase{"corvane=warn,corvane=debug", Level::Info, "corvane::x", true},
        // A bare target means trace for it.
        FilterCase{"corvane::net", Level::Trace, "corvane::net::udp", true},
        // A target that no directive matches is not logged.
        FilterCase{"corvane::store=debug", Level::Error, "corvane::server", false},
        // Garbage is skipped; the rest still applies.
        FilterCase{"loud=verbose,debug", Level::Debug, "any", true},
        FilterCase{"debug,=info", Level::Debug, "any", true},
        FilterCase{"[span]=trace,warn", Level::Warn, "any", true},
        // Without any parsable directive, info applies everywhere.
        FilterCase{"", Level::Info, "any", true},
        FilterCase{"", Level::Debug, "any", false},
        FilterCase{" , ,", Level::Info, "any", true},
        FilterCase{"%%%,a b,x=", Level::Info, "any", true},
        FilterCase{"%%%,a b,x=", Level::Debug, "any", false}));

TEST(LoggingFilter, DescribesEverySkippedDirective) {
  // Empty pieces between commas are skipped silently. Only the three malformed directives produce
  // warnings, in input order.
  const auto parsed = Filter::parse("debug,a b,store=loud,=info,,corvane=warn");
  EXPECT_EQ(parsed.warnings, (std::vector<std::string>{"'a b' is neither a level nor a target",
                                                        "'store=loud' has no valid level",
                                                        "'=info' has no valid target"}));
  // Surrounding spaces and a trailing comma produce no warning.
  EXPECT_TRUE(Filter::parse("trace, corvane=warn ,").warnings.empty());
}

TEST(LoggingFilter, TakesTheEnvironmentOnlyWhenItSaysSomething) {
  struct Case {
    std::optional<std::string_view> env;
    std::string_view expected;
  };
  // Unset, empty, whitespace-only and non-UTF-8 values fall back to the default. Any other text is
  // taken verbatim, neither trimmed nor checked as a filter.
  const Case cases[] = {
      {std::nullopt, "info"},
      {"debug", "debug"},
      {"", "info"},
      {" \t\n", "info"},
      {"\xff\xfe", "info"},             // not UTF-8
      {"corvane=\xc3\xa9", "corvane=\xc3\xa9"},  // UTF-8, even if not a valid level
      {" warn ", " warn "},
  };
  for (const auto& c : cases) {
    // A missing value is printed as "<unset>", so a failure shows which input it came from.
    EXPECT_EQ(select_filter_expression(c.env, "info"), c.expected) << c.env.value_or("<unset>");
  }
}

}  // namespace
