#pragma once

// The process-wide telemetry state: the switches every telemetry path consults, the state of the
// run (`STATE`), and the lifecycle lock.
//
// Lock order: the lifecycle lock before the `STATE` lock. `STATE` is held only for short reads and
// writes of its fields, never while the analytics client, the spool, the step store or another
// lock is used. `STATE` knows its owner, so the failure hook (which may run on a thread holding
// it) only ever gets "busy" from it.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "profile/app_paths.h"
#include "util/owned_mutex.h"
#include "util/synchronized.h"

namespace telemetry {

// The handle of one background report task: aborting it keeps it from recording anything more.
class TaskHandle {
 public:
  TaskHandle() = default;
  TaskHandle(std::shared_ptr<std::atomic<bool>> aborted, std::function<void()> cancel)
      : aborted_(std::move(aborted)), cancel_(std::move(cancel)) {}

  void abort() const {
    if (aborted_) aborted_->store(true);
    if (cancel_) cancel_();
  }

 private:
  std::shared_ptr<std::atomic<bool>> aborted_;
  std::function<void()> cancel_;
};

struct TelemetryState {
  std::filesystem::path config_dir;
  std::string distinct_id;
  std::string config_dir_hash;
  std::string session_id;
  std::vector<TaskHandle> background_tasks;
  std::chrono::steady_clock::time_point started_at;
  profile::RuntimeProfile runtime_profile = profile::RuntimeProfile::Advanced;
  bool active = false;
};

using StateCell = util::Synchronized<std::optional<TelemetryState>, util::OwnedMutex>;

// `STATE`: no state until the start of telemetry has run.
StateCell& state();

// `EXCEPTION_CAPTURE_ALLOWED`: error reports may be written to the spool.
std::atomic<bool>& exception_capture_allowed();
// `SHUTTING_DOWN`: the shut-down has begun; consent changes are refused.
std::atomic<bool>& shutting_down();

// Sets `ENABLED` (the analytics client is running); `is_enabled` reads it.
void set_enabled_flag(bool enabled);

// Takes the lifecycle lock; held until the guard goes.
std::unique_lock<std::mutex> lock_lifecycle();


}  // namespace telemetry
