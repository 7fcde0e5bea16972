#pragma once

// The report of hardware that no driver took: "unknown_device_report", once per candidate key
// until the next start of telemetry.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "interface/identity.h"

namespace telemetry {

// Records "unknown_device_report" for a candidate that no driver accepted ("no_matching_controller")
// or whose controller could not be created ("controller_create_failed"), at most once per
// unknown-device key. Does nothing, and remembers nothing, while telemetry is inactive.
void report_unknown_candidate(const interface::HardwareCandidate& candidate, std::string_view reason);

// Forgets every reported key (the start of telemetry does this).
void reset_reported_unknown_devices();

}  // namespace telemetry

namespace telemetry::events {

// "serial:" or "hid:", the candidate-id hash, ":", vid, ":", pid (4 lower-case hex digits, "0000"
// when unknown), ":", the interface number ("-1" when unknown).
std::string unknown_device_key(const interface::HardwareCandidate& candidate);

// transport, reason, candidate_id_hash, vid, pid, interface_number, manufacturer_string and
// product_string (null when unknown); never a serial number or a path.
nlohmann::json unknown_device_report_props(const interface::HardwareCandidate& candidate, std::string_view reason);

}  // namespace telemetry::events
