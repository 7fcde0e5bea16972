/*
 * Two groups of `ext` live here: media, with one function under two names that returns the current
 * media session as JSON, and system state, which lists topics or reads one topic. Both
 * system-state functions pass the manifest permissions from the extension's context on to the
 * operations. The media function first checks its optional artwork-size argument.
 */
#include <cmath>
#include <limits>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "extension/lua/groups.h"
#include "extension/lua/readers.h"
#include "extension/operations/media_state.h"

namespace lua_extension {

namespace {

// The artwork limit: an integer above 0 sets it; nil, 0 and negative values set none; a number
// without an integer value or any other value is an argument error.
std::expected<std::optional<std::uint32_t>, std::string> artwork_limit(lua_State* state, int index) {
  // An absent argument has index 0.
  const int type = index == 0 ? LUA_TNONE : lua_type(state, index);
  // LUA_TNONE and LUA_TNIL both pass this test, so an omitted argument and nil both mean no limit.
  if (type <= LUA_TNIL) return std::nullopt;
  int is_integer = 0;
  // A string such as "64" is not a number here and falls through to the error. For a number, 2.0
  // gives 2 with is_integer set, while 2.5 leaves is_integer at 0.
  const lua_Integer value = type == LUA_TNUMBER ? lua_tointegerx(state, index, &is_integer) : 0;
  if (is_integer == 0) {
    // The error is reported against argument 1, the only argument of get_media_session.
    return std::unexpected(lua::detail::function_argument_error(1, lua::conversion_cause(state, index, "integer")));
  }
  if (value <= 0) return std::nullopt;
  // Values above the uint32 range are clamped; for example, 5000000000 becomes 4294967295.
  return static_cast<std::uint32_t>(std::min<lua_Integer>(value, std::numeric_limits<std::uint32_t>::max()));
}

lua::Outcome get_media_session(lua_State* state, lua::Any max_edge) noexcept {
  auto limit = artwork_limit(state, max_edge.index);
  if (!limit) return std::unexpected(std::move(limit.error()));
  return json_response(extension_ops::media_session(*limit));
}

lua::Outcome list_system_state_topics(lua_State* state) noexcept {
  return json_response(extension_ops::list_system_state_topics(api_context(state).permissions));
}

lua::Outcome get_system_state(lua_State* state, lua::Text topic) noexcept {
  auto snapshot = extension_ops::get_system_state(api_context(state).permissions, topic.value);
  if (!snapshot) {
    const auto& error = snapshot.error();
    // A missing permission produces a message that names both the permission and the topic. Every
    // other error uses its own text.
    if (error.kind == extension_ops::SystemStateError::Kind::MissingPermission) {
      return std::unexpected(
          fmt::format("missing permission '{}' for system state topic '{}'", error.permission, error.topic));
    }
    return std::unexpected(error.text());
  }
  return json_response(std::move(*snapshot));
}

}  // namespace

std::expected<void, std::string> register_media(const Installer& ext) {
  // One closure is stored under two names, so get_current_media is the same function as
  // get_media_session.
  return ext.function_aliases("get_media_session", "get_current_media", lua::function<&get_media_session>());
}

std::expected<void, std::string> register_system_state(const Installer& ext) {
  return ext.functions({
      {"list_system_state_topics", lua::function<&list_system_state_topics>()},
      {"get_system_state", lua::function<&get_system_state>()},
  });
}

}  // namespace lua_extension
