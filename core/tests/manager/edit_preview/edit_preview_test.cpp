/*
 * Tests LedEditPreviewManager, which keeps edit-preview sessions keyed by port and output. Each
 * session is identified by a session id that every later keepalive, update or end call must
 * repeat. A session starts with begin_session, holding a count to restore and a preview count. It
 * receives colour windows that must fit inside the preview range, and leaves through end_session
 * or take_expired_sessions. The fixture injects a clock read from `now` and records every change
 * notification, so tests can move time and check which calls announce ports.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "manager/edit_preview/edit_preview.h"

namespace manager::edit_preview {
namespace {

using namespace std::chrono_literals;
using interface::Color;

class EditPreviewTest : public ::testing::Test {
 protected:
  // The clock returns the fixture's `now`, so a test advances time by adding to it. on_change
  // stores each announced port list in order.
  EditPreviewTest() {
    previews.set_clock([this] { return now; });
    previews.set_on_change([this](const std::vector<std::string>& ports) { notified.push_back(ports); });
  }

  Instant now = state::Clock::now();
  LedEditPreviewManager previews;
  std::vector<std::vector<std::string>> notified;
  // An empty configuration, passed to needs_runner where only the preview state matters.
  config::DeviceConfig config;
};

TEST_F(EditPreviewTest, EveryCallAfterBeginNeedsTheSameSessionOnTheSameOutput) {
  // A first begin returns nothing, since there is no earlier session to report.
  EXPECT_FALSE(previews.begin_session("p", "main", "s1", 30, 144));
  const auto session = previews.session("p", "main").value();
  EXPECT_EQ(session.restore_led_count, 30u);
  EXPECT_EQ(session.preview_led_count, 144u);
  EXPECT_FALSE(session.colors);

  struct Case {
    const char* port;
    const char* output;
    const char* session;
    std::string_view error;
  } cases[] = {
      {"p", "main", "other", SESSION_ID_MISMATCH},
      {"p", "aux", "s1", SESSION_NOT_FOUND},
      {"q", "main", "s1", SESSION_NOT_FOUND},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.port) + "/" + c.output + "/" + c.session);
    EXPECT_EQ(previews.keepalive_session(c.port, c.output, c.session).error(), c.error);
    EXPECT_EQ(previews.update_session(c.port, c.output, c.session, 0, {Color{1, 2, 3}}).error(), c.error);
    EXPECT_EQ(previews.end_session(c.port, c.output, c.session).error(), c.error);
  }
  EXPECT_EQ(previews.session("p", "main").value(), session) << "failed calls leave the session untouched";
  EXPECT_TRUE(notified.empty());
}

// The preview count is 10. An offset must be at most 10, and offset plus colours at most 10. So
// 10+0 and 8+2 pass, 11 fails on the offset, and 8+3 and 0+11 fail on the colours.
TEST_F(EditPreviewTest, UpdatesStayInsideThePreviewRange) {
  previews.begin_session("p", "main", "s", 30, 10);
  struct Case {
    std::uint64_t offset;
    std::size_t colors;
    std::optional<std::string_view> error;
  } cases[] = {
      {10, 0, std::nullopt},  // at the very end, nothing to show: allowed
      {11, 0, OFFSET_OUT_OF_RANGE},
      {8, 2, std::nullopt},
      {8, 3, COLORS_OUT_OF_RANGE},
      {0, 11, COLORS_OUT_OF_RANGE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.offset) + "+" + std::to_string(c.colors));
    const std::vector<Color> colors(c.colors, Color{9, 9, 9});
    auto result = previews.update_session("p", "main", "s", c.offset, colors);
    if (c.error) {
      EXPECT_EQ(result.error(), *c.error);
    } else {
      ASSERT_TRUE(result);
      EXPECT_EQ(result->colors, colors);
      EXPECT_EQ(result->preview_led_count, 10u);
      EXPECT_EQ(result->offset, c.offset);
      EXPECT_EQ(previews.session("p", "main")->colors_offset, c.offset);
    }
  }
  // A refused update keeps the colours of the last good one.
  EXPECT_EQ(previews.session("p", "main")->colors, std::vector<Color>(2, Color{9, 9, 9}));
  // Records the preview count in force when the last accepted colours arrived.
  EXPECT_EQ(previews.session("p", "main")->colors_led_count, 10u);
}

// Begin announces nothing. The first update, even with no colours, makes the port need a runner
// and announces it once. Later updates stay silent, and end announces again.
TEST_F(EditPreviewTest, OnlyTheFirstColoursAndTheEndAnnounceAndTheDemandFollowsTheColours) {
  previews.begin_session("p", "main", "s", 30, 60);
  EXPECT_TRUE(notified.empty());
  EXPECT_FALSE(previews.needs_runner("p", config)) << "a session without colours does not need rendering";

  ASSERT_TRUE(previews.update_session("p", "main", "s", 0, {}));
  EXPECT_TRUE(previews.needs_runner("p", config)) << "an empty colour list counts";
  EXPECT_FALSE(previews.needs_runner("q", config));
  ASSERT_TRUE(previews.update_session("p", "main", "s", 5, {Color{1, 1, 1}}));
  EXPECT_EQ(notified, (std::vector<std::vector<std::string>>{{"p"}}));

  const auto ended = previews.end_session("p", "main", "s").value();
  EXPECT_EQ(ended.colors, (std::vector<Color>{Color{1, 1, 1}}));
  EXPECT_EQ(notified, (std::vector<std::vector<std::string>>{{"p"}, {"p"}}));
  EXPECT_FALSE(previews.needs_runner("p", config));
}

// A begin with the same id only refreshes last_keepalive to `now` and ignores the new counts 99. A
// different id returns the displaced session and starts a fresh one without colours.
TEST_F(EditPreviewTest, BeginningAgainKeepsOrDisplacesTheSession) {
  previews.begin_session("p", "main", "s", 30, 60);
  ASSERT_TRUE(previews.update_session("p", "main", "s", 0, {Color{1, 2, 3}}));
  now += 3s;
  const auto same = previews.begin_session("p", "main", "s", 99, 99);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->last_keepalive, now);
  EXPECT_EQ(previews.session("p", "main")->restore_led_count, 30u) << "a repeated begin changes nothing else";
  EXPECT_TRUE(previews.session("p", "main")->colors);

  const auto displaced = previews.begin_session("p", "main", "t", 40, 80);
  ASSERT_TRUE(displaced);
  EXPECT_EQ(displaced->session_id, "s");
  EXPECT_EQ(displaced->restore_led_count, 30u);
  const auto fresh = previews.session("p", "main").value();
  EXPECT_EQ(fresh.session_id, "t");
  EXPECT_FALSE(fresh.colors);
  EXPECT_EQ(fresh.preview_led_count, 80u);
}

TEST_F(EditPreviewTest, AChangedLedCountDuringAPreviewIsWhatItsEndRestores) {
  // Changes the count that end restores, but only for a live session; it never creates one.
  previews.update_session_original("p", "main", 12);  // no session: nothing happens
  EXPECT_FALSE(previews.session("p", "main"));
  previews.begin_session("p", "main", "s", 30, 60);
  previews.update_session_original("p", "main", 45);
  EXPECT_EQ(previews.end_session("p", "main", "s")->restore_led_count, 45u);
}

// Silence expires a session once it reaches 5 whole seconds: 4999 ms does not, 5000 ms does, and
// negative silence never does.
TEST_F(EditPreviewTest, SessionsExpireAfterMoreThanFourWholeSecondsOfSilence) {
  struct Case {
    std::chrono::milliseconds silence;
    bool expired;
  } cases[] = {{0ms, false}, {4000ms, false}, {4900ms, false}, {4999ms, false}, {5000ms, true}, {60000ms, true},
               {-1000ms, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.silence.count());
    EXPECT_EQ(keepalive_expired(now, now + c.silence), c.expired);
  }

  previews.begin_session("p", "a", "s", 1, 2);
  previews.begin_session("p", "b", "s", 1, 2);
  previews.begin_session("q", "a", "s", 1, 2);
  // p/b is kept alive at +2 s. At +4.9 s nothing has 5 s of silence. At +5 s, p/a is 5 s silent
  // while p/b is only 3 s silent.
  now += 2s;
  ASSERT_TRUE(previews.keepalive_session("p", "b", "s"));
  const Instant later = now + 2900ms;  // 4.9 s after the first keepalives
  EXPECT_TRUE(previews.take_expired_sessions("p", later).empty());
  const auto expired = previews.take_expired_sessions("p", now + 3s);
  ASSERT_EQ(expired.size(), 1u);
  EXPECT_EQ(expired[0].output_id, "a");
  EXPECT_FALSE(previews.session("p", "a"));
  EXPECT_TRUE(previews.session("p", "b"));
  EXPECT_TRUE(previews.session("q", "a")) << "only the asking port's sessions are taken";
  EXPECT_TRUE(notified.empty()) << "the caller announces what it took";
}

}  // namespace
}  // namespace manager::edit_preview
