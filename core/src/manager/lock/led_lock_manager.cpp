/*
 * Keeps, per (port, output id), a map from LED index to the owner and colour that replace the
 * effect's pixel there. Methods that change ownership take the write side of locks_mutex_, note
 * what changed, release it, and only then report the affected ports through notify_change, which
 * takes callback_mutex_ on its own. Render threads call apply_locks under the read side. Snapshots
 * copy the tables under the read side and sort the copy after releasing it.
 */
#include "manager/lock/led_lock_manager.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <tuple>

namespace manager {

LockResult LedLockManager::lock_leds(std::string_view owner, std::string_view port, std::string_view output_id,
                                     std::span<const std::size_t> indices, interface::Color color) {
  LockResult result;
  {
    std::unique_lock lock(locks_mutex_);
    auto found = find_entry(port, output_id);
    // The output's table is created on its first lock request; unlock_leds and unlock_all_by_owner
    // drop it again once it is empty.
    if (found == locks_.end()) found = locks_.emplace(OutputKey(port, output_id), LedLockMap{}).first;
    LedLockMap& leds = found->second;
    for (const std::size_t index : indices) {
      // A single look-up decides all three cases: try_emplace inserts a default entry only when
      // the index is free. A repeated index in one request is reported twice: {3, 3} on a free LED
      // gives locked = {3, 3}.
      const auto [entry, inserted] = leds.try_emplace(index);
      if (inserted) {
        entry->second = LockEntry{std::string(owner), color};
        result.locked.push_back(index);
      } else if (entry->second.owner == owner) {
        result.locked.push_back(index);
      } else {
        result.rejected.push_back(index);
      }
    }
  }
  // Runs after the write side is released, so the callback may take snapshots. A request that only
  // re-locked the owner's own LEDs is still announced.
  if (!result.locked.empty()) notify_change({std::string(port)});
  return result;
}

void LedLockManager::unlock_leds(std::string_view owner, std::string_view port, std::string_view output_id,
                                 std::span<const std::size_t> indices) {
  bool changed = false;
  {
    std::unique_lock lock(locks_mutex_);
    const auto found = find_entry(port, output_id);
    // With no table for the output there is nothing to release, so nothing is announced.
    if (found == locks_.end()) return;
    LedLockMap& leds = found->second;
    for (const std::size_t index : indices) {
      // Once the last LED is released, no later index can match.
      if (leds.empty()) break;
      const auto entry = leds.find(index);
      if (entry != leds.end() && entry->second.owner == owner) {
        leds.erase(entry);
        changed = true;
      }
    }
    // Removing the emptied table keeps snapshots from listing an output that holds no locks.
    if (leds.empty()) locks_.erase(found);
  }
  // Announced only when at least one LED of this owner was actually released.
  if (changed) notify_change({std::string(port)});
}

// An LED that is free or held by another owner is skipped without any report.
void LedLockManager::recolor(LedLockMap& leds, std::string_view owner, const LockedColor& entry) {
  const auto found = leds.find(entry.led_index);
  if (found != leds.end() && found->second.owner == owner) found->second.color = entry.color;
}

void LedLockManager::set_locked_colors(std::string_view owner, std::string_view port, std::string_view output_id,
                                       std::span<const LockedColor> entries) {
  // Adapts the span to the index-reading template. No change is announced; the new colour shows on
  // the next frame.
  set_locked_colors_iter(owner, port, output_id, entries.size(), [&](std::size_t i) { return entries[i]; });
}

void LedLockManager::unlock_all_by_owner(std::string_view owner) {
  std::vector<std::string> ports;
  {
    std::unique_lock lock(locks_mutex_);
    // The set reports each port once, even when the owner held LEDs on several outputs of that
    // port.
    std::set<std::string, std::less<>> affected;
    for (auto& [key, leds] : locks_) {
      const auto before = leds.size();
      std::erase_if(leds, [&](const auto& item) { return item.second.owner == owner; });
      if (leds.size() != before) affected.insert(key.first);
    }
    // Outputs left with no locks lose their table, as in unlock_leds.
    std::erase_if(locks_, [](const auto& item) { return item.second.empty(); });
    ports.assign(affected.begin(), affected.end());
  }
  // With no affected port the list is empty, and notify_change returns without calling anything.
  notify_change(ports);
}

void LedLockManager::apply_locks(std::string_view port, std::string_view output_id,
                                 std::span<interface::Color> frame) const {
  std::shared_lock lock(locks_mutex_);
  const auto found = find_entry(port, output_id);
  if (found == locks_.end()) return;
  for (const auto& [index, entry] : found->second) {
    // Indices beyond the frame are skipped: with 60 pixels, a lock on index 75 is ignored rather
    // than written past the end.
    if (index < frame.size()) frame[index] = entry.color;
  }
}

bool LedLockManager::has_locks(std::string_view port, std::string_view output_id) const {
  std::shared_lock lock(locks_mutex_);
  const auto found = find_entry(port, output_id);
  return found != locks_.end() && !found->second.empty();
}

template <class Keep>
std::vector<dto::OutputLedLocks> LedLockManager::collect(Keep&& keep) const {
  std::vector<dto::OutputLedLocks> result;
  {
    std::shared_lock lock(locks_mutex_);
    for (const auto& [key, leds] : locks_) {
      if (keep(key)) result.push_back(build_output_led_locks(key.first, key.second, leds));
    }
  }
  // The table is unordered, so sorting gives callers a stable order; it runs after the read side
  // is released.
  std::sort(result.begin(), result.end(), [](const dto::OutputLedLocks& a, const dto::OutputLedLocks& b) {
    return std::tie(a.port, a.output_id) < std::tie(b.port, b.output_id);
  });
  return result;
}

std::vector<dto::OutputLedLocks> LedLockManager::snapshot(std::optional<std::string_view> port,
                                                          std::optional<std::string_view> output_id) const {
  // An absent filter matches everything. With port absent and output "a", both ("p1", "a") and
  // ("p2", "a") match.
  return collect([&](const OutputKey& key) {
    if (port && key.first != *port) return false;
    return !output_id || key.second == *output_id;
  });
}

std::vector<dto::OutputLedLocks> LedLockManager::snapshot_for_ports(std::span<const std::string> ports) const {
  // An empty port list returns at once, without taking the lock.
  if (ports.empty()) return {};
  const std::set<std::string_view> wanted(ports.begin(), ports.end());
  return collect([&](const OutputKey& key) { return wanted.contains(key.first); });
}

dto::OutputLedLocks LedLockManager::build_output_led_locks(std::string port, std::string output_id,
                                                           const LedLockMap& leds) {
  std::vector<dto::LedLockInfo> infos;
  infos.reserve(leds.size());
  for (const auto& [index, entry] : leds) infos.push_back({index, entry.owner, entry.color});
  // LEDs come out of the hash map in no particular order, so they are sorted by index.
  std::sort(infos.begin(), infos.end(), [](const auto& a, const auto& b) { return a.led_index < b.led_index; });
  return dto::OutputLedLocks::of(std::move(port), std::move(output_id), std::move(infos));
}

void LedLockManager::set_on_change(ChangeCallback callback) {
  ChangeCallback previous;
  {
    std::unique_lock lock(callback_mutex_);
    previous = std::exchange(on_change_, std::move(callback));
  }
  // The previous callback (and whatever it holds) goes outside the lock.
}

void LedLockManager::notify_change(const std::vector<std::string>& ports) const {
  if (ports.empty()) return;
  std::shared_lock lock(callback_mutex_);
  if (on_change_) on_change_(ports);
}

bool LedLockManager::needs_runner(std::string_view port, const config::DeviceConfig& config) const {
  // Each has_locks call takes the read side on its own. Only output ids listed in the
  // configuration are checked.
  return std::any_of(config.outputs.begin(), config.outputs.end(),
                     [&](const config::OutputConfig& output) { return has_locks(port, output.id); });
}

}  // namespace manager
