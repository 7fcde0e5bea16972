#pragma once

// LED locks taken by extensions, shared by every extension binding: each call acts for the calling
// extension's id (the owner) on the shared lock manager. Taking and releasing locks is announced by
// the lock manager's change callback (the runners of the port are refreshed and
// "led-locks-changed" goes out); a recolouring is not announced and shows from the next frame.
// Ports, output ids and indices are not checked against the devices: a lock beyond an output's
// length stays, and is drawn only below the LED count.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "manager/dto/dto.h"
#include "manager/lock/led_lock_manager.h"

namespace plugin::extension::led_locks {

struct LockCounts {
  std::size_t locked = 0;    // now held by the caller, those it held before included
  std::size_t rejected = 0;  // held by another extension
  bool operator==(const LockCounts&) const = default;
};

// Locks the LEDs for `owner` in black; LEDs it already holds keep their colour.
LockCounts lock(manager::LedLockManager& locks, std::string_view owner, std::string_view port,
                std::string_view output_id, std::span<const std::size_t> indices);

// Releases those of the LEDs that `owner` holds.
void unlock(manager::LedLockManager& locks, std::string_view owner, std::string_view port, std::string_view output_id,
            std::span<const std::size_t> indices);

// Recolours those of the LEDs that `owner` holds; never takes a lock.
void set_colors(manager::LedLockManager& locks, std::string_view owner, std::string_view port,
                std::string_view output_id, std::span<const manager::LockedColor> entries);

// The locks of every extension, by port and output; an absent filter matches everything.
std::vector<manager::dto::OutputLedLocks> list(const manager::LedLockManager& locks,
                                               std::optional<std::string_view> port,
                                               std::optional<std::string_view> output_id);

// The statuses of the C callbacks, tested in this order; nothing changes on a negative one.
enum class CallbackStatus : std::int32_t {
  Ok = 0,
  NoContext = -1,    // no host context, or the extension is being cleaned up
  MissingArray = -2, // the array is null while the count is not 0
  MissingTarget = -3 // the port or the output id is empty
};

CallbackStatus check_callback(bool has_context, const void* array, std::size_t count, std::string_view port,
                              std::string_view output_id);

}  // namespace plugin::extension::led_locks
