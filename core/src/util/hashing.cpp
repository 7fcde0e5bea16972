#include "util/hashing.h"

#include <openssl/evp.h>

#include <memory>
#include <stdexcept>

namespace hashing {

Sha256Digest sha256(std::string_view bytes) {
  Sha256Digest digest{};
  unsigned int length = 0;
  // EVP_Digest does init, update and final on a context of its own; it fails only when OpenSSL
  // cannot allocate, which the service cannot recover from either.
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 ||
      length != digest.size()) {
    throw std::runtime_error("SHA-256 digest failed");
  }
  return digest;
}

std::string to_hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(bytes.size() * 2);
  for (unsigned char byte : bytes) {
    hex.push_back(digits[byte >> 4]);
    hex.push_back(digits[byte & 0x0f]);
  }
  return hex;
}

std::string sha256_hex(std::string_view bytes) {
  const Sha256Digest digest = sha256(bytes);
  return to_hex({reinterpret_cast<const char*>(digest.data()), digest.size()});
}

std::string plugin_install_hash(std::string_view plugin_id) {
  const Sha256Digest digest = sha256(plugin_id);
  return to_hex({reinterpret_cast<const char*>(digest.data()), 8});
}

}  // namespace hashing
