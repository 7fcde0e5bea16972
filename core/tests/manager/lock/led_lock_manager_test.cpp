/*
 * Tests LedLockManager, which holds LED locks keyed by port and output with a named owner per LED.
 * It paints locked colours over rendered frames, answers snapshots and announces changed ports
 * through a single change callback. The fixture's callback logs the ports and takes a snapshot
 * inside itself, which only returns because the callback runs after the write side is released.
 * The tests cover ownership rules for locking, recolouring and release, empty requests, indices
 * past the frame, owner-wide release order, snapshot filtering and sorting, callback replacement,
 * the runner demand, and a threaded stress run.
 */
#include "manager/lock/led_lock_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kit/fake_effect_catalog.h"
#include "manager/config_support.h"

namespace {

using interface::Color;
using manager::LedLockManager;
using manager::LockResult;

// Colours used across the tests; black is the default colour for lock().
constexpr Color black{0, 0, 0};
constexpr Color red{255, 0, 0};
constexpr Color blue{0, 0, 255};

// Records every callback with the ports it got, and whether it could read a snapshot meanwhile
// (it runs after the write side is released).
struct CallbackLog {
  // One inner vector per callback call, kept in call order.
  std::vector<std::vector<std::string>> calls;
};

class LedLocks : public ::testing::Test {
 protected:
  LedLocks() {
    locks.set_on_change([this](const std::vector<std::string>& ports) {
      log.calls.push_back(ports);
      (void)locks.snapshot(std::nullopt, std::nullopt);  // would deadlock under the write side
    });
  }

  LockResult lock(std::string owner, std::string port, std::string output, std::vector<std::size_t> indices,
                  Color color = black) {
    return locks.lock_leds(owner, port, output, indices, color);
  }
  // Fills every LED with {1,1,1} first, so LEDs the locks leave alone stay distinguishable from
  // every lock colour.
  std::vector<Color> frame_of(std::string port, std::string output, std::size_t size) {
    std::vector<Color> frame(size, Color{1, 1, 1});
    locks.apply_locks(port, output, frame);
    return frame;
  }

