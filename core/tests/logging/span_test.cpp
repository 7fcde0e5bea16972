/*
 * Checks that records logged while logging::Span objects are alive carry the thread's entered
 * spans, outermost first, and that leaving an entered span writes a "close" record with busy and
 * idle times. Each test's CaptureSink collects the records written while it lives, and records()
 * returns them in the order they were written. Spans are per thread, and a span below every level
 * the sink takes is never entered. format_line renders the innermost span and the full list as
 * JSON members just before threadName, and close times print as a number with a unit.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "logging/format.h"
#include "logging/logging.h"
#include "logging/record.h"
#include "support.h"

namespace {

using logging::CaptureSink;
using logging::FieldValue;
using logging::Level;
using logging::SpanData;

// Every span and record here uses this target, so the close record's target can be compared with
// it.
constexpr std::string_view target = "corvane::manager";

TEST(LoggingSpan, RecordsCarryTheirSpansOutermostFirstAndEachSpanEndsWithAClose) {
  CaptureSink sink;
  {
    logging::Span outer(Level::Debug, target, "devices.scan", {{"trigger", "manual"}});
    logging::info(target, "in outer");
    {
      logging::Span inner(Level::Debug, target, "devices.inventory_scan", {{"reopen_serial", true}});
      logging::info(target, "in inner", {{"port", "/dev/ttyACM0"}});
    }
    logging::info(target, "back in outer");
  }
  logging::info(target, "outside");

  const auto records = sink.records();
  std::vector<std::string> messages;
  for (const auto& record : records) messages.push_back(record.message);
  // The inner span closes before the outer one, so the two "close" records sit at indexes 2 and 4,
  // each right after the last message logged inside its span.
  ASSERT_EQ(messages, (std::vector<std::string>{"in outer", "in inner", "close", "back in outer", "close", "outside"}));

  // std::string is spelled out so the expected field holds a string value, as the logged field
  // does.
  const SpanData scan{"devices.scan", {{"trigger", std::string("manual")}}};
  const SpanData inventory{"devices.inventory_scan", {{"reopen_serial", true}}};
  EXPECT_EQ(records[0].spans, (std::vector<SpanData>{scan}));
  EXPECT_EQ(records[1].spans, (std::vector<SpanData>{scan, inventory}));
  // The close record is made inside the span it closes, at the span's level and target.
  EXPECT_EQ(records[2].spans, (std::vector<SpanData>{scan, inventory}));
  EXPECT_EQ(records[2].level, Level::Debug);
  EXPECT_EQ(records[2].target, target);
  // Busy time depends on the clock, so only its presence is checked, while idle time must be
  // exactly 0ns.
  EXPECT_TRUE(records[2].field_text("time.busy").has_value());
  EXPECT_EQ(records[2].field_text("time.idle"), "0ns");
  EXPECT_EQ(records[3].spans, (std::vector<SpanData>{scan}));
  // The outer span's close record at index 4 still carries the outer span it closes.
  EXPECT_EQ(records[4].spans, (std::vector<SpanData>{scan}));
  // Once both spans are destroyed the thread's stack is empty again.
  EXPECT_TRUE(records[5].spans.empty());
}

TEST(LoggingSpan, AnotherThreadDoesNotSeeTheSpansOfThisOne) {
  CaptureSink sink;
  // The span stays entered on this thread while another thread logs, and join() makes sure that
  // record exists before records() is read.
  logging::Span scan(Level::Info, target, "devices.scan");
  std::thread([] { logging::info(target, "elsewhere"); }).join();
  const auto records = sink.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_TRUE(records[0].spans.empty());
}

TEST(LoggingSpan, ASpanBelowEveryLevelTakenIsNotEnteredAndWritesNoClose) {
  // The sink takes only Info and above, so the Debug span is not entered, the record logged inside
  // has no spans, and destroying the span adds no close record.
  CaptureSink sink(Level::Info);
  {
    logging::Span quiet(Level::Debug, target, "devices.reconcile");
    logging::info(target, "inside");
  }
  const auto records = sink.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, "inside");
  EXPECT_TRUE(records[0].spans.empty());
}

TEST(LoggingSpan, FormattedLineShowsTheInnermostSpanAndTheList) {
  const SpanData scan{"devices.scan", {{"trigger", std::string("hotplug")}}};
  const SpanData inventory{"devices.inventory_scan", {}};
  // Record.spans holds pointers, so scan and inventory must outlive record and the formatted line.
  const std::vector<const SpanData*> entered{&scan, &inventory};
  auto record = logging::test::make_record(Level::Debug, target, "native inventory probe finished");
  record.spans = entered;

  const std::string line = logging::detail::format_line(record);
  const auto json = nlohmann::json::parse(line);
  // The single span member shows only the innermost span, and a span without fields is written as
  // just its name.
  EXPECT_EQ(json["span"], (nlohmann::json{{"name", "devices.inventory_scan"}}));
  EXPECT_EQ(json["spans"], (nlohmann::json::array({{{"name", "devices.scan"}, {"trigger", "hotplug"}},
                                                   {{"name", "devices.inventory_scan"}}})));
  // keys_in_text_order keeps the order of the text, which pins span and spans as the last members
  // before threadName.
  const auto keys = logging::test::keys_in_text_order(line);
  EXPECT_EQ(std::vector<std::string>(keys.end() - 3, keys.end()),
            (std::vector<std::string>{"span", "spans", "threadName"}));

  // Outside any span neither member is written.
  const auto plain = nlohmann::json::parse(logging::detail::format_line(logging::test::make_record(Level::Info, target, "x")));
  EXPECT_FALSE(plain.contains("span"));
  EXPECT_FALSE(plain.contains("spans"));
}

TEST(LoggingSpan, CloseTimesAreANumberWithAUnit) {
  using namespace std::chrono;
  const struct {
    nanoseconds duration;
    std::string text;
  } cases[] = {
      {nanoseconds{0}, "0ns"},          {nanoseconds{850}, "850ns"},
      {nanoseconds{12'500}, "12.5µs"},  {nanoseconds{3'250'000}, "3.25ms"},
      {nanoseconds{1'500'000'000}, "1.5s"},
  };
  // The unit steps from ns to µs, ms and s, with only the fraction digits needed: 12'500 ns gives
  // 12.5µs and 3'250'000 ns gives 3.25ms.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(logging::detail::format_span_time(c.duration), c.text);
  }
}

}  // namespace
