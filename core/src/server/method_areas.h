#pragma once

// The method tables of the API's areas, each kept in a file of its own; method_table.cpp lists them.

#include <span>

#include "server/method_table.h"

namespace server {

// Devices, outputs and scopes: listing, scanning, naming, settings, brightness, power, layout.
std::span<const MethodEntry> device_methods();

// Effects, effect parameters, pausing, linked control and the LED edit preview.
std::span<const MethodEntry> effect_methods();

// Displays, audio devices, each scope's screen and audio sources, capture access and limits.
std::span<const MethodEntry> capture_methods();

// Plug-in administration: listing and directories, enabling, reset and delete, package import and
// install, rescans, and messages to an extension's page.
std::span<const MethodEntry> dispatch_plugin_methods();

// The service itself: member account, telemetry, language, shortcuts and service information.
std::span<const MethodEntry> service_methods();

}  // namespace server
