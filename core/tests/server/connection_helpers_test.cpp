/*
 * Tests three connection helpers. The first is the lag warning, which logs the dropped-event count
 * at once and then at most every ten seconds, adding up drops in between. The second is the origin
 * check, whose result has a value only for an accepted origin. The third finds the frontend
 * executable name in an app.json inside a given directory. Log assertions read the records of a
 * logging::CaptureSink created inside each test.
 */
#include <utility>

#include <chrono>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "logging/logging.h"
#include "server/connection_helpers.h"
#include "kit/files.h"

namespace server {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view LAG_MESSAGE = "websocket client lagged behind event stream; dropping stale events";

// Collects the dropped_event_count field of every lag warning in log order, so each string is one
// warning's total; it assumes each such record carries that field.
std::vector<std::string> lag_counts(const logging::CaptureSink& sink) {
  std::vector<std::string> counts;
  for (const auto& record : sink.records()) {
    if (record.message == LAG_MESSAGE) counts.push_back(*record.field_text("dropped_event_count"));
  }
  return counts;
}

TEST(WarnDroppedEvents, FirstLagAtOnceThenAtMostEveryTenSeconds) {
  logging::CaptureSink sink;
  LagAccounting lag;
  const auto t0 = Clock::now();
  warn_dropped_events(lag, 6, t0);
  warn_dropped_events(lag, 4, t0 + 3s);
  // Drops of 4 and 5 arrive within ten seconds of the first warning, so they are only added up,
  // leaving 9 pending.
  warn_dropped_events(lag, 5, t0 + 9s + 999ms);
  EXPECT_EQ(lag_counts(sink), std::vector<std::string>{"6"});
  // At exactly ten seconds the warning fires again with 9 + 1 = 10, and the pending count goes
  // back to zero as checked below.
  warn_dropped_events(lag, 1, t0 + 10s);
  EXPECT_EQ(lag_counts(sink), (std::vector<std::string>{"6", "10"}));
  EXPECT_EQ(lag.dropped_event_count, 0u);
  // A clock that seems to go back counts as no time passed.
  warn_dropped_events(lag, 2, t0);
  EXPECT_EQ(lag.dropped_event_count, 2u);
  EXPECT_EQ(lag_counts(sink).size(), 2u);
}

TEST(WarnDroppedEvents, CountSaturates) {
  logging::CaptureSink sink;
  LagAccounting lag;
  const auto t0 = Clock::now();
  // This call logs and clears the count, so the next one adds the maximum to zero. Adding 5 after
  // that stays at the maximum instead of wrapping to 4.
  warn_dropped_events(lag, 1, t0);
  warn_dropped_events(lag, std::numeric_limits<std::uint64_t>::max(), t0 + 1s);
  warn_dropped_events(lag, 5, t0 + 2s);
  EXPECT_EQ(lag.dropped_event_count, std::numeric_limits<std::uint64_t>::max());
}

TEST(CheckOrigin, Table) {
  struct Case {
    std::optional<std::string_view> origin;
    bool accepted;
  };
  const Case cases[] = {
      {std::nullopt, true},
      {"http://127.0.0.1", true},
      {"http://127.0.0.1:1", true},
      {"https://[::1]:443", true},
      {"http://LocalHost:80", true},
      {"file://", true},
      {"chrome-extension://abc", true},
      {"http://localhost:", true},
      {"http://127.0.0.2", false},
      {"http://[::2]", false},
      {"http://localhost:80x", false},
      {"https://localhost.evil", false},
      {"http://user@localhost", false},
      {"https://example.com", false},
      {"null", false},
      {"localhost", false},
      {"://localhost", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.origin.value_or("<none>")));
    EXPECT_EQ(check_origin(c.origin).has_value(), c.accepted);
  }
}

TEST(FrontendExecutableName, FromAppConfig) {
  struct Case {
    std::optional<std::string> app_json;  // none: no file
    std::string name;
  };
  // The name is the last component of frontendPath after trimming whitespace. Each of these gives
  // unknown: a trailing / or \, an empty, blank or non-string value, a last component of .., a
  // missing key, unparsable or non-object JSON, and a missing file. Other keys are ignored.
  const std::vector<Case> cases = {
      {R"({"frontendPath":"/opt/ui/bin/panel"})", "panel"},
      {R"({"frontendPath":"  /usr/bin/panel \n"})", "panel"},
      {R"({"frontendPath":"/usr/bin/"})", "unknown"},
      {R"({"frontendPath":"C:\\ui\\"})", "unknown"},
      {R"({"frontendPath":""})", "unknown"},
      {R"({"frontendPath":"   "})", "unknown"},
      {R"({"frontendPath":null})", "unknown"},
      {R"({"frontendPath":5})", "unknown"},
      {R"({"other":1})", "unknown"},
      {R"({"frontendPath":"/x/.."})", "unknown"},
      {R"(not json)", "unknown"},
      {R"(["/usr/bin/panel"])", "unknown"},
      {std::nullopt, "unknown"},
      {R"({"frontendPath":"panel","localePreference":"de"})", "panel"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.app_json.value_or("<no file>"));
    // Each case gets a fresh directory, so no earlier app.json is seen.
    test_support::TempDir dir;
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the lookup reads it.
    if (c.app_json) std::ofstream(dir / "app.json") << *c.app_json;
    EXPECT_EQ(configured_frontend_executable_name_from_app_config(dir.path()), c.name);
  }
}

}  // namespace
}  // namespace server
