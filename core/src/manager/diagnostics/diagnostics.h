#pragma once

// The device diagnostics report: problems that keep devices from working although the service
// runs (so far only the CH340 USB-serial adapter check, which has nothing to find on Linux). Scans
// recompute it; a change raises its revision and is announced as "device-diagnostics-changed".
//
// The report's lock is held only to compare, replace and copy, never while announcing.

#include <vector>

#include "api/dto/startup_status.h"
#include "event/event_broadcaster.h"
#include "manager/lighting_manager.h"

namespace manager {

// A copy of the current report.
api::dto::DeviceDiagnosticsReport get_device_diagnostics(const LightingManager& manager);

// Recomputes the CH340 check and publishes the result.
void refresh_ch340_diagnostic(LightingManager& manager, const event::SharedEventBroadcaster& events);

// The publishing step: the same list changes nothing; a different one replaces the report's,
// raises its revision (saturating) and emits the whole report once.
void replace_device_diagnostics(LightingManager& manager, std::vector<api::dto::DeviceDiagnosticInfo> found,
                                const event::SharedEventBroadcaster& events);

}  // namespace manager
