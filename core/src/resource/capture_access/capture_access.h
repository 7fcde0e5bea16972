#pragma once

// The answer to a request for permission to capture the screen or system audio. Capture needs no
// permission on this system: every request is granted.

#include "api/dto/capture_access.h"

namespace capture_access {

// Always granted; records the "capture_access" analytics event and logs the answer.
api::dto::CaptureAccessStatusDto request_capture_access(api::dto::CaptureCapabilityDto capability,
                                                        bool after_settings);

}  // namespace capture_access
