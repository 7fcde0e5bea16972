#pragma once

// The method table of native JSON calls: method name to handler, the same for every extension.
// Names match byte for byte (no trimming, no case folding). A method may have a permission gate,
// which runs before any argument is read; a gated method exists for every extension and fails
// with the gate's text when the manifest lacks the permission. Each area of methods lives in a file
// of its own under methods/ and adds its rows through one function listed in `method_table()`.

#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace plugin::extension::native {

struct NativeExtensionHost;

using MethodResult = std::expected<nlohmann::json, std::string>;
using MethodHandler = MethodResult (*)(NativeExtensionHost& host, const nlohmann::json& args);
// Passes or gives the method's error text; sees the arguments only for a gate that depends on them.
using MethodGate = std::expected<void, std::string> (*)(const NativeExtensionHost& host, const nlohmann::json& args);

struct Method {
  MethodGate gate = nullptr;  // null: every extension may call it
  MethodHandler handler = nullptr;
};

class MethodTable {
 public:
  // Adds a method; a name added twice is a programming error and keeps the first row.
  void add(std::string_view name, Method method);
  // The same row under several names (aliases with identical behaviour).
  void add_aliases(std::initializer_list<std::string_view> names, Method method);

  const Method* find(std::string_view name) const;
  // Every name, in byte order.
  std::vector<std::string> names() const;

 private:
  std::map<std::string, Method, std::less<>> methods_;
};

// Built once, on first use, from every area.
const MethodTable& method_table();

// The dispatch of one call: look-up ("unknown native extension host method '<name>'"), the gate,
// then the handler, whose error texts pass through unchanged.
MethodResult dispatch(const MethodTable& table, NativeExtensionHost& host, std::string_view method,
                      const nlohmann::json& args);

}  // namespace plugin::extension::native
