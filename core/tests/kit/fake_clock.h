#pragma once

#include <chrono>
#include <mutex>

namespace kit {

// A steady clock that moves only when told.
class FakeClock {
 public:
  std::chrono::steady_clock::time_point now() const {
    std::lock_guard lock(mutex_);
    return now_;
  }
  void advance(std::chrono::steady_clock::duration step) {
    std::lock_guard lock(mutex_);
    now_ += step;
  }
  // A function reading this clock; the clock must outlive it.
  auto function() const {
    return [this] { return now(); };
  }

 private:
  mutable std::mutex mutex_;
  std::chrono::steady_clock::time_point now_{std::chrono::hours(1000)};
};

}  // namespace kit
