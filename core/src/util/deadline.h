#pragma once

// Deadlines made from callers' time-outs, on the steady clock.
//
//   const util::Deadline deadline = util::deadline_after(util::UnsignedMilliseconds(timeout_ms));
//   ::poll(&fd, 1, util::poll_timeout_ms(deadline));     // -1 when there is no deadline
//   util::wait_until(cv, lock, deadline, [&] { return ready; });
//
// A time-out so long that the clock cannot hold now + time-out has no deadline: the wait is
// without limit. Adding such a time-out to the clock's reading directly would wrap around into the
// past and turn "wait very long" into "do not wait"; every wait that turns a caller's duration
// into a point on the clock goes through `deadline_after` instead. Time-outs of 0 or less give a
// deadline of now.

#include <chrono>
#include <climits>
#include <concepts>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <ratio>
#include <utility>

namespace util {

using SteadyClock = std::chrono::steady_clock;

// A point on the steady clock; none: no deadline, the wait is without limit. A deadline is always
// below the clock's largest value.
using Deadline = std::optional<SteadyClock::time_point>;

// Milliseconds as extensions and plug-ins give them: unsigned 64-bit, so the whole range is kept
// (a signed count turns negative from 2^63 on).
using UnsignedMilliseconds = std::chrono::duration<std::uint64_t, std::milli>;

// The deadline `timeout` after `from`; none when it would lie at or beyond the end of the clock.
// Durations in whole multiples or whole fractions of the clock's tick (every standard one).
template <std::integral Rep, class Period>
Deadline deadline_after(std::chrono::duration<Rep, Period> timeout, SteadyClock::time_point from = SteadyClock::now()) {
  using Tick = SteadyClock::duration;
  using Ratio = std::ratio_divide<Period, Tick::period>;
  static_assert(Ratio::num == 1 || Ratio::den == 1, "a time-out in whole multiples or fractions of the clock's tick");
  const Rep count = timeout.count();
  if (count <= 0) return from;
  const Tick::rep room = (SteadyClock::time_point::max() - from).count();
  // The time-out is compared with the room left on the clock before anything is multiplied.
  if constexpr (Ratio::den == 1) {
    // Below the room divided by the tick factor, rounded up, the product stays below the room.
    if (std::cmp_greater_equal(count, room / Ratio::num + (room % Ratio::num != 0 ? 1 : 0))) return std::nullopt;
    return from + Tick(static_cast<Tick::rep>(count) * Ratio::num);
  } else {
    // Finer than a tick: whole ticks, rounded up.
    const auto ticks = count / Ratio::den + (count % Ratio::den != 0 ? 1 : 0);
    if (std::cmp_greater_equal(ticks, room)) return std::nullopt;
    return from + Tick(static_cast<Tick::rep>(ticks));
  }
}

// Whether the deadline has passed at `now`; never without one.
inline bool expired(const Deadline& deadline, SteadyClock::time_point now = SteadyClock::now()) {
  return deadline && now >= *deadline;
}

// The time-out for poll() and its kin: -1 without a deadline, 0 once it has passed, else the
// milliseconds left rounded up, at most INT_MAX; a caller whose poll ran out checks `expired` and
// polls again when the deadline is further off.
inline int poll_timeout_ms(const Deadline& deadline, SteadyClock::time_point now = SteadyClock::now()) {
  if (!deadline) return -1;
  if (now >= *deadline) return 0;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - now).count();
  return left >= INT_MAX ? INT_MAX : static_cast<int>(left);
}

// Waits on `cv` until `done` holds or the deadline passes; without a deadline it waits as long as
// it takes (a plain wait: no point at the end of the clock is handed to the library). Whether
// `done` held.
template <class Done>
bool wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, const Deadline& deadline, Done done) {
  if (!deadline) {
    cv.wait(lock, std::move(done));
    return true;
  }
  return cv.wait_until(lock, *deadline, std::move(done));
}

}  // namespace util
