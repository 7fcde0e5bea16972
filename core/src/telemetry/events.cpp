#include "telemetry/events.h"

#include <optional>
#include <string>

namespace telemetry::events {
namespace {

template <class E>
nlohmann::json text_of(E value) {
  return std::string(record::EnumNames<E>::names[static_cast<std::size_t>(value)]);
}

template <class E>
nlohmann::json text_of(const std::optional<E>& value) {
  return value ? text_of(*value) : nlohmann::json(nullptr);
}

}  // namespace

nlohmann::json capture_access_props(const api::dto::CaptureAccessStatusDto& status, bool after_settings) {
  return {
      {"capability", text_of(status.capability)},
      {"state", text_of(status.state)},
      {"required_permission", text_of(status.required_permission)},
      {"backend", text_of(status.backend)},
      {"recovery", text_of(status.recovery)},
      {"diagnostic_code", status.diagnostic_code ? nlohmann::json(*status.diagnostic_code) : nlohmann::json(nullptr)},
      {"after_settings", after_settings},
  };
}

}  // namespace telemetry::events
