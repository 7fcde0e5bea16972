#pragma once

// The tray menu's texts, chosen from the operating system's locale name (not from the service's
// own language setting).

#include <optional>
#include <string>
#include <string_view>

namespace tray {

struct MenuLabels {
  std::string_view open_ui;
  std::string_view all_lights_on;
  std::string_view all_lights_off;
  std::string_view quit;
  bool operator==(const MenuLabels&) const = default;
};

// "_" counts as "-"; the exact tags "en-US", "zh-CN" and "zh-TW" first, then the language before
// the first "-" ("zh", "de", "fr", "es"); everything else, and no locale, is English. Case matters.
MenuLabels menu_labels_for_locale(std::optional<std::string_view> locale);

}  // namespace tray
