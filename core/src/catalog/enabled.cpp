/*
 * Backs PluginEnabledState with a lock-guarded map and gives the controller, effect and extension
 * kinds one lazily built instance each, so a kind's setter and its readers share one map.
 */
#include "catalog/enabled.h"

namespace plugin {

bool PluginEnabledState::is_enabled(std::string_view id) const {
  // The std::less<> comparator lets find take the string_view without building a string; only an
  // entry holding false disables an id.
  auto enabled = map_.with_lock([&](const Map& map) {
    auto it = map.find(id);
    return it == map.end() || it->second;
  });
  // A poisoned map cannot say no; the default stands.
  return enabled.value_or(true);
}

void PluginEnabledState::set_map(std::map<std::string, bool> map) {
  // The replacement is built before locking, so the lock covers only the swap; the old entries are
  // freed after the lock is released.
  Map replacement(map.begin(), map.end());
  (void)map_.with_lock([&](Map& current) { current.swap(replacement); });
  changes_.fetch_add(1, std::memory_order_acq_rel);
}

std::map<std::string, bool> PluginEnabledState::snapshot() const {
  // When the lock cannot be taken the copy is empty, and in an empty map every id reads as
  // enabled.
  auto copy = map_.with_lock([](const Map& map) { return std::map<std::string, bool>(map.begin(), map.end()); });
  return copy.value_or(std::map<std::string, bool>{});
}

namespace controller {
PluginEnabledState& enabled() {
  static PluginEnabledState state("Controller plugin enabled map mutex");
  return state;
}
void set_controller_plugin_enabled_map(std::map<std::string, bool> map) { enabled().set_map(std::move(map)); }
}  // namespace controller

namespace effect {
PluginEnabledState& enabled() {
  static PluginEnabledState state("Effect plugin enabled map mutex");
  return state;
}
void set_effect_plugin_enabled_map(std::map<std::string, bool> map) { enabled().set_map(std::move(map)); }
}  // namespace effect

namespace extension {
PluginEnabledState& enabled() {
  static PluginEnabledState state("Extension plugin enabled map mutex");
  return state;
}
void set_extension_plugin_enabled_map(std::map<std::string, bool> map) { enabled().set_map(std::move(map)); }
}  // namespace extension

}  // namespace plugin
