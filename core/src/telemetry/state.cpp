#include "telemetry/state.h"

#include "telemetry/telemetry.h"

namespace telemetry {

// Process-wide objects are created on first use and never destroyed: threads that outlive main
// (a detached worker, the failure hook during exit) may still reach them.

StateCell& state() {
  static auto* instance = new StateCell("telemetry state lock");
  return *instance;
}

std::atomic<bool>& exception_capture_allowed() {
  static auto* flag = new std::atomic<bool>(false);
  return *flag;
}

std::atomic<bool>& shutting_down() {
  static auto* flag = new std::atomic<bool>(false);
  return *flag;
}

std::unique_lock<std::mutex> lock_lifecycle() {
  static auto* mutex = new std::mutex;
  return std::unique_lock(*mutex);
}

}  // namespace telemetry
