/*
 * Tests the deadline helpers against fixed clock readings. deadline_after turns a duration and a
 * starting steady-clock reading into a Deadline, which is an optional time point that is empty
 * when the sum would reach or pass TimePoint::max(). poll_timeout_ms and expired then read a
 * Deadline against a given "now". wait_until uses it to bound a condition-variable wait. Every
 * table row is traced with SCOPED_TRACE, so a failure names the case that broke.
 */
#include "util/deadline.h"

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "kit/watchdog.h"

namespace {

using namespace std::chrono_literals;
using util::Deadline;
using util::SteadyClock;
using util::UnsignedMilliseconds;
using TimePoint = SteadyClock::time_point;

// The largest unsigned count; these tests expect it to mean "no deadline" rather than a deadline
// far in the future.
constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();

TEST(Deadline, UnsignedMillisecondsSaturateToNoDeadline) {
  struct Case {
    std::uint64_t ms;
    std::optional<std::chrono::milliseconds> after;  // none: no deadline
  };
  // Rows from 2^62 ms upward expect no deadline from any start. The 2^40 ms row expects one only
  // where the clock has room for it.
  const Case cases[] = {
      {0, 0ms},
      {1, 1ms},
      {std::uint64_t{1} << 40, std::chrono::milliseconds(std::int64_t{1} << 40)},  // about 35 years
      {std::uint64_t{1} << 62, std::nullopt},
      {std::uint64_t{1} << 63, std::nullopt},  // negative as a signed count
      {U64_MAX, std::nullopt},
  };
  // From the clock's start, from now, and from a reading whose room is shorter than 2^40 ms.
  const TimePoint starts[] = {TimePoint{}, SteadyClock::now(), TimePoint::max() - std::chrono::hours(24 * 365)};
  for (const auto& from : starts) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::to_string(c.ms) + " ms after " + std::to_string(from.time_since_epoch().count()) + " ns");
      const Deadline got = util::deadline_after(UnsignedMilliseconds(c.ms), from);
      // A deadline is expected only when the offset leaves at least one tick before
      // TimePoint::max(). The comparison is strict, so using up the room exactly also gives none.
      // From the last start the room is one year, about 3.2e10 ms, which is less than 2^40 ms
      // (about 1.1e12 ms), so that row must come back empty.
      const bool fits = c.after && *c.after < TimePoint::max() - from;
      if (fits) {
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(*got, from + *c.after);
      } else {
        EXPECT_EQ(got, std::nullopt);
      }
    }
  }
}

TEST(Deadline, SignedAndOtherUnitsAtTheEdgeOfTheClock) {
  const TimePoint from = TimePoint{} + 1h;
  // The rows below treat one nanosecond as one tick, so room - 1ns is the largest offset that
  // still fits.
  const auto room = TimePoint::max() - from;  // in ticks
  struct Case {
    const char* name;
    Deadline got;
    Deadline want;
  };
  // A negative duration clamps to the start itself, so the deadline is already due. Durations
  // coarser than a tick convert exactly, as 90s does. A finer duration rounds up, so one
  // picosecond becomes one tick after the start rather than the start.
  const Case cases[] = {
      {"negative", util::deadline_after(-5ms, from), from},
      {"signed 2^62 ms", util::deadline_after(std::chrono::milliseconds(std::int64_t{1} << 62), from), std::nullopt},
      {"milliseconds::max", util::deadline_after(std::chrono::milliseconds::max(), from), std::nullopt},
      {"hours::max", util::deadline_after(std::chrono::hours::max(), from), std::nullopt},
      {"nanoseconds::max", util::deadline_after(std::chrono::nanoseconds::max(), from), std::nullopt},
      {"one tick short of the end", util::deadline_after(room - 1ns, from), TimePoint::max() - 1ns},
      {"the end itself", util::deadline_after(room, from), std::nullopt},
      {"a picosecond rounds up to a tick",
       util::deadline_after(std::chrono::duration<std::int64_t, std::pico>(1), from), from + 1ns},
      {"seconds", util::deadline_after(90s, from), from + 90s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

// poll_timeout_ms gives -1 for no deadline and 0 once the deadline is at or before now. Otherwise
// it rounds the remaining time up to whole milliseconds: 1 ns gives 1 and 1.5 ms gives 2. A
// remainder too large for an int clamps to INT_MAX. expired is true exactly for the rows whose
// time-out is 0.
TEST(Deadline, PollTimeOutsAndExpiry) {
  const TimePoint now = TimePoint{} + 1h;
  struct Case {
    const char* name;
    Deadline deadline;
    int poll_ms;
    bool expired;
  };
  const Case cases[] = {
      {"no deadline", std::nullopt, -1, false},
      {"passed", now - 1ms, 0, true},
      {"now", now, 0, true},
      {"a tick away rounds up", now + 1ns, 1, false},
      {"1.5 ms", now + 1500us, 2, false},
      {"beyond one poll", util::deadline_after(UnsignedMilliseconds(std::uint64_t{1} << 40), now), INT_MAX, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(util::poll_timeout_ms(c.deadline, now), c.poll_ms);
    EXPECT_EQ(util::expired(c.deadline, now), c.expired);
  }
}

// The deadline made from U64_MAX milliseconds is empty, so the wait may end only through the
// predicate, which the setter makes true after about 50 ms. The 30 s bound from
// kit::finishes_within keeps a hang from blocking the run.
TEST(Deadline, ConditionWaitWithoutDeadlineWaitsForTheCondition) {
  std::mutex mutex;
  std::condition_variable changed;
  bool ready = false;
  std::thread setter([&] {
    std::this_thread::sleep_for(50ms);
    std::lock_guard lock(mutex);
    ready = true;
    changed.notify_all();
  });
  const bool got = kit::finishes_within(30s, "wait_until without a deadline", [&] {
    std::unique_lock lock(mutex);
    return util::wait_until(changed, lock, util::deadline_after(UnsignedMilliseconds(U64_MAX)), [&] { return ready; });
  });
  // Joined before any check, so the setter has finished with ready and the std::thread is not
  // destroyed while still joinable, which would call std::terminate.
  setter.join();
  EXPECT_TRUE(got);

  std::unique_lock lock(mutex);
  // With the lock held, ready goes back to false. A deadline one second in the past must then make
  // wait_until return false at once instead of blocking.
  ready = false;
  EXPECT_FALSE(util::wait_until(changed, lock, SteadyClock::now() - 1s, [&] { return ready; }));
}

}  // namespace
