#pragma once

// What a device's render thread tells the effect-switch wait, and which render targets skip their
// next cross-fade. Both are shared between the device record and its runner.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <variant>

#include "util/channel.h"
#include "util/synchronized.h"

namespace manager {

// One render target of a device: a whole output, or one segment of it.
struct SwitchTarget {
  std::string output_id;
  std::optional<std::string> segment_id;  // none: the whole output
  bool operator==(const SwitchTarget&) const = default;
};

struct SwitchTargetHash {
  std::size_t operator()(const SwitchTarget& target) const noexcept;
};

// The effect instance of a target reported ready.
struct SwitchReady {
  SwitchTarget target;
  std::string effect_id;
  std::uint64_t revision = 0;  // of the render request that made the instance
  bool operator==(const SwitchReady&) const = default;
};

// Creating the effect failed, or it did not get ready in time.
struct SwitchFailed {
  SwitchTarget target;
  std::string effect_id;
  std::string error;
  std::uint64_t revision = 0;
  bool operator==(const SwitchFailed&) const = default;
};

using SwitchEvent = std::variant<SwitchReady, SwitchFailed>;
using SwitchSender = util::channel::Sender<SwitchEvent>;
using SwitchReceiver = util::channel::Receiver<SwitchEvent>;

using TransitionSkipSet = std::unordered_set<SwitchTarget, SwitchTargetHash>;
using SharedTransitionSkips = std::shared_ptr<util::Synchronized<TransitionSkipSet>>;

inline SharedTransitionSkips make_transition_skips() {
  return std::make_shared<util::Synchronized<TransitionSkipSet>>("Transition skip lock");
}

// Removes the target's mark and tells whether it was there. A poisoned set counts as unmarked.
bool take_transition_skip(util::Synchronized<TransitionSkipSet>& skips, const SwitchTarget& target);

}  // namespace manager
