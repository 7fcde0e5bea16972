/*
 * Passes each LED-lock call for an extension straight to LedLockManager, with the owner, port,
 * output id and indices or colours unchanged. check_callback screens the arguments of a C
 * callback.
 */
#include "extension/led_locks/led_locks.h"

namespace plugin::extension::led_locks {

LockCounts lock(manager::LedLockManager& locks, std::string_view owner, std::string_view port,
                std::string_view output_id, std::span<const std::size_t> indices) {
  // New locks start black (0, 0, 0); the counts are just the sizes of the manager's locked and
  // rejected lists.
  const manager::LockResult result = locks.lock_leds(owner, port, output_id, indices, interface::Color{0, 0, 0});
  return LockCounts{result.locked.size(), result.rejected.size()};
}

void unlock(manager::LedLockManager& locks, std::string_view owner, std::string_view port, std::string_view output_id,
            std::span<const std::size_t> indices) {
  locks.unlock_leds(owner, port, output_id, indices);
}

void set_colors(manager::LedLockManager& locks, std::string_view owner, std::string_view port,
                std::string_view output_id, std::span<const manager::LockedColor> entries) {
  locks.set_locked_colors(owner, port, output_id, entries);
}

std::vector<manager::dto::OutputLedLocks> list(const manager::LedLockManager& locks,
                                               std::optional<std::string_view> port,
                                               std::optional<std::string_view> output_id) {
  return locks.snapshot(port, output_id);
}

CallbackStatus check_callback(bool has_context, const void* array, std::size_t count, std::string_view port,
                              std::string_view output_id) {
  // The order matters: a missing context is reported even when the array and target are bad as
  // well. A null array with a count of 0 passes, as an empty call.
  if (!has_context) return CallbackStatus::NoContext;
  if (array == nullptr && count > 0) return CallbackStatus::MissingArray;
  if (port.empty() || output_id.empty()) return CallbackStatus::MissingTarget;
  return CallbackStatus::Ok;
}

}  // namespace plugin::extension::led_locks
