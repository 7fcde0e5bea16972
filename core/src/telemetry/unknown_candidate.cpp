#include "telemetry/unknown_candidate.h"

#include <nlohmann/json.hpp>

#include "telemetry/telemetry.h"

namespace telemetry {

void report_unknown_candidate(const interface::HardwareCandidate& candidate, std::string_view reason) {
  note_stand_in_call("report_unknown_candidate", {{"candidate", candidate.id()},
                                                   {"presence_key", candidate.presence_key()},
                                                   {"reason", reason}});
}

}  // namespace telemetry
