/*
 * Hashes render targets so they can key the transition-skip set, and consumes skip marks: reading
 * a mark removes it, so it affects one change only.
 */
#include "manager/device/switching.h"

#include <string_view>

namespace manager {

std::size_t SwitchTargetHash::operator()(const SwitchTarget& target) const noexcept {
  std::size_t seed = std::hash<std::string_view>{}(target.output_id);
  // An absent segment hashes apart from an empty one.
  const std::size_t segment =
      target.segment_id ? std::hash<std::string_view>{}(*target.segment_id) + 1 : std::size_t{0};
  // Mixes the segment's hash into the output's.
  seed ^= segment + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
  return seed;
}

bool take_transition_skip(util::Synchronized<TransitionSkipSet>& skips, const SwitchTarget& target) {
  return skips.with_lock([&](TransitionSkipSet& set) { return set.erase(target) > 0; }).value_or(false);
}

}  // namespace manager
