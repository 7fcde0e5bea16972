#pragma once

// Switching linked control on and off, and re-seeding it from a device scope. Unlike the rest of
// linked control these also power devices, through the scope power operations.
//
// Locks as in linked.h: the root is inspected and released before the device table is taken.
// None of these fails.

#include <optional>
#include <string>

#include "event/event_broadcaster.h"
#include "manager/lighting_manager.h"

namespace manager {

// On: seeds the root from the source scope (port with optional output and segment; no port, no
// source), else from the first scope of any device that shows an effect unless the root has an
// effect or a retained id of its own, else takes only the source's brightness; then pushes the
// root into every device and, with an active linked effect, switches every device on. Off: the
// devices keep the last push as their own setup; only their render threads are re-evaluated.
void set_linked_control_enabled(LightingManager& manager, bool enabled, const std::optional<std::string>& port,
                                const std::optional<std::string>& output_id,
                                const std::optional<std::string>& segment_id,
                                const event::SharedEventBroadcaster& events);

// After a device scope changed while linked control is on: the scope's setup becomes the root's,
// is pushed into every device, and every device is switched on. A scope without an effect changes
// nothing.
void sync_linked_effect_with_options(LightingManager& manager, const std::string& port,
                                     const std::optional<std::string>& output_id,
                                     const std::optional<std::string>& segment_id,
                                     const event::SharedEventBroadcaster& events);

}  // namespace manager
