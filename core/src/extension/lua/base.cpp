/*
 * Builds the base Lua API of an extension. register_base sets the system-info table (only with the
 * "system:info" permission), data_dir, resource_dir and the plugin facts. It then adds the plugin
 * admin and settings functions, and finally sleep, logging, page messaging and the JSON functions,
 * returning at the first failure and keeping whatever was already set. The functions read the
 * extension's id, manager, broadcaster and stop signal from api_context of the calling state, and
 * report errors through lua::Outcome.
 */
#include <chrono>
#include <thread>
#include <limits>
#include <utility>

#include "catalog/broadcast.h"
#include "extension/lua/groups.h"
#include "extension/lua/plugin_admin.h"
#include "extension/lua/readers.h"
#include "extension/operations/basics.h"
#include "plugin/runtime/lua/system_info/lua_table.h"
#include "plugin/runtime/lua/value.h"
#include "record/record.h"
#include "resource/system_info/system_info.h"

namespace lua_extension {

namespace {

lua::Outcome get_system_info(lua_State*) noexcept {
  const auto info = system_info::get();
  // A failed system_info::get gives nil instead of a Lua error.
  if (!info) return lua::results(lua::Nil{});
  return to_lua_response(*info);
}

template <logging::Level level>
lua::Outcome log_text(lua_State* state, lua::Text text) noexcept {
  extension_ops::extension_log(level, api_context(state).plugin_id, text.value);
  return lua::results();
}

lua::Outcome sleep(lua_State* state, lua::U64 milliseconds) noexcept {
  // A value of 0 returns at once, without touching the stop signal.
  if (milliseconds.value == 0) return lua::results();
  // Clamped to the largest count the chrono type holds, so a huge u64 cannot wrap negative.
  const auto wait = std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(
      std::min<std::uint64_t>(milliseconds.value, std::numeric_limits<std::chrono::milliseconds::rep>::max())));
  auto* stop = api_context(state).stop_signal;
  if (stop != nullptr) {
    // Nothing is ever sent on the signal: it returns at the time-out, or at once when a stop came.
    (void)stop->recv_timeout(wait);
  } else {
    // Without a stop signal the wait cannot be cut short.
    std::this_thread::sleep_for(wait);
  }
  return lua::results();
}

// Argument 1 as JSON; an absent argument is nil.
std::expected<nlohmann::json, std::string> first_argument_json(lua_State* state) noexcept {
  // page_emit and json_encode call this, so calling them with no argument emits or encodes null
  // instead of failing.
  if (lua_gettop(state) < 1) return nlohmann::json(nullptr);
  return value::lua_value_to_json(state, 1);
}

lua::Outcome json_encode(lua_State* state) noexcept {
  auto json = first_argument_json(state);
  if (!json) return std::unexpected(std::move(json.error()));
  auto text = extension_ops::json_encode(*json);
  if (!text) return std::unexpected(std::move(text.error()));
  return lua::results(std::move(*text));
}

lua::Outcome json_decode(lua_State*, lua::Bytes text) noexcept {
  auto json = extension_ops::json_decode(text.view());
  if (!json) return std::unexpected(std::move(json.error()));
  return json_response(std::move(*json));
}

lua::Outcome page_emit(lua_State* state) noexcept {
  auto json = first_argument_json(state);
  if (!json) return std::unexpected(std::move(json.error()));
  const auto& context = api_context(state);
  extension_ops::page_emit(context.broadcaster, context.plugin_id, std::move(*json));
  return lua::results();
}

lua::Outcome ext_page_send(lua_State* state, lua::Text target, lua::Any payload) noexcept {
  // payload.index is the stack slot of the argument, which can hold any Lua value.
  auto json = value::lua_value_to_json(state, payload.index);
  if (!json) return std::unexpected(std::move(json.error()));
  if (auto sent = extension_ops::ext_page_send(api_context(state).manager, target.value, *json); !sent) {
    return std::unexpected(std::move(sent.error()));
  }
  return lua::results();
}

}  // namespace

std::expected<void, std::string> register_base(const Installer& ext, const ExtensionThreadContext& thread,
                                               const ExtensionApiContext& context) {
  const auto& plugin = thread.plugin;
  if (plugin::extension::extension_has_permission(context.permissions, "system:info")) {
    if (auto table = system_info::to_lua_table(ext.state()); !table) return table;
    if (auto set = ext.field_from_top("system"); !set) return set;
    if (auto set = ext.function("get_system_info", lua::function<&get_system_info>()); !set) return set;
  }
  // Without a lighting context the config dir is an empty path, and it is passed to
  // prepare_data_dir as such.
  const auto config_dir = context.lighting ? context.lighting->config_dir : std::filesystem::path();
  const auto data_dir =
      extension_ops::prepare_data_dir(plugin, config_dir, "failed to create extension plugin data directory");
  if (auto set = ext.text_field("data_dir", data_dir); !set) return set;
  if (auto set = ext.text_field("resource_dir", extension_ops::resource_dir(plugin)); !set) return set;
  if (auto set = ext.json_field("plugin", extension_ops::plugin_facts(plugin, extension_ops::FactsForm::Lua)); !set) {
    return set;
  }
  if (auto set = register_plugin_admin(ext); !set) return set;
  if (auto set = register_settings(ext); !set) return set;

  // The raw_function entries get the bare state and read their own arguments; the others receive
  // arguments converted to their parameter types by the lua::function wrapper.
  return ext.functions({
      {"sleep", lua::function<&sleep>()},
      {"trace", lua::function<&log_text<logging::Level::Trace>>()},
      {"debug", lua::function<&log_text<logging::Level::Debug>>()},
      {"info", lua::function<&log_text<logging::Level::Info>>()},
      {"log", lua::function<&log_text<logging::Level::Info>>()},
      {"warn", lua::function<&log_text<logging::Level::Warn>>()},
      {"error", lua::function<&log_text<logging::Level::Error>>()},
      {"page_emit", lua::raw_function<&page_emit>()},
      {"ext_page_send", lua::function<&ext_page_send>()},
      {"json_encode", lua::raw_function<&json_encode>()},
      {"json_decode", lua::function<&json_decode>()},
  });
}

}  // namespace lua_extension
