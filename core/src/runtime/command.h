#pragma once

// The messages between the runtime thread and its neighbours: the commands that the tray, the
// global shortcuts, the control server and the program entry send to the runtime's command loop,
// and the runtime's one notice to the tray loop that it has stopped.

#include <string>
#include <variant>

#include "api/dto/core_config.h"

namespace runtime {

// Open the user interface.
struct OpenUi {
  bool operator==(const OpenUi&) const = default;
};

// Run one global lighting action on every device.
struct Shortcut {
  api::dto::ShortcutAction action = api::dto::ShortcutAction::TurnAllLightsOn;
  bool operator==(const Shortcut&) const = default;
};

// Shut the service down.
struct Shutdown {
  bool operator==(const Shutdown&) const = default;
};

using RuntimeCommand = std::variant<OpenUi, Shortcut, Shutdown>;

// "open_ui", "shortcut(turn_all_lights_on)", "shutdown": for logs and test messages.
std::string describe(const RuntimeCommand& command);

// Sent once by the runtime thread after its shut-down (or failed bring-up).
enum class RuntimeLifecycleEvent { Stopped };

}  // namespace runtime
