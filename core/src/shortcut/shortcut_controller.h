#pragma once

// The global-shortcut bindings in force. Shared by every thread that reads or changes them (the
// WebSocket methods, the core settings, start-up); the tray thread registers them with the desktop.

#include <expected>
#include <string>

#include "api/dto/core_config.h"
#include "util/synchronized.h"

namespace shortcut {

class ShortcutController {
 public:
  ShortcutController() = default;

  // Stores the effective form of `config` before the tray registers the bindings.
  void set_initial_config(api::dto::ShortcutConfigDto config);

  // The bindings in force, always five with accelerators.
  api::dto::ShortcutConfigDto snapshot() const;

 private:
  util::Synchronized<api::dto::ShortcutConfigDto> config_{"Shortcut config lock",
                                                          api::dto::ShortcutConfigDto{}.effective()};
};

}  // namespace shortcut
