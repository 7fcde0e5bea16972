#pragma once

// The handle of a device's render thread, kept in the device record while the thread runs. The
// thread body lives in the runner module; the record only owns the handle.
//
// Stopping never waits where a wait could hang: a handle dropped (or stopped) while a lock is held,
// or on the render thread itself, only clears the running flag and hands the thread to the
// process's reaper, which joins it once the current frame is over. Only stop_inner waits, and only
// when called from another thread; callers hold no device-table lock then.

#include <atomic>
#include <memory>
#include <thread>

#include "util/synchronized.h"

namespace manager {

// The device's last measured frame rate.
using SharedFrameRate = std::shared_ptr<util::Synchronized<double>>;

// What a render thread and its handle share.
struct RunnerControl {
  std::atomic<bool> running{true};   // cleared to stop the thread; the thread clears it when it ends
  std::atomic<bool> finished{false};  // set by the thread as the last thing it does
};

// Stores a measured rate, unless the runner has been stopped: the store and the stop's reset to
// 0.0 are ordered by the slot's lock, so a stopped runner's slot stays at 0.0.
void store_frame_rate_while_running(const RunnerControl& control, util::Synchronized<double>& slot, double rate);

class DeviceRunner {
 public:
  DeviceRunner(std::shared_ptr<RunnerControl> control, std::thread thread, SharedFrameRate frame_rate);
  DeviceRunner(DeviceRunner&& other) noexcept = default;
  DeviceRunner& operator=(DeviceRunner&& other) noexcept;
  DeviceRunner(const DeviceRunner&) = delete;
  DeviceRunner& operator=(const DeviceRunner&) = delete;
  // Stops without waiting: the flag is cleared, the slot reset and the thread handed to the reaper.
  ~DeviceRunner();

  // The flag is still set and the thread has not ended.
  bool is_running() const;

  // Clears the flag without waiting: the thread ends after its current frame.
  void request_stop();

  // Clears the flag, waits for the thread and resets the frame-rate slot to 0.0. On the render
  // thread itself it cannot wait: the thread ends after its current frame and the reaper joins it.
  void stop_inner();

 private:
  void release();

  std::shared_ptr<RunnerControl> control_;
  std::thread thread_;
  SharedFrameRate frame_rate_;
};

// Waits until every render thread handed to the reaper so far has been joined.
void wait_for_released_runners();

}  // namespace manager
