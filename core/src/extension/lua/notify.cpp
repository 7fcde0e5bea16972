/*
 * Gives Lua the notify, notify_persistent and dismiss_persistent functions. The first two turn
 * their title and description Lua values into JSON and pass them, with a level, to the notify
 * operation over the context's broadcaster and locales. The third only forwards an id.
 */
#include <optional>
#include <utility>

#include "extension/lua/groups.h"
#include "extension/operations/notify.h"
#include "plugin/runtime/lua/value.h"

namespace lua_extension {

namespace {

// Both values are converted before anything is sent, so a failed conversion of either sends
// nothing. No id is passed, and the level defaults to "info" when nil.
lua::Outcome notify(lua_State* state, lua::Any title, lua::Any description, std::optional<lua::Text> level) noexcept {
  auto title_json = value::lua_value_to_json(state, title.index);
  if (!title_json) return std::unexpected(std::move(title_json.error()));
  auto description_json = value::lua_value_to_json(state, description.index);
  if (!description_json) return std::unexpected(std::move(description_json.error()));
  const auto& context = api_context(state);
  extension_ops::notify(context.broadcaster, std::nullopt, std::move(*title_json), std::move(*description_json),
                        level ? std::move(level->value) : std::string("info"), context.locales);
  return lua::results();
}

// Same conversions as notify, but with the caller's id in the slot notify leaves empty and the
// level fixed at "info".
lua::Outcome notify_persistent(lua_State* state, lua::Text id, lua::Any title, lua::Any description) noexcept {
  auto title_json = value::lua_value_to_json(state, title.index);
  if (!title_json) return std::unexpected(std::move(title_json.error()));
  auto description_json = value::lua_value_to_json(state, description.index);
  if (!description_json) return std::unexpected(std::move(description_json.error()));
  const auto& context = api_context(state);
  extension_ops::notify(context.broadcaster, std::move(id.value), std::move(*title_json), std::move(*description_json),
                        "info", context.locales);
  return lua::results();
}

// Forwards the id as given and returns no values, reporting no error.
lua::Outcome dismiss_persistent(lua_State* state, lua::Text id) noexcept {
  extension_ops::dismiss_persistent(api_context(state).broadcaster, id.value);
  return lua::results();
}

}  // namespace

std::expected<void, std::string> register_notifications(const Installer& ext) {
  return ext.functions({
      {"notify", lua::function<&notify>()},
      {"notify_persistent", lua::function<&notify_persistent>()},
      {"dismiss_persistent", lua::function<&dismiss_persistent>()},
  });
}

}  // namespace lua_extension
