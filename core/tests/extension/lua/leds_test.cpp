/*
 * Drives `ext.lock_leds`, `ext.unlock_leds`, `ext.set_leds` and `ext.get_led_locks` against the
 * profile's LED lock manager. The tests check how many LEDs a call locks or is refused, which
 * index and colour values are taken or skipped, and how listings filter by port and output. The
 * fixture installs the extension with no extra permissions and reads back the manager's snapshot
 * of port "p", output "o", keeping only this extension's LEDs.
 */
#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "extension/led_locks/led_locks.h"
#include "extension/lua/ext_support.h"

namespace lua_extension::test {
namespace {

using Leds = std::vector<std::pair<std::size_t, std::array<std::uint8_t, 3>>>;

class ExtLeds : public ExtTest {
 protected:
  ExtLeds() { install_ok(); }
  // Releases the profile's devices before the fixture is torn down.
  ~ExtLeds() override { profile.release_devices(); }

  manager::LedLockManager& locks() { return *profile.manager()->led_locks; }

  // The caller's locks on port p, output o: index and colour, by index.
  Leds mine() {
    // Filters by owner so that LEDs locked by another extension never appear; the sort makes
    // comparisons independent of the snapshot's order.
    Leds out;
    for (const auto& output : locks().snapshot("p", "o")) {
      for (const auto& led : output.locked_leds) {
        if (led.owner == id) out.push_back({led.led_index, {led.color.r, led.color.g, led.color.b}});
      }
    }
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(ExtLeds, LockCountsRefusalsAndIndexReading) {
  const std::size_t other_led[] = {1};
  // Another extension holds LED 1, so any later attempt by this extension to lock it is refused.
  plugin::extension::led_locks::lock(locks(), "com.example.other", "p", "o", other_led);
  struct Case {
    const char* indices;
    const char* counts;
    std::vector<std::size_t> held;  // the caller's LEDs afterwards
  };
  // Counts read "locked,refused". {0, 1, 2} locks 0 and 2 and is refused 1, giving "2,1". LEDs
  // already held count again as locked. A string, a negative number and 2.5 are skipped without
  // being counted, so only 3 and 4 count. In {5, nil, 6} reading stops at the nil, so 6 is never
  // locked.
  const std::vector<Case> cases = {
      {"{0, 1, 2}", "2,1", {0, 2}},
      {"{0, 2}", "2,0", {0, 2}},  // held again: still counted
      {"{3, 'x', -3, 2.5, 4}", "2,0", {0, 2, 3, 4}},
      {"{5, nil, 6}", "1,0", {0, 2, 3, 4, 5}},
      {"{}", "0,0", {0, 2, 3, 4, 5}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(eval(std::string("(function() local a, b = ext.lock_leds('p', 'o', ") + c.indices +
                   ") return a .. ',' .. b end)()"),
              c.counts)
        << c.indices;
    std::vector<std::size_t> held;
    for (const auto& [led, colour] : mine()) held.push_back(led);
    EXPECT_EQ(held, c.held) << c.indices;
  }
  // Unlocking LED 1, which belongs to the other extension, does nothing; 0 and 5 are released.
  // LEDs that were never coloured read back as black.
  ASSERT_TRUE(run("ext.unlock_leds('p', 'o', {0, 1, 5})").has_value());
  EXPECT_EQ(mine(), (Leds{{2, {0, 0, 0}}, {3, {0, 0, 0}}, {4, {0, 0, 0}}}));
  // The count of 4 is this extension's 2, 3 and 4 plus the other extension's LED 1.
  EXPECT_EQ(locks().snapshot("p", "o").front().locked_led_count, 4u);  // the other extension's LED 1 stays
}

TEST_F(ExtLeds, ColourListsInBothFormsOnlyOnHeldLeds) {
  // Only LEDs 0, 1 and 5 are held, so only these can take colours.
  ASSERT_TRUE(run("ext.lock_leds('p', 'o', {0, 1, 5})").has_value());
  struct Case {
    const char* colors;
    Leds expected;
  };
  // In the flat form, values go three at a time to the held LEDs in index order. Here 10, 20, 30
  // colour LED 0, and 300, -4, 2.5 make LED 1 {255, 0, 0}. The lone 7 leaves LED 5 black. An entry
  // naming LED 8, which is not held, changes nothing.
  const std::vector<Case> cases = {
      {"{10, 20, 30, 300, -4, 2.5, 7}", {{0, {10, 20, 30}}, {1, {255, 0, 0}}, {5, {0, 0, 0}}}},
      {"{{5, 255, 0, 0}, {0, 0, 255, 0}, 'skip', {1, 1, 2, 3}, {-2, 9}}",
       {{0, {9, 0, 0}}, {1, {1, 2, 3}}, {5, {255, 0, 0}}}},
      {"{{8, 1, 1, 1}}", {{0, {9, 0, 0}}, {1, {1, 2, 3}}, {5, {255, 0, 0}}}},  // LED 8 is not held
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(run(std::string("ext.set_leds('p', 'o', ") + c.colors + ")").has_value()) << c.colors;
    EXPECT_EQ(mine(), c.expected) << c.colors;
  }
}

TEST_F(ExtLeds, ListingFiltersAndArgumentErrors) {
  const std::size_t led[] = {0};
  plugin::extension::led_locks::lock(locks(), "com.example.other", "q", "o", led);
  ASSERT_TRUE(run("ext.lock_leds('p', 'o', {2})").has_value());
  // With no filter the listing has one entry per locked output: p/o for this extension and q/o for
  // the other.
  EXPECT_EQ(eval("#ext.get_led_locks()"), "2");
  EXPECT_EQ(eval("#ext.get_led_locks('q')"), "1");
  EXPECT_EQ(eval("ext.get_led_locks('p', 'o')[1].locked_leds[1].led_index"), "2");
  EXPECT_EQ(eval("ext.get_led_locks('p', 'o')[1].locked_leds[1].owner"), id);
  EXPECT_EQ(eval("#ext.get_led_locks('p', 'x')"), "0");
  // A number is taken as its text.
  EXPECT_EQ(eval("(ext.lock_leds(7, 'o', {1}))"), "1");
  // A nil port, a table as the output, a non-table or missing index list, and a string as the
  // colour list each raise a Lua error.
  for (const char* call : {"ext.lock_leds(nil, 'o', {1})", "ext.lock_leds('p', {}, {1})", "ext.lock_leds('p', 'o', 1)",
                           "ext.unlock_leds('p', 'o')", "ext.set_leds('p', 'o', 'red')"}) {
    EXPECT_FALSE(run(call).has_value()) << call;
  }
}

}  // namespace
}  // namespace lua_extension::test
