#pragma once

// The method table: one small function per JSON-RPC method, looked up by exact name. Each area of
// the API (devices and scopes, effects, capture, plug-ins, service) keeps its entries in a file of
// its own and lists them in method_table.cpp.

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/state_fwd.h"

namespace server {

using MethodResult = std::expected<nlohmann::json, std::string>;
using MethodHandler = MethodResult (*)(const ServerState& state, const nlohmann::json& params);

struct MethodEntry {
  std::string_view name;
  MethodHandler handler;
};

// Runs the method's handler with the request's params: its result (often null) or its error text;
// "Method not found: {}" for a name the table does not hold.
MethodResult dispatch_method(const ServerState& state, std::string_view method, const nlohmann::json& params);

// The names of every registered method, sorted.
std::vector<std::string> registered_method_names();

// For tests: while alive, the given entries answer too (after the service's own); the innermost
// scope replaces outer ones.
class ScopedTestMethods {
 public:
  explicit ScopedTestMethods(std::span<const MethodEntry> entries);
  ~ScopedTestMethods();
  ScopedTestMethods(const ScopedTestMethods&) = delete;
  ScopedTestMethods& operator=(const ScopedTestMethods&) = delete;

  std::span<const MethodEntry> entries() const { return entries_; }

 private:
  std::span<const MethodEntry> entries_;
  const ScopedTestMethods* previous_;
};

}  // namespace server
