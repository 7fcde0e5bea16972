#pragma once

// Pointing this process's screen capture at an X display (an Xvfb of the kit, usually).

#include <optional>
#include <string>

#include "kit/scoped_env.h"
#include "resource/screen/platform.h"

namespace kit {

// Makes `display` the only display the screen platform sees while `env` lives: no Wayland display,
// DISPLAY set to it, and the platform chosen anew (it is chosen once per process otherwise).
inline void show_display(ScopedEnv& env, const std::string& display) {
  env.set("WAYLAND_DISPLAY", std::nullopt);
  env.set("DISPLAY", display);
  screen::install_platform(nullptr);
}

}  // namespace kit
