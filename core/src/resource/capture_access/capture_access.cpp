/*
 * Builds the answer to a capture-access request, sends it as the "capture_access" telemetry event
 * and logs each of its fields. The state is always Granted and the recovery always None, whatever
 * capability is asked for.
 */
#include "resource/capture_access/capture_access.h"

#include <string>

#include "logging/logging.h"
#include "telemetry/events.h"
#include "telemetry/telemetry.h"

namespace capture_access {
namespace {

// Looks the name up in the record::EnumNames table by the enumerator's underlying value, so the
// enum's values must index that table in declaration order.
template <class E>
std::string text_of(E value) {
  return std::string(record::EnumNames<E>::names[static_cast<std::size_t>(value)]);
}

template <class E>
std::string text_of(const std::optional<E>& value) {
  // An absent optional is logged as "none", the same text used for a missing diagnostic code.
  return value ? text_of(*value) : std::string("none");
}

}  // namespace

api::dto::CaptureAccessStatusDto request_capture_access(api::dto::CaptureCapabilityDto capability,
                                                        bool after_settings) {
  api::dto::CaptureAccessStatusDto status;
  status.capability = capability;
  status.state = api::dto::CaptureAccessStateDto::Granted;
  status.recovery = api::dto::CaptureRecoveryDto::None;
  // Telemetry is sent before the log line, and both see the same fully filled status.
  telemetry::track("capture_access", telemetry::events::capture_access_props(status, after_settings));
  logging::info("corvane::resource::capture_access", "capture access request completed",
                {{"diagnostic_code", status.diagnostic_code.value_or("none")},
                 {"capability", text_of(status.capability)},
                 {"state", text_of(status.state)},
                 {"required_permission", text_of(status.required_permission)},
                 {"backend", text_of(status.backend)},
                 {"recovery", text_of(status.recovery)},
                 {"after_settings", after_settings}});
  return status;
}

}  // namespace capture_access
