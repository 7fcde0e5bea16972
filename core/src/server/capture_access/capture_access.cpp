/*
 * Builds the analytics properties and the log record for a capture-access request.
 * request_capture_access sets only the capability, a Granted state and no recovery. It then tracks
 * "capture_access" with the properties from capture_access_props and logs the same fields. Absent
 * optional values become JSON null in the analytics event but "none" in the log.
 */
#include "server/capture_access/capture_access.h"

#include <string>

#include "logging/logging.h"
#include "telemetry/telemetry.h"

namespace capture_access {
namespace {

template <class E>
std::string text_of(E value) {
  // Indexes the enum's name table by its numeric value, so the table must list names in the order
  // of the enum's values.
  return std::string(record::EnumNames<E>::names[static_cast<std::size_t>(value)]);
}

template <class E>
std::string text_of(const std::optional<E>& value) {
  // An absent value reads "none"; json_text_of below gives null for the same case.
  return value ? text_of(*value) : std::string("none");
}

template <class E>
nlohmann::json json_text_of(const std::optional<E>& value) {
  return value ? nlohmann::json(text_of(*value)) : nlohmann::json(nullptr);
}

}  // namespace

nlohmann::json capture_access_props(const api::dto::CaptureAccessStatusDto& status, bool after_settings) {
  return {
      {"capability", text_of(status.capability)},
      {"state", text_of(status.state)},
      {"required_permission", json_text_of(status.required_permission)},
      {"backend", json_text_of(status.backend)},
      {"recovery", text_of(status.recovery)},
      {"diagnostic_code", status.diagnostic_code ? nlohmann::json(*status.diagnostic_code) : nlohmann::json(nullptr)},
      {"after_settings", after_settings},
  };
}

api::dto::CaptureAccessStatusDto request_capture_access(api::dto::CaptureCapabilityDto capability,
                                                        bool after_settings) {
  // Only capability, state and recovery are set; the other fields keep their default values.
  api::dto::CaptureAccessStatusDto status;
  status.capability = capability;
  status.state = api::dto::CaptureAccessStateDto::Granted;
  status.recovery = api::dto::CaptureRecoveryDto::None;
  telemetry::track("capture_access", capture_access_props(status, after_settings));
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
