#pragma once

// The permission gates of native methods, tested at every call against the manifest's permission
// list (not against the handle tables the extension got at start).

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace plugin::extension::native {

struct NativeExtensionHost;

// "missing permission '<permission>'".
std::string missing_permission(std::string_view permission);

// "network:tcp" or "network".
std::expected<void, std::string> gate_tcp(const NativeExtensionHost& host, const nlohmann::json& args);
// "network:http" or "network".
std::expected<void, std::string> gate_http(const NativeExtensionHost& host, const nlohmann::json& args);
std::expected<void, std::string> gate_process(const NativeExtensionHost& host, const nlohmann::json& args);
std::expected<void, std::string> gate_hid(const NativeExtensionHost& host, const nlohmann::json& args);
std::expected<void, std::string> gate_system_info(const NativeExtensionHost& host, const nlohmann::json& args);
// "media:session", with its own text "missing media:session permission".
std::expected<void, std::string> gate_media_session(const NativeExtensionHost& host, const nlohmann::json& args);

}  // namespace plugin::extension::native
