#pragma once

// One error report as the properties of a "$exception" analytics event: a one-entry exception
// list whose stack trace is parsed into frames, the level, the library identification and a flat
// copy of the report and its capture context.

#include <nlohmann/json.hpp>

#include "telemetry/report.h"

namespace telemetry::exception {

nlohmann::json to_posthog_props(PendingExceptionReport report);

}  // namespace telemetry::exception