  LedLockManager locks;
  CallbackLog log;
};

TEST_F(LedLocks, OwnershipDecidesWhoLocksRecoloursAndReleases) {
  // A fresh claim locks all three. B then gets only 6, with 4 and 5 reported in the second list
  // because A holds them.
  EXPECT_EQ(lock("A", "p", "o", {3, 4, 5}, red), (LockResult{{3, 4, 5}, {}}));
  EXPECT_EQ(lock("B", "p", "o", {4, 5, 6}, blue), (LockResult{{6}, {4, 5}}));
  // Relocking one's own LED reports it locked, keeps its colour and still announces.
  EXPECT_EQ(lock("A", "p", "o", {3}, blue), (LockResult{{3}, {}}));
  EXPECT_EQ(log.calls, (std::vector<std::vector<std::string>>{{"p"}, {"p"}, {"p"}}));

  // A recolours 4 to blue; entries for LEDs that A does not hold are skipped without an error.
  const std::vector<manager::LockedColor> recolour{{4, blue}, {6, red}, {99, red}};
  locks.set_locked_colors("A", "p", "o", recolour);  // 6 is B's, 99 nobody's
  locks.unlock_leds("B", "p", "o", std::vector<std::size_t>{3, 4});  // not B's
  EXPECT_EQ(log.calls.size(), 3u) << "recolouring and foreign releases announce nothing";

  // LED 3 stays red because relocking kept its colour, 5 keeps A's red, 6 keeps B's blue, and the
  // unlocked LED 2 keeps the filler.
  const auto frame = frame_of("p", "o", 8);
  EXPECT_EQ(frame[3], red);
  EXPECT_EQ(frame[4], blue);
  EXPECT_EQ(frame[5], red);
  EXPECT_EQ(frame[6], blue);
  EXPECT_EQ(frame[2], (Color{1, 1, 1}));

  locks.unlock_leds("A", "p", "o", std::vector<std::size_t>{3, 4, 5});
  EXPECT_EQ(log.calls.size(), 4u);
  // After A releases its three LEDs, only B's LED 6 remains.
  const auto snapshot = locks.snapshot("p", "o");
  ASSERT_EQ(snapshot.size(), 1u);
  EXPECT_EQ(snapshot[0].locked_led_count, 1u);
  EXPECT_EQ(snapshot[0].locked_leds[0].owner, "B");
}

TEST_F(LedLocks, TheColourSequenceSetterMatchesTheListSetter) {
  lock("A", "p", "o", {0, 1});
  struct Raw {
    std::size_t index;
    std::uint8_t r, g, b;
  };
  const std::vector<Raw> raw{{1, 9, 8, 7}, {0, 1, 2, 3}};
  // Builds each entry from raw[i]; the entries name LED 1 and then LED 0, and each lands by its
  // own LED index, not by position.
  locks.set_locked_colors_iter("A", "p", "o", raw.size(), [&](std::size_t i) {
    return manager::LockedColor{raw[i].index, Color{raw[i].r, raw[i].g, raw[i].b}};
  });
  const auto frame = frame_of("p", "o", 2);
  EXPECT_EQ(frame[0], (Color{1, 2, 3}));
  EXPECT_EQ(frame[1], (Color{9, 8, 7}));
}

TEST_F(LedLocks, AnEmptyRequestLeavesAnEmptyEntryUntilAReleaseSweepsIt) {
  // An empty index list locks and announces nothing, yet leaves an entry with zero LEDs in
  // snapshots while has_locks reports false.
  EXPECT_EQ(lock("A", "p", "o", {}), LockResult{});
  EXPECT_TRUE(log.calls.empty());
  EXPECT_FALSE(locks.has_locks("p", "o"));
  auto snapshot = locks.snapshot(std::nullopt, std::nullopt);
  ASSERT_EQ(snapshot.size(), 1u);
  EXPECT_EQ(snapshot[0].locked_led_count, 0u);
  EXPECT_TRUE(snapshot[0].locked_leds.empty());

  // Any owner-wide release sweeps empty entries, even one for an owner holding nothing.
  locks.unlock_all_by_owner("nobody");
  EXPECT_TRUE(locks.snapshot(std::nullopt, std::nullopt).empty());
  EXPECT_TRUE(log.calls.empty()) << "no port lost a lock";
}

TEST_F(LedLocks, ReleasingTheLastLedDropsTheOutputFromSnapshots) {
  lock("A", "p", "o", {1});
  lock("A", "p", "other", {1});
  locks.unlock_leds("A", "p", "o", std::vector<std::size_t>{1});
  // Releasing o's only LED removes o from the port, leaving just "other".
  const auto snapshot = locks.snapshot_for_ports(std::vector<std::string>{"p"});
  ASSERT_EQ(snapshot.size(), 1u);
  EXPECT_EQ(snapshot[0].output_id, "other");
}

TEST_F(LedLocks, ApplySkipsLocksBeyondTheFrame) {
  // Index 10 lies past an 8-LED frame, so painting skips it while the lock still counts for
  // has_locks.
  lock("A", "p", "o", {10}, red);
  EXPECT_EQ(frame_of("p", "o", 8), std::vector<Color>(8, Color{1, 1, 1}));
  EXPECT_TRUE(locks.has_locks("p", "o"));
  EXPECT_FALSE(locks.has_locks("p", "x"));
}

TEST_F(LedLocks, OwnerWideReleaseAnnouncesEveryAffectedPortOnceInByteOrder) {
  lock("A", "b", "o", {1});
  lock("A", "a", "o", {1});
  lock("A", "a", "o2", {2});
  lock("B", "c", "o", {1});
  // Drops the announcements from setup so that only the release is checked.
  log.calls.clear();
  // A single callback lists a and b once each in byte order, even though a had two outputs and b
  // was locked first; c belongs to B and stays.
  locks.unlock_all_by_owner("A");
  EXPECT_EQ(log.calls, (std::vector<std::vector<std::string>>{{"a", "b"}}));
  // A second release finds nothing of A's left and announces nothing.
  locks.unlock_all_by_owner("A");
  EXPECT_EQ(log.calls.size(), 1u);
  const auto left = locks.snapshot(std::nullopt, std::nullopt);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].port, "c");
}

TEST_F(LedLocks, SnapshotsFilterAndSortByPortThenOutputWithLedsAscending) {
  lock("A", "p2", "o", {7, 2, 5});
  lock("A", "p1", "o", {1});
  lock("A", "p", "o", {1});
  lock("A", "p1", "a", {1});
  lock("A", "p1", "z", {1});

  struct Case {
    std::optional<std::string_view> port;
    std::optional<std::string_view> output;
    std::vector<std::pair<std::string, std::string>> expected;
  };
  // Filters by port, output, both or neither; results sort by port and then output, so "p" comes
  // before "p1" as its prefix.
  const std::vector<Case> cases{
      {std::nullopt, std::nullopt, {{"p", "o"}, {"p1", "a"}, {"p1", "o"}, {"p1", "z"}, {"p2", "o"}}},
      {"p1", std::nullopt, {{"p1", "a"}, {"p1", "o"}, {"p1", "z"}}},
      {"p1", "z", {{"p1", "z"}}},
      {std::nullopt, "o", {{"p", "o"}, {"p1", "o"}, {"p2", "o"}}},
      {"nope", std::nullopt, {}},
  };
  for (const auto& c : cases) {
    // "*" marks an absent filter in the trace label.
    SCOPED_TRACE(std::string(c.port.value_or("*")) + "/" + std::string(c.output.value_or("*")));
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& entry : locks.snapshot(c.port, c.output)) got.emplace_back(entry.port, entry.output_id);
    EXPECT_EQ(got, c.expected);
  }

  const auto p2 = locks.snapshot("p2", std::nullopt);
  ASSERT_EQ(p2.size(), 1u);
  EXPECT_EQ(p2[0].locked_led_count, 3u);
  std::vector<std::uint64_t> indices;
  for (const auto& info : p2[0].locked_leds) indices.push_back(info.led_index);
  // LEDs locked as 7, 2, 5 come back in ascending order.
  EXPECT_EQ(indices, (std::vector<std::uint64_t>{2, 5, 7}));

  // An empty port list yields nothing, and a list naming p2 then p yields one entry for each
  // port's single output.
  EXPECT_TRUE(locks.snapshot_for_ports({}).empty());
  EXPECT_EQ(locks.snapshot_for_ports(std::vector<std::string>{"p2", "p"}).size(), 2u);
}

