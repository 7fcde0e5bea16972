#include "shortcut/shortcut_controller.h"

#include <utility>

namespace shortcut {

void ShortcutController::set_initial_config(api::dto::ShortcutConfigDto config) {
  auto effective = config.effective();
  (void)config_.with_lock([&](api::dto::ShortcutConfigDto& current) { current = std::move(effective); });
}

api::dto::ShortcutConfigDto ShortcutController::snapshot() const {
  return config_.with_lock([](const api::dto::ShortcutConfigDto& current) { return current; })
      .value_or(api::dto::ShortcutConfigDto{}.effective());
}

}  // namespace shortcut
