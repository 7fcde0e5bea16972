#pragma once

// Events over the device list and the plug-in registries: "session_summary" and
// "plugin_inventory".

#include <vector>

#include <nlohmann/json.hpp>

#include "manager/dto/dto.h"

namespace telemetry::events {

// The device summaries (without "output_types"), the distinct effects in force, the installed
// plug-in counts, linked control, and the person properties under "$set".
nlohmann::json session_summary_props(const std::vector<manager::dto::Device>& devices, bool linked_control);

// Every registry entry ("id", "type", "version", "publisher"; effects, then controllers, then
// extensions) with the three counts.
nlohmann::json plugin_inventory_props();

// Records "plugin_inventory".
void track_plugin_inventory();

}  // namespace telemetry::events
