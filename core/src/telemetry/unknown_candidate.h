#pragma once

// The report of hardware that no driver took.

#include <string_view>

#include "interface/identity.h"

namespace telemetry {

// Reports a scanned candidate that no driver accepted; `reason` is "no_matching_controller" or
// "controller_create_failed". Records nothing yet: the call reaches only test captures, as the
// stand-in call "report_unknown_candidate" with {"candidate", "presence_key", "reason"}.
void report_unknown_candidate(const interface::HardwareCandidate& candidate, std::string_view reason);

}  // namespace telemetry
