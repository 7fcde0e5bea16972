/*
 * Holds the shared diagnostics report and announces its changes. The CH340 findings go through
 * replace_device_diagnostics, which swaps the list under the report's lock and copies the report
 * out only when it changed. Serialization and emission happen after the lock is released. A failed
 * lock or failed serialization is logged and ends the call without an event.
 */
#include "manager/diagnostics/diagnostics.h"

#include <optional>
#include <utility>

#include "logging/logging.h"
#include "record/record.h"

namespace manager {

namespace {

constexpr std::string_view LOG_TARGET = "corvane::manager::diagnostics";

// The CH340 problems the check finds. Its codes describe driver and COM-port states of Windows;
// on Linux the adapter needs no driver of its own and there is nothing to find.
std::vector<api::dto::DeviceDiagnosticInfo> check_ch340() { return {}; }

}  // namespace

api::dto::DeviceDiagnosticsReport get_device_diagnostics(const LightingManager& manager) {
  // A copy is taken under the lock; when the lock cannot be had, callers get an empty default
  // report rather than an error.
  auto report = manager.diagnostics.with_lock([](const api::dto::DeviceDiagnosticsReport& r) { return r; });
  if (!report) {
    logging::warn(LOG_TARGET, "device diagnostics unavailable", {{"err", report.error()}});
    return {};
  }
  return std::move(*report);
}

void refresh_ch340_diagnostic(LightingManager& manager, const event::SharedEventBroadcaster& events) {
  replace_device_diagnostics(manager, check_ch340(), events);
}

void replace_device_diagnostics(LightingManager& manager, std::vector<api::dto::DeviceDiagnosticInfo> found,
                                const event::SharedEventBroadcaster& events) {
  auto changed = manager.diagnostics.with_lock(
      [&](api::dto::DeviceDiagnosticsReport& report) -> std::optional<api::dto::DeviceDiagnosticsReport> {
        // replace_diagnostics returning false means an equal list, so nothing is copied or
        // emitted. Otherwise the updated report is copied out for the announcement.
        if (!report.replace_diagnostics(std::move(found))) return std::nullopt;
        return report;
      });
  if (!changed) {
    logging::warn(LOG_TARGET, "device diagnostics unavailable", {{"err", changed.error()}});
    return;
  }
  if (!*changed) return;
  nlohmann::json payload;
  // If serialization throws, the report stays replaced but no event announces it.
  try {
    payload = record::to_value(**changed);
  } catch (const std::exception& error) {
    logging::warn(LOG_TARGET, "failed to serialize device diagnostics report", {{"err", error.what()}});
    return;
  }
  auto emitted = events->emit_event("device-diagnostics-changed", std::move(payload));
  if (!emitted) logging::warn(LOG_TARGET, "failed to emit device diagnostics change", {{"err", emitted.error()}});
}

}  // namespace manager
