#pragma once

// The identity hashes under which device identifiers and paths go to analytics: SHA-256 as 64
// lower-case hex digits. Unsalted, so one device hashes alike across installations.

#include <filesystem>
#include <string>
#include <string_view>

namespace telemetry::identity {

// The hash of the id's UTF-8 bytes exactly as passed (no trimming, no case folding).
std::string hash_device_id(std::string_view device_id);

// The hash of the path's text, invalid UTF-8 replaced by U+FFFD; not canonicalised.
std::string hash_path(const std::filesystem::path& path);

}  // namespace telemetry::identity
