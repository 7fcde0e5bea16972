#pragma once

// The start-up hooks that wire the lighting manager's LED locks and edit previews to the render
// threads and the user interfaces. Each callback holds the manager only weakly: once the manager
// is gone, a change does nothing.

#include <memory>

#include "event/event_broadcaster.h"
#include "manager/lighting_manager.h"

namespace manager {

// On every change of lock ownership: re-evaluates the render thread of each affected port (sorted,
// once each) and emits "led-locks-changed" with {"affectedPorts", "locks"}, also when a port
// could not be refreshed.
void init_lock_change_callback(const std::shared_ptr<LightingManager>& manager,
                               event::SharedEventBroadcaster broadcaster);

// On every change of an edit preview's demand: re-evaluates the render thread of the port. Emits
// nothing.
void init_edit_preview_change_callback(const std::shared_ptr<LightingManager>& manager,
                                       event::SharedEventBroadcaster broadcaster);

}  // namespace manager
