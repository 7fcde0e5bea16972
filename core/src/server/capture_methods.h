#pragma once

// The reader of the capture-access methods' "capability" parameter.

#include <expected>
#include <string>

#include <nlohmann/json.hpp>

#include "api/dto/capture_access.h"

namespace server {

// The "capability" parameter: "Missing param: capability" when absent, "Invalid param: capability"
// for anything that is not one of the two capability names.
std::expected<api::dto::CaptureCapabilityDto, std::string> capture_capability_param(const nlohmann::json& params);

}  // namespace server
