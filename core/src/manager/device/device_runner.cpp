/*
 * Owns render threads and the ways to stop them. A DeviceRunner clears the shared running flag,
 * then either joins its thread or hands it to one process-wide Reaper, whose worker joins
 * handed-over threads one at a time in the order they arrive. The frame-rate slot is zeroed after
 * the flag is cleared, so store_frame_rate_while_running cannot write a rate back.
 * wait_for_released_runners blocks until the reaper's count of unjoined threads is zero.
 */
#include "manager/device/device_runner.h"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <system_error>
#include <utility>

#include "logging/logging.h"

namespace manager {

namespace {

constexpr std::string_view LOG_TARGET = "corvane::manager::runner";

// Joins render threads that were stopped where nobody could wait for them. One worker, started on
// first use; at process exit it joins whatever is still pending.
class Reaper {
 public:
  // Setting stopping_ and taking the worker under the lock means a later hand_over finds no
  // joinable worker and detaches its thread; the worker still joins everything already queued.
  ~Reaper() {
    std::thread worker;
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      worker = std::move(worker_);
    }
    changed_.notify_all();
    if (worker.joinable()) worker.join();
  }

  void hand_over(std::thread thread) {
    std::unique_lock lock(mutex_);
    // The worker starts on the first hand-over and is never restarted after shutdown.
    if (!worker_.joinable() && !stopping_) {
      try {
        worker_ = std::thread([this] {
          logging::set_thread_name("render-reaper");
          run();
        });
      } catch (const std::system_error& e) {
        logging::error(LOG_TARGET, "failed to spawn thread", {{"err", e.what()}});
      }
    }
    if (!worker_.joinable()) {
      // Without a worker the thread can only be left to end by itself.
      lock.unlock();
      thread.detach();
      return;
    }
    pending_.push_back(std::move(thread));
    ++outstanding_;
    lock.unlock();
    changed_.notify_all();
  }

  void wait_idle() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [&] { return outstanding_ == 0; });
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return stopping_ || !pending_.empty(); });
      // Returns only once the queue is empty, so a stop request still drains the threads queued
      // before it.
      if (pending_.empty()) return;
      std::thread next = std::move(pending_.front());
      pending_.pop_front();
      lock.unlock();
      next.join();
      lock.lock();
      --outstanding_;
      if (outstanding_ == 0) idle_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::condition_variable idle_;
  std::deque<std::thread> pending_;
  std::size_t outstanding_ = 0;  // handed over and not yet joined
  bool stopping_ = false;
  std::thread worker_;
};

Reaper& reaper() {
  static Reaper instance;
  return instance;
}

void reset_frame_rate(const SharedFrameRate& slot) {
  if (slot) (void)slot->with_lock([](double& rate) { rate = 0.0; });
}

}  // namespace

void store_frame_rate_while_running(const RunnerControl& control, util::Synchronized<double>& slot, double rate) {
  (void)slot.with_lock([&](double& stored) {
    // The check runs under the slot's lock. A stop clears the flag before it takes this lock to
    // reset the rate, so a store that gets the lock after the reset sees false and leaves 0.0.
    if (control.running.load()) stored = rate;
  });
}

DeviceRunner::DeviceRunner(std::shared_ptr<RunnerControl> control, std::thread thread, SharedFrameRate frame_rate)
    : control_(std::move(control)), thread_(std::move(thread)), frame_rate_(std::move(frame_rate)) {}

DeviceRunner& DeviceRunner::operator=(DeviceRunner&& other) noexcept {
  if (this != &other) {
    // The runner's own thread is handed to the reaper, not joined, before the other runner's state
    // is taken over.
    release();
    control_ = std::move(other.control_);
    thread_ = std::move(other.thread_);
    frame_rate_ = std::move(other.frame_rate_);
  }
  return *this;
}

DeviceRunner::~DeviceRunner() { release(); }

bool DeviceRunner::is_running() const {
  return control_ && control_->running.load() && !control_->finished.load();
}

void DeviceRunner::release() {
  if (control_) control_->running.store(false);
  if (thread_.joinable()) reaper().hand_over(std::move(thread_));
  reset_frame_rate(frame_rate_);
  control_.reset();
  frame_rate_.reset();
}

void DeviceRunner::request_stop() {
  if (control_) control_->running.store(false);
}

void DeviceRunner::stop_inner() {
  if (control_) control_->running.store(false);
  if (thread_.joinable()) {
    // Joining the calling thread would throw std::system_error, so the render thread hands itself
    // to the reaper instead.
    if (thread_.get_id() == std::this_thread::get_id()) {
      reaper().hand_over(std::move(thread_));
    } else {
      thread_.join();
    }
  }
  reset_frame_rate(frame_rate_);
  control_.reset();
  frame_rate_.reset();
}

void wait_for_released_runners() { reaper().wait_idle(); }

}  // namespace manager
