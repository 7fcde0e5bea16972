#pragma once

// The messages device runners send to the lighting manager's two workers.

#include <cstdint>
#include <string>

#include "interface/controller.h"

namespace manager {

// A controller reported an input (a button press, say); the input worker runs its action.
struct ControllerInputDispatch {
  std::string port;  // the device's
  interface::ControllerDeviceInputEvent event;
};

// A frame could not be delivered; the recovery worker replaces the failed controller.
struct ControllerRecoveryRequest {
  std::string port;             // the device's
  std::string controller_port;  // the candidate whose update failed
  std::string reason;           // the update's error
  std::uint64_t discovery_order = 0;
};

}  // namespace manager
