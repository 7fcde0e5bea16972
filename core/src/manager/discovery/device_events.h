#pragma once

// The "device_connected" analytics event, which the scans record for every device they add.

#include <nlohmann/json.hpp>

#include "manager/dto/dto.h"

namespace manager::discovery {

// The summary of a connected device: device id hash, manufacturer, model, device type, controller,
// output count and types, total LEDs, current effect or "none", brightness, powered off.
nlohmann::json device_connected_props(const dto::Device& device);

}  // namespace manager::discovery
