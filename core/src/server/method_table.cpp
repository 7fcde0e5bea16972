/*
 * Builds one name-to-handler map from every area's table on first use and answers calls from it. A
 * name the map lacks falls back to the entries of the innermost live test scope. The test scopes
 * form a stack through an atomic pointer: each constructor pushes itself and remembers the
 * previous one, and each destructor restores it.
 */
#include "server/method_table.h"

#include <algorithm>
#include <atomic>
#include <unordered_map>

#include <fmt/format.h>

#include "server/method_areas.h"

namespace server {
namespace {

// The areas' tables; each area adds its span here.
const std::vector<std::span<const MethodEntry>>& area_tables() {
  static const std::vector<std::span<const MethodEntry>> tables = {device_methods(), effect_methods(), capture_methods(),
                                                                    dispatch_plugin_methods(), service_methods()};
  return tables;
}

using Table = std::unordered_map<std::string_view, MethodHandler>;

const Table& service_table() {
  static const Table table = [] {
    Table t;
    for (auto area : area_tables()) {
      // emplace leaves an existing key alone, so for a name listed twice the area earlier in
      // area_tables wins.
      for (const auto& entry : area) t.emplace(entry.name, entry.handler);
    }
    return t;
  }();
  return table;
}

// The innermost live ScopedTestMethods, if any.
std::atomic<const ScopedTestMethods*> test_scope{nullptr};

std::span<const MethodEntry> current_test_entries() {
  const auto* scope = test_scope.load(std::memory_order_acquire);
  return scope != nullptr ? scope->entries() : std::span<const MethodEntry>{};
}

}  // namespace

MethodResult dispatch_method(const ServerState& state, std::string_view method, const nlohmann::json& params) {
  const auto& table = service_table();
  // Service methods are looked up first, so a test entry with a service method's name is never
  // reached.
  if (auto it = table.find(method); it != table.end()) return it->second(state, params);
  for (const auto& entry : current_test_entries()) {
    if (entry.name == method) return entry.handler(state, params);
  }
  return std::unexpected(fmt::format("Method not found: {}", method));
}

std::vector<std::string> registered_method_names() {
  std::vector<std::string> names;
  for (const auto& [name, handler] : service_table()) names.emplace_back(name);
  for (const auto& entry : current_test_entries()) names.emplace_back(entry.name);
  std::sort(names.begin(), names.end());
  // Sorting and then unique drops a name that a test entry shares with a service method.
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

ScopedTestMethods::ScopedTestMethods(std::span<const MethodEntry> entries)
    : entries_(entries), previous_(test_scope.exchange(this, std::memory_order_acq_rel)) {}

ScopedTestMethods::~ScopedTestMethods() { test_scope.store(previous_, std::memory_order_release); }

}  // namespace server