TEST_F(LedLocks, ANewCallbackReplacesTheOldOne) {
  int second = 0;
  // Replaces the logging callback, so the log stays empty from here on.
  locks.set_on_change([&](const std::vector<std::string>&) { ++second; });
  lock("A", "p", "o", {1});
  EXPECT_TRUE(log.calls.empty());
  EXPECT_EQ(second, 1);
  // Notifying an empty port list does not call the callback.
  locks.notify_change({});
  EXPECT_EQ(second, 1);
}

TEST(LedLockDemand, CountsOnlyOutputsTheConfigurationHas) {
  auto catalog = std::make_shared<test_support::FakeEffectCatalog>();
  auto config = config::DeviceConfig::from_output_defs(
      *catalog, {test_support::output_def("a", 4), test_support::output_def("b", 4)});
  LedLockManager locks;
  // Only a lock on this port whose output exists in the config counts; the "ghost" output and the
  // other port do not.
  EXPECT_FALSE(locks.needs_runner("p", config));
  locks.lock_leds("A", "p", "ghost", std::vector<std::size_t>{0}, black);
  locks.lock_leds("A", "other", "b", std::vector<std::size_t>{0}, black);
  EXPECT_FALSE(locks.needs_runner("p", config));
  locks.lock_leds("A", "p", "b", std::vector<std::size_t>{0}, black);
  EXPECT_TRUE(locks.needs_runner("p", config));
}

// Render threads apply locks at frame rate while an extension locks, recolours and releases; every
// applied frame must show either the old or the new colour of a whole recolouring, never a torn
// entry, and nothing may race (this suite also runs under ThreadSanitizer).
TEST(LedLockStress, ReadersAgainstWriters) {
  LedLockManager locks;
  std::atomic<int> announced{0};
  // Takes a snapshot inside the callback while readers and writers run, so re-entry is exercised
  // under concurrency.
  locks.set_on_change([&](const std::vector<std::string>& ports) {
    announced += static_cast<int>(ports.size());
    (void)locks.snapshot_for_ports(ports);
  });
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  std::atomic<long> frames{0};
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&, r] {
      std::vector<Color> frame(64);
      while (!stop.load()) {
        locks.apply_locks("p", "o", frame);
        (void)locks.has_locks("p", "o");
        if (r == 0) (void)locks.snapshot(std::nullopt, "o");
        // Every colour written has equal channels (black or a grey shade), so an unequal channel
        // means a torn entry.
        for (const Color& c : frame) ASSERT_TRUE(c.r == c.g && c.g == c.b);
        ++frames;
      }
    });
  }
  std::vector<std::thread> writers;
  for (int w = 0; w < 2; ++w) {
    writers.emplace_back([&, w] {
      const std::string owner = "ext" + std::to_string(w);
      std::vector<std::size_t> mine;
      // Writer 0 takes the even indices and writer 1 the odd ones, so the two owners never contend
      // for an LED.
      for (std::size_t i = static_cast<std::size_t>(w); i < 64; i += 2) mine.push_back(i);
      for (int round = 0; round < 100; ++round) {
        locks.lock_leds(owner, "p", "o", mine, black);
        // round runs from 0 to 99, so it fits in a byte as a grey shade.
        const auto shade = static_cast<std::uint8_t>(round);
        std::vector<manager::LockedColor> colours;
        for (std::size_t i : mine) colours.push_back({i, Color{shade, shade, shade}});
        locks.set_locked_colors(owner, "p", "o", colours);
        // Every third round releases this owner's LEDs and every tenth drops all of them, so
        // readers see locks come and go.
        if (round % 3 == 0) locks.unlock_leds(owner, "p", "o", mine);
        if (round % 10 == 0) locks.unlock_all_by_owner(owner);
      }
    });
  }
  for (auto& writer : writers) writer.join();
  // Readers stop only after every writer has joined, so they overlap the whole write run.
  stop = true;
  for (auto& reader : readers) reader.join();
  EXPECT_GT(frames.load(), 0);
  EXPECT_GT(announced.load(), 0);
}

}  // namespace
