/*
 * Computes the SHA-256 hex hashes of device ids and of paths, whose native text is first converted
 * lossily to UTF-8.
 */
#include "telemetry/identity.h"

#include "util/hashing.h"
#include "util/utf8.h"

namespace telemetry::identity {

std::string hash_device_id(std::string_view device_id) { return hashing::sha256_hex(device_id); }

std::string hash_path(const std::filesystem::path& path) {
  return hashing::sha256_hex(util::utf8_lossy(path.native()));
}

}  // namespace telemetry::identity
