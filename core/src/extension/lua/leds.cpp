// The group "leds": lock_leds, unlock_leds, set_leds and get_led_locks, acting for the extension's
// own id on the shared lock manager.

#include <optional>
#include <utility>
#include <vector>

#include "extension/led_locks/led_locks.h"
#include "extension/lua/groups.h"
#include "extension/lua/readers.h"

namespace lua_extension {

namespace {

// Locks on behalf of the extension's own id and returns two integers: the count of LEDs locked and
// the count rejected.
lua::Outcome lock_leds(lua_State* state, lua::Text port, lua::Text output_id, lua::Table indices) noexcept {
  const auto& context = api_context(state);
  // The LED indices are read from the Lua table argument before the lock manager is touched.
  const auto leds = parse_led_indices(state, indices.index);
  const auto counts =
      plugin::extension::led_locks::lock(*context.led_locks, context.plugin_id, port.value, output_id.value, leds);
  return lua::results(static_cast<lua_Integer>(counts.locked), static_cast<lua_Integer>(counts.rejected));
}

lua::Outcome unlock_leds(lua_State* state, lua::Text port, lua::Text output_id, lua::Table indices) noexcept {
  const auto& context = api_context(state);
  const auto leds = parse_led_indices(state, indices.index);
  plugin::extension::led_locks::unlock(*context.led_locks, context.plugin_id, port.value, output_id.value, leds);
  return lua::results();
}

// Colours are set under the extension's id on the given port and output.
lua::Outcome set_leds(lua_State* state, lua::Text port, lua::Text output_id, lua::Table colors) noexcept {
  const auto& context = api_context(state);
  std::vector<manager::LockedColor> entries;
  for (const auto& entry : parse_led_colors(state, colors.index)) {
    // Each parsed entry becomes a LockedColor: its index is cast to size_t, and r, g and b form
    // the colour.
    entries.push_back({static_cast<std::size_t>(entry.index), {entry.r, entry.g, entry.b}});
  }
  plugin::extension::led_locks::set_colors(*context.led_locks, context.plugin_id, port.value, output_id.value, entries);
  return lua::results();
}

lua::Outcome get_led_locks(lua_State* state, std::optional<lua::Text> port,
                           std::optional<lua::Text> output_id) noexcept {
  // An omitted port or output_id stays nullopt and is passed to list as it is.
  std::optional<std::string_view> port_filter;
  std::optional<std::string_view> output_filter;
  if (port) port_filter = port->value;
  if (output_id) output_filter = output_id->value;
  // This is the only call in the group that does not pass the extension's plugin_id to the lock
  // manager.
  return to_lua_response(plugin::extension::led_locks::list(*api_context(state).led_locks, port_filter, output_filter));
}

}  // namespace

// The four functions are installed in order, and the first one that fails stops the rest.
std::expected<void, std::string> register_leds(const Installer& ext) {
  return ext.functions({
      {"lock_leds", lua::function<&lock_leds>()},
      {"unlock_leds", lua::function<&unlock_leds>()},
      {"set_leds", lua::function<&set_leds>()},
      {"get_led_locks", lua::function<&get_led_locks>()},
  });
}

}  // namespace lua_extension
