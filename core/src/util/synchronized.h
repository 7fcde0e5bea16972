#pragma once

// The lock owns the data: a value that several threads share lives inside a Synchronized, which
// holds the mutex and the value together, so the value is only reachable with the lock held:
//
//   util::Synchronized<DeviceShared> shared{"Device mutex"};
//   auto count = shared.with_lock([&](DeviceShared& s) { return s.outputs.size(); });
//   // count: std::expected<std::size_t, std::string>
//
// Poisoning. A C++ exception thrown inside the locked section (plug-in code and library calls can
// throw) may leave the value half-changed. The lock is released by RAII, the object is marked
// poisoned for good and the exception is turned into an error value; nothing propagates. Every
// later call refuses at once with poisoned_error(what), e.g. "Device mutex poisoned", without
// touching the value. The call whose section threw returns the same text followed by ": " and the
// exception's message, so that the cause reaches the log.
//
// Results. `fn` gets the value by reference and its result comes back as
// std::expected<R, std::string>; a void `fn` gives std::expected<void, std::string>, and an `fn`
// that already returns std::expected<U, std::string> gives that type (its own error passes
// through, so lock failures and the section's failures read alike). `fn` returns values, never
// references into the data: nothing may escape the lock.
//
// Reader-writer form: Synchronized<T, std::shared_mutex> also offers with_shared_lock, which runs
// fn on the value as const under a shared lock, so readers run side by side; an exception there
// poisons the value just the same.
//
// Do not call with_lock on the same object from inside its own section (the mutex is not
// recursive), and do not call out (plug-ins, callbacks, file saves) while holding a lock that the
// call does not need.

#include <atomic>
#include <cxxabi.h>
#include <exception>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>

namespace util {

// "<what> poisoned": the error of a lock whose holder failed, with `what` naming the lock as the
// caller's messages do ("Controller lock", "Device mutex", "effect host mutex").
inline std::string poisoned_error(std::string_view what) {
  std::string text(what);
  text += " poisoned";
  return text;
}

namespace detail {

template <class R>
struct LockedResult {
  using type = std::expected<R, std::string>;
};
template <class U>
struct LockedResult<std::expected<U, std::string>> {
  using type = std::expected<U, std::string>;
};

}  // namespace detail

template <class T, class Mutex = std::mutex>
class Synchronized {
 public:
  template <class F, class V>
  using Result = typename detail::LockedResult<std::invoke_result_t<F, V&>>::type;

  // `what` names the lock in its error texts; the value is built from `args`.
  template <class... Args>
  explicit Synchronized(std::string what, Args&&... args)
      : what_(std::move(what)), value_(std::forward<Args>(args)...) {}

  Synchronized(const Synchronized&) = delete;
  Synchronized& operator=(const Synchronized&) = delete;

  // Waits for the lock and runs fn(value).
  template <class F>
  Result<F, T> with_lock(F&& fn) {
    return locked(std::unique_lock(mutex_, std::defer_lock), std::forward<F>(fn), value_);
  }
  template <class F>
  Result<F, const T> with_lock(F&& fn) const {
    return locked(std::unique_lock(mutex_, std::defer_lock), std::forward<F>(fn), value_);
  }

  // Waits for a shared lock and runs fn on the value as const; only for the reader-writer form.
  template <class F>
  Result<F, const T> with_shared_lock(F&& fn) const
    requires std::is_same_v<Mutex, std::shared_mutex>
  {
    return locked(std::shared_lock(mutex_, std::defer_lock), std::forward<F>(fn), value_);
  }

  // Runs fn(value) only when the lock is free right now; nothing when another thread holds it.
  template <class F>
  std::optional<Result<F, T>> try_with_lock(F&& fn) {
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return std::nullopt;
    return locked(std::move(lock), std::forward<F>(fn), value_);
  }

  // Whether a section has failed; it never becomes false again.
  bool is_poisoned() const { return poisoned_.load(std::memory_order_acquire); }

  const std::string& what() const { return what_; }

 private:
  template <class Lock, class F, class V>
  Result<F, V> locked(Lock lock, F&& fn, V& value) const {
    using R = std::invoke_result_t<F, V&>;
    static_assert(!std::is_reference_v<R>, "return a value: references must not escape the lock");
    if (!lock.owns_lock()) {
      try {
        lock.lock();
      } catch (const std::system_error& e) {
        return std::unexpected(what_ + " could not be taken: " + e.what());
      }
    }
    if (is_poisoned()) return std::unexpected(poisoned_error(what_));
    try {
      if constexpr (std::is_void_v<R>) {
        std::invoke(std::forward<F>(fn), value);
        return {};
      } else if constexpr (std::is_same_v<R, Result<F, V>>) {
        return std::invoke(std::forward<F>(fn), value);
      } else {
        return Result<F, V>(std::in_place, std::invoke(std::forward<F>(fn), value));
      }
    } catch (abi::__forced_unwind&) {
      // Thread cancellation must keep unwinding; the value is still left unvouched for.
      poison();
      throw;
    } catch (const std::exception& e) {
      poison();
      return std::unexpected(poisoned_error(what_) + ": " + e.what());
    } catch (...) {
      poison();
      return std::unexpected(poisoned_error(what_) + ": unknown exception");
    }
  }

  void poison() const { poisoned_.store(true, std::memory_order_release); }

  std::string what_;
  mutable Mutex mutex_;
  mutable std::atomic<bool> poisoned_ = false;
  T value_;
};

}  // namespace util
