#pragma once

// The answer to a request for permission to capture the screen or system audio. Capture needs no
// permission on this system: every request is granted.

#include <nlohmann/json.hpp>

#include "api/dto/capture_access.h"

namespace capture_access {

// The "capture_access" analytics event: capability, state, required_permission, backend, recovery,
// diagnostic_code (null when absent) and after_settings.
nlohmann::json capture_access_props(const api::dto::CaptureAccessStatusDto& status, bool after_settings);

// Always granted; records the "capture_access" analytics event and logs the answer.
api::dto::CaptureAccessStatusDto request_capture_access(api::dto::CaptureCapabilityDto capability,
                                                        bool after_settings);

}  // namespace capture_access
