#pragma once

// Which plug-ins of one kind the user switched on or off. An id the map does not hold is enabled.
// The map is replaced whole; each operation holds the map's own mutex for one look-up,
// replacement or copy.

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "util/synchronized.h"

namespace plugin {

class PluginEnabledState {
 public:
  explicit PluginEnabledState(std::string what) : map_(std::move(what)) {}

  bool is_enabled(std::string_view id) const;
  void set_map(std::map<std::string, bool> map);
  std::map<std::string, bool> snapshot() const;
  // Counts replacements, so a reader that keeps results can tell the map changed.
  std::uint64_t change_count() const { return changes_.load(std::memory_order_acquire); }

 private:
  using Map = std::map<std::string, bool, std::less<>>;
  util::Synchronized<Map> map_;
  std::atomic<std::uint64_t> changes_{0};
};

namespace controller {
PluginEnabledState& enabled();
void set_controller_plugin_enabled_map(std::map<std::string, bool> map);
}  // namespace controller

namespace effect {
PluginEnabledState& enabled();
void set_effect_plugin_enabled_map(std::map<std::string, bool> map);
}  // namespace effect

namespace extension {
PluginEnabledState& enabled();
void set_extension_plugin_enabled_map(std::map<std::string, bool> map);
}  // namespace extension

}  // namespace plugin
