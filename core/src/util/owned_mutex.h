#pragma once

// A mutex that knows which thread holds it, so a thread that already holds it gets "busy" from
// try_lock instead of undefined behaviour. Code that may run while its own thread is inside any
// locked section (a failure hook reporting a broken invariant) only ever try-locks such mutexes.
// Usable as the Mutex of util::Synchronized.

#include <atomic>
#include <mutex>
#include <thread>

namespace util {

class OwnedMutex {
 public:
  void lock() {
    mutex_.lock();
    owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  }

  // False when another thread or this one holds the mutex.
  bool try_lock() {
    if (held_by_this_thread()) return false;
    if (!mutex_.try_lock()) return false;
    owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    return true;
  }

  void unlock() {
    owner_.store(std::thread::id(), std::memory_order_relaxed);
    mutex_.unlock();
  }

  bool held_by_this_thread() const {
    return owner_.load(std::memory_order_relaxed) == std::this_thread::get_id();
  }

 private:
  std::mutex mutex_;
  std::atomic<std::thread::id> owner_{};
};

}  // namespace util
