#pragma once

// LED locks: an extension takes single LEDs of one output away from the running effect and paints
// them itself. The render threads lay the locks over every frame; extensions lock, recolour and
// release; every change of ownership is reported to one change callback (never a recolouring,
// which simply shows on the next frame).
//
// The lock map sits behind a read-write lock, so render threads and snapshot readers never wait
// for one another. The callback sits behind a read-write lock of its own and is called only after
// the write side of the map is released, so it may read snapshots; it must not install a callback.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "interface/geometry.h"
#include "manager/dto/dto.h"
#include "manager/lock/output_key.h"
#include "manager/lock/runner_demand.h"

namespace manager {

struct LockEntry {
  std::string owner;  // the extension that holds the LED
  interface::Color color;
  bool operator==(const LockEntry&) const = default;
};

// Indices in request order.
struct LockResult {
  std::vector<std::size_t> locked;
  std::vector<std::size_t> rejected;
  bool operator==(const LockResult&) const = default;
};

// LED index within the output's frame to its lock.
using LedLockMap = std::unordered_map<std::size_t, LockEntry>;

struct LockedColor {
  std::size_t led_index = 0;
  interface::Color color;
};

class LedLockManager final : public RunnerDemand {
 public:
  using ChangeCallback = std::function<void(const std::vector<std::string>& ports)>;

  // Locks the free LEDs for `owner` with `color`; LEDs the owner already holds count as locked and
  // keep their colour, LEDs of other owners are rejected.
  LockResult lock_leds(std::string_view owner, std::string_view port, std::string_view output_id,
                       std::span<const std::size_t> indices, interface::Color color);
  // Releases those of the LEDs that the owner holds.
  void unlock_leds(std::string_view owner, std::string_view port, std::string_view output_id,
                   std::span<const std::size_t> indices);
  // Recolours those of the LEDs that the owner holds; announces nothing.
  void set_locked_colors(std::string_view owner, std::string_view port, std::string_view output_id,
                         std::span<const LockedColor> entries);
  // The same over any sequence of (index, red, green, blue) records, for callers that keep their
  // own layout: `read(i)` gives the i-th of `count` records as a LockedColor.
  template <class Read>
  void set_locked_colors_iter(std::string_view owner, std::string_view port, std::string_view output_id,
                              std::size_t count, Read&& read) {
    if (count == 0) return;
    std::unique_lock lock(locks_mutex_);
    const auto found = find_entry(port, output_id);
    if (found == locks_.end()) return;
    for (std::size_t i = 0; i < count; ++i) recolor(found->second, owner, read(i));
  }
  // Releases everything the owner holds, on every output; one callback for all affected ports.
  void unlock_all_by_owner(std::string_view owner);

  // Paints the output's locked LEDs into its frame; indices beyond the frame are skipped.
  void apply_locks(std::string_view port, std::string_view output_id, std::span<interface::Color> frame) const;
  bool has_locks(std::string_view port, std::string_view output_id) const;

  // The locked outputs that match the filters (an output filter alone matches that output id on
  // every port), sorted by port, then output id.
  std::vector<dto::OutputLedLocks> snapshot(std::optional<std::string_view> port,
                                            std::optional<std::string_view> output_id) const;
  std::vector<dto::OutputLedLocks> snapshot_for_ports(std::span<const std::string> ports) const;
  static dto::OutputLedLocks build_output_led_locks(std::string port, std::string output_id, const LedLockMap& leds);

  // Replaces the change callback; waits for a running callback to return.
  void set_on_change(ChangeCallback callback);
  // Calls the callback with the ports, unless the list is empty or no callback is installed.
  void notify_change(const std::vector<std::string>& ports) const;

  // Yes while any output of the configuration has a locked LED.
  bool needs_runner(std::string_view port, const config::DeviceConfig& config) const override;

 private:
  using LockTable = OutputKeyMap<LedLockMap>;

  LockTable::iterator find_entry(std::string_view port, std::string_view output_id) {
    return locks_.find(OutputKeyView(port, output_id));
  }
  LockTable::const_iterator find_entry(std::string_view port, std::string_view output_id) const {
    return locks_.find(OutputKeyView(port, output_id));
  }
  static void recolor(LedLockMap& leds, std::string_view owner, const LockedColor& entry);
  // Builds and sorts the snapshot of every entry that `keep` accepts; under the read side.
  template <class Keep>
  std::vector<dto::OutputLedLocks> collect(Keep&& keep) const;

  mutable std::shared_mutex locks_mutex_;
  LockTable locks_;
  mutable std::shared_mutex callback_mutex_;
  ChangeCallback on_change_;
};

}  // namespace manager
