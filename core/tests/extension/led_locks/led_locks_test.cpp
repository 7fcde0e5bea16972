/*
 * Checks the LED lock functions on a `manager::LedLockManager`. `lock` returns counts of LEDs
 * granted and refused. `set_colors` and `unlock` touch only the caller's own locks. `list` filters
 * by port and output. The change callback receives the ports a call touched. A separate table
 * steps `check_callback` through its argument checks to show which failure wins when several
 * apply.
 */
#include "extension/led_locks/led_locks.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace plugin::extension::led_locks {
namespace {

using Indices = std::vector<std::size_t>;

// Owner b takes LED 1 first, so owner a's later request for 0, 1 and 2 gets two LEDs and one
// refusal, giving {2, 1}.
TEST(ExtensionLedLocks, CountsRefusalsAndColoursBetweenOwners) {
  manager::LedLockManager locks;
  std::vector<std::vector<std::string>> announced;
  locks.set_on_change([&](const std::vector<std::string>& ports) { announced.push_back(ports); });

  EXPECT_EQ(lock(locks, "b", "p", "o", Indices{1}), (LockCounts{1, 0}));
  EXPECT_EQ(lock(locks, "a", "p", "o", Indices{0, 1, 2}), (LockCounts{2, 1}));
  // Only LED 0 is both a's and in the list. LED 1 belongs to b and is listed later with its black
  // colour. Index 7 is not locked by anyone.
  set_colors(locks, "a", "p", "o", std::vector<manager::LockedColor>{{0, {9, 9, 9}}, {1, {8, 8, 8}}, {7, {1, 1, 1}}});
  // Locking again counts and keeps the colour; nothing refused is announced alone.
  EXPECT_EQ(lock(locks, "a", "p", "o", Indices{0}), (LockCounts{1, 0}));
  EXPECT_EQ(lock(locks, "a", "p", "o", Indices{1}), (LockCounts{0, 1}));

  const auto listed = list(locks, std::nullopt, std::nullopt);
  ASSERT_EQ(listed.size(), 1u);
  // Three LEDs under one port/output entry: 0 and 2 held by a, 1 held by b.
  EXPECT_EQ(listed[0].locked_led_count, 3u);
  for (const auto& led : listed[0].locked_leds) {
    if (led.led_index == 0) {
      EXPECT_EQ(led.color, (interface::Color{9, 9, 9}));
    } else if (led.led_index == 1) {
      EXPECT_EQ(led.owner, "b");  // never recoloured by another owner
      EXPECT_EQ(led.color, (interface::Color{0, 0, 0}));
    }
  }

  // Of 1, 2 and 5 only LED 2 is freed, since 5 was never locked. That leaves LEDs 0 and 1, hence
  // the count of 2 below.
  unlock(locks, "a", "p", "o", Indices{1, 2, 5});  // LED 1 is b's: stays
  EXPECT_EQ(list(locks, std::string_view("p"), std::string_view("o"))[0].locked_led_count, 2u);
  // A port with no locks lists nothing rather than an empty entry.
  EXPECT_TRUE(list(locks, std::string_view("q"), std::nullopt).empty());
  // Six calls touched port p, but only four announcements are expected, each naming p once.
  EXPECT_EQ(announced, (std::vector<std::vector<std::string>>{{"p"}, {"p"}, {"p"}, {"p"}}));
}

// The lock is kept for a port no device has and an index far past any strip, so locking never
// checks against hardware.
TEST(ExtensionLedLocks, LocksBeyondAnyDeviceStay) {
  manager::LedLockManager locks;
  EXPECT_EQ(lock(locks, "a", "no-such-port", "o", Indices{100000}), (LockCounts{1, 0}));
  EXPECT_EQ(list(locks, std::nullopt, std::nullopt).size(), 1u);
}

// Each row satisfies one more check than the row before, so the result shows which check wins. A
// missing context beats a null array. A null array with a nonzero count beats empty targets. An
// empty port or output fails only after the array check passes. A null array is accepted when its
// count is zero.
TEST(ExtensionLedLocks, CallbackChecksInTheirOrder) {
  const int array = 0;
  struct Case {
    bool context;
    const void* array;
    std::size_t count;
    std::string_view port;
    std::string_view output;
    CallbackStatus status;
  };
  const std::vector<Case> cases = {
      {false, nullptr, 1, "", "", CallbackStatus::NoContext},
      {true, nullptr, 1, "", "", CallbackStatus::MissingArray},
      {true, nullptr, 0, "", "o", CallbackStatus::MissingTarget},
      {true, &array, 1, "p", "", CallbackStatus::MissingTarget},
      {true, nullptr, 0, "p", "o", CallbackStatus::Ok},
      {true, &array, 1, "p", "o", CallbackStatus::Ok},
  };
  for (const auto& c : cases) {
    // The streamed fields identify the failing row.
    EXPECT_EQ(check_callback(c.context, c.array, c.count, c.port, c.output), c.status)
        << c.context << " " << c.count << " '" << c.port << "' '" << c.output << "'";
  }
}

}  // namespace
}  // namespace plugin::extension::led_locks
