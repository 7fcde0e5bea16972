#pragma once

// The desktop's global hotkey facility, behind a small interface so that the shortcut runtime can
// be tested without a display. A facility delivers key events for its registered combinations to
// the handler it was created with, on a thread of its own.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "shortcut/accelerator.h"

namespace shortcut {

enum class HotKeyState { Pressed, Released };

// Called on the facility's thread with the combination's id and whether it went down or up.
using HotKeyHandler = std::function<void(std::uint32_t id, HotKeyState state)>;

class HotKeyFacility {
 public:
  virtual ~HotKeyFacility() = default;

  // Claims every combination for this process. A combination that another program holds fails
  // the call; combinations claimed by a failed call may stay claimed until unregistered.
  virtual std::expected<void, std::string> register_all(std::span<const HotKey> keys) = 0;
  // Releases the combinations.
  virtual std::expected<void, std::string> unregister_all(std::span<const HotKey> keys) = 0;
};

// Creates a facility; the handler is fixed at creation.
using HotKeyFacilityFactory =
    std::function<std::expected<std::unique_ptr<HotKeyFacility>, std::string>(HotKeyHandler handler)>;

}  // namespace shortcut
