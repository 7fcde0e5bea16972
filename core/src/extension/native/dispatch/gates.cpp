/*
 * Permission gates that dispatch runs before a native method's handler; each ignores the arguments
 * and asks the host whether the manifest grants a named permission. The network gates also accept
 * the broader "network" permission.
 */
#include "extension/native/dispatch/gates.h"

#include <fmt/format.h>

#include "extension/native/host.h"

namespace plugin::extension::native {

namespace {

std::expected<void, std::string> require(const NativeExtensionHost& host, std::string_view permission,
                                         std::string_view alternative = {}) {
  // An empty alternative means no fallback; the error always names the specific permission, so
  // having neither "network:tcp" nor "network" gives "missing permission 'network:tcp'".
  if (host.has_permission(permission)) return {};
  if (!alternative.empty() && host.has_permission(alternative)) return {};
  return std::unexpected(missing_permission(permission));
}

}  // namespace

std::string missing_permission(std::string_view permission) {
  return fmt::format("missing permission '{}'", permission);
}

std::expected<void, std::string> gate_tcp(const NativeExtensionHost& host, const nlohmann::json&) {
  return require(host, "network:tcp", "network");
}

std::expected<void, std::string> gate_http(const NativeExtensionHost& host, const nlohmann::json&) {
  return require(host, "network:http", "network");
}

std::expected<void, std::string> gate_process(const NativeExtensionHost& host, const nlohmann::json&) {
  return require(host, "process");
}

std::expected<void, std::string> gate_hid(const NativeExtensionHost& host, const nlohmann::json&) {
  return require(host, "hardware:hid");
}

std::expected<void, std::string> gate_system_info(const NativeExtensionHost& host, const nlohmann::json&) {
  return require(host, "system:info");
}

std::expected<void, std::string> gate_media_session(const NativeExtensionHost& host, const nlohmann::json&) {
  if (host.has_permission("media:session")) return {};
  // The wording differs from missing_permission, so callers matching error text must expect this
  // form.
  return std::unexpected(std::string("missing media:session permission"));
}

}  // namespace plugin::extension::native
