/*
 * Tests Synchronized, which runs a section under its lock and returns the section's result as
 * std::expected with a text error. An exception escaping a section poisons the value: every later
 * section is refused with "<name> poisoned" and does not run, but the lock itself is released.
 * try_with_lock adds an outer optional that is empty while another thread holds the lock. With a
 * std::shared_mutex, with_shared_lock lets readers overlap.
 */
#include <gtest/gtest.h>

#include <future>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "util/synchronized.h"

namespace util {
namespace {

// The poison text is the lock's name followed by " poisoned", whatever that name is.
TEST(Synchronized, PoisonedTextsNameTheLock) {
  EXPECT_EQ(poisoned_error("Controller lock"), "Controller lock poisoned");
  EXPECT_EQ(poisoned_error("Device mutex"), "Device mutex poisoned");
  EXPECT_EQ(poisoned_error("effect host mutex"), "effect host mutex poisoned");
}

TEST(Synchronized, ResultsComeBackAsValues) {
  Synchronized<std::vector<int>> list{"List lock", std::vector<int>{1, 2}};

  // A section with no result gives std::expected<void, std::string>.
  const std::expected<void, std::string> pushed = list.with_lock([](std::vector<int>& v) { v.push_back(3); });
  EXPECT_TRUE(pushed.has_value());
  // EXPECT_EQ against a plain value holds only when the expected contains that value.
  EXPECT_EQ(list.with_lock([](const std::vector<int>& v) { return v.size(); }), 3u);

  // A section that already answers expected<U, std::string> is not wrapped a second time, and its
  // own error is not a lock failure.
  auto found = list.with_lock([](std::vector<int>& v) -> std::expected<int, std::string> {
    if (v.empty()) return std::unexpected(std::string("empty"));
    return v.back();
  });
  static_assert(std::is_same_v<decltype(found), std::expected<int, std::string>>);
  EXPECT_EQ(found, 3);
  auto refused = list.with_lock([](std::vector<int>&) -> std::expected<void, std::string> {
    return std::unexpected(std::string("Output 'x' not found"));
  });
  EXPECT_EQ(refused.error(), "Output 'x' not found");
  // A section returning its own unexpected value does not poison the lock.
  EXPECT_FALSE(list.is_poisoned());

  // Through a const reference, with_lock hands the section a const value.
  const auto& read_only = list;
  EXPECT_EQ(read_only.with_lock([](const std::vector<int>& v) { return v.front(); }), 1);
}

TEST(Synchronized, AnExceptionInsideTheSectionPoisonsTheValue) {
  Synchronized<int> value{"Device mutex", 0};

  auto failed = value.with_lock([](int& v) -> int {
    v = 1;  // half-changed when the exception leaves
    throw std::runtime_error("boom");
  });
  // Only the first failure carries the exception's what() after a colon; later refusals give the
  // name alone.
  EXPECT_EQ(failed.error(), "Device mutex poisoned: boom");
  EXPECT_TRUE(value.is_poisoned());

  // The lock itself was released: another thread gets an answer instead of waiting forever.
  bool ran = false;
  // Run on another thread: if the failed section had kept the lock, this would block and get()
  // would never return. ran stays false because a poisoned value runs no section.
  auto later = std::async(std::launch::async, [&] { return value.with_lock([&](int& v) { ran = true; return v; }); });
  EXPECT_EQ(later.get().error(), "Device mutex poisoned");
  EXPECT_FALSE(ran);

  // The lock is free, so the outer optional is present and holds the poison error.
  auto tried = value.try_with_lock([&](int&) { ran = true; });
  ASSERT_TRUE(tried.has_value());
  EXPECT_EQ(tried->error(), "Device mutex poisoned");
  EXPECT_FALSE(ran);
  EXPECT_TRUE(value.is_poisoned());
}

TEST(Synchronized, AnyThrownValuePoisons) {
  Synchronized<int> value{"state lock", 0};
  // A thrown value that is not a std::exception is reported as "unknown exception".
  auto failed = value.with_lock([](int&) { throw 42; });
  EXPECT_EQ(failed.error(), "state lock poisoned: unknown exception");
  EXPECT_EQ(value.with_lock([](int& v) { return v; }).error(), "state lock poisoned");
}

TEST(Synchronized, TryWithLockGivesNothingWhileAnotherThreadHoldsTheLock) {
  Synchronized<int> value{"steps lock", 7};
  std::promise<void> entered;
  std::promise<void> release;
  // The holder signals once it is inside its section, then stays there until release is set, so
  // the try below is sure to find the lock taken.
  std::thread holder([&] {
    auto held = value.with_lock([&](int&) {
      entered.set_value();
      release.get_future().wait();
    });
    EXPECT_TRUE(held.has_value());
  });
  entered.get_future().wait();
  EXPECT_FALSE(value.try_with_lock([](int& v) { return v; }).has_value());
  release.set_value();
  holder.join();

  auto free_now = value.try_with_lock([](int& v) { return v; });
  ASSERT_TRUE(free_now.has_value());
  // The two dereferences unwrap the outer optional and then the inner expected to reach the value
  // 7.
  EXPECT_EQ(**free_now, 7);
}

// 8 threads making 20000 increments each must add up to exactly 160000.
TEST(Synchronized, ConcurrentIncrementsAreNotLost) {
  Synchronized<long> counter{"counter lock", 0L};
  constexpr int threads = 8;
  constexpr int increments = 20000;
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      for (int i = 0; i < increments; ++i) ASSERT_TRUE(counter.with_lock([](long& c) { ++c; }).has_value());
    });
  }
  for (auto& worker : workers) worker.join();
  EXPECT_EQ(counter.with_lock([](long& c) { return c; }), long{threads} * increments);
}

TEST(Synchronized, SharedReadersRunTogetherAndAFailingReaderPoisons) {
  Synchronized<int, std::shared_mutex> value{"Table lock", 5};

  // Two readers inside their sections at once: the second would wait forever on an exclusive lock.
  std::promise<void> first_inside;
  std::promise<void> second_done;
  // The reader stays inside its shared section until the main thread's own shared section has
  // finished. An exclusive lock would deadlock here.
  std::thread reader([&] {
    auto seen = value.with_shared_lock([&](const int& v) {
      first_inside.set_value();
      second_done.get_future().wait();
      return v;
    });
    EXPECT_EQ(seen, 5);
  });
  first_inside.get_future().wait();
  EXPECT_EQ(value.with_shared_lock([](const int& v) { return v + 1; }), 6);
  second_done.set_value();
  reader.join();

  EXPECT_TRUE(value.with_lock([](int& v) { v = 9; }).has_value());
  // A failing shared reader poisons the value just as an exclusive section does. After that, both
  // exclusive and shared sections are refused.
  auto failed = value.with_shared_lock([](const int&) -> int { throw std::runtime_error("bad read"); });
  EXPECT_EQ(failed.error(), "Table lock poisoned: bad read");
  EXPECT_EQ(value.with_lock([](int& v) { return v; }).error(), "Table lock poisoned");
  EXPECT_EQ(value.with_shared_lock([](const int& v) { return v; }).error(), "Table lock poisoned");
}

}  // namespace
}  // namespace util
