#pragma once

// The property maps of analytics events, built from the records they describe.

#include <nlohmann/json.hpp>

#include "api/dto/capture_access.h"

namespace telemetry::events {

// "capture_access": capability, state, required_permission, backend, recovery, diagnostic_code
// (null when absent) and after_settings.
nlohmann::json capture_access_props(const api::dto::CaptureAccessStatusDto& status, bool after_settings);

}  // namespace telemetry::events
