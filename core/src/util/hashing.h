#pragma once

// SHA-256 through OpenSSL's EVP interface: the one hashing helper of the service (install folder
// names, the native library cache, device-id hashing for telemetry).

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace hashing {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256(std::string_view bytes);

// The digest as 64 lower-case hex digits.
std::string sha256_hex(std::string_view bytes);

// Lower-case hex of any byte string.
std::string to_hex(std::string_view bytes);

// The folder name of an installed plug-in: the first 8 bytes of the SHA-256 of its id, as 16
// lower-case hex digits.
std::string plugin_install_hash(std::string_view plugin_id);

}  // namespace hashing
