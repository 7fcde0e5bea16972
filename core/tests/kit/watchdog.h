#pragma once

// A bound on a call that is meant to wait: `finishes_within` runs the call (one that returns a
// value) on a thread of its own and hands back its result. A call still running after the limit is a hang; since no test can go
// on past a thread that still uses its locals, the test binary stops there with a message naming
// the call (the test runner reports it as failed).
//
//   const auto event = kit::finishes_within(30s, "read_event without limit", [&] {
//     return handles.read_event(handle, UINT64_MAX);
//   });

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

namespace kit {

template <class Work>
std::invoke_result_t<Work&> finishes_within(std::chrono::seconds limit, const std::string& what, Work work) {
  std::mutex mutex;
  std::condition_variable finished;
  std::optional<std::invoke_result_t<Work&>> result;
  std::thread runner([&] {
    auto value = work();
    std::lock_guard lock(mutex);
    result.emplace(std::move(value));
    finished.notify_one();
  });
  {
    std::unique_lock lock(mutex);
    if (!finished.wait_for(lock, limit, [&] { return result.has_value(); })) {
      std::fprintf(stderr, "watchdog: '%s' still running after %lld s\n", what.c_str(),
                   static_cast<long long>(limit.count()));
      std::fflush(stderr);
      std::abort();
    }
  }
  runner.join();
  return std::move(*result);
}

}  // namespace kit
