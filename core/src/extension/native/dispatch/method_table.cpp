/*
 * Builds the one method table shared by all extensions from the add function of each area, and
 * dispatches calls through it: look up the exact name, run the gate if the row has one, then run
 * the handler. The map's transparent comparator lets lookups by string_view go ahead without
 * building a string.
 */
#include "extension/native/dispatch/method_table.h"

#include <fmt/format.h>

#include "extension/native/methods/areas.h"

namespace plugin::extension::native {

// emplace leaves an existing key untouched, which is how a name added twice keeps its first row.
void MethodTable::add(std::string_view name, Method method) { methods_.emplace(std::string(name), method); }

void MethodTable::add_aliases(std::initializer_list<std::string_view> names, Method method) {
  for (const std::string_view name : names) add(name, method);
}

const Method* MethodTable::find(std::string_view name) const {
  const auto it = methods_.find(name);
  return it == methods_.end() ? nullptr : &it->second;
}

std::vector<std::string> MethodTable::names() const {
  std::vector<std::string> out;
  out.reserve(methods_.size());
  for (const auto& [name, method] : methods_) out.push_back(name);
  return out;
}

const MethodTable& method_table() {
  // A function-local static is initialised once, and C++ makes that thread-safe; the order of the
  // areas below decides which row wins when two areas add the same name.
  static const MethodTable table = [] {
    MethodTable built;
    methods::add_basic_methods(built);
    methods::add_notification_methods(built);
    methods::add_device_methods(built);
    methods::add_led_lock_methods(built);
    methods::add_media_state_methods(built);
    methods::add_plugin_admin_methods(built);
    methods::add_scope_methods(built);
    methods::add_catalog_methods(built);
    methods::add_settings_methods(built);
    methods::add_process_methods(built);
    methods::add_hid_methods(built);
    methods::add_network_methods(built);
    return built;
  }();
  return table;
}

MethodResult dispatch(const MethodTable& table, NativeExtensionHost& host, std::string_view method,
                      const nlohmann::json& args) {
  const Method* found = table.find(method);
  // A row without a handler is reported as an unknown method.
  if (found == nullptr || found->handler == nullptr) {
    return std::unexpected(fmt::format("unknown native extension host method '{}'", method));
  }
  if (found->gate != nullptr) {
    // A failing gate returns before the handler runs, and its text is passed on unchanged.
    if (auto passed = found->gate(host, args); !passed) return std::unexpected(std::move(passed).error());
  }
  return found->handler(host, args);
}

}  // namespace plugin::extension::native
