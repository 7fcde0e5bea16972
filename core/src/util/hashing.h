#pragma once

// SHA-256 through OpenSSL's EVP interface: the one hashing helper of the service (install folder
// names, the native library cache, device-id hashing for telemetry).

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace hashing {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256(std::string_view bytes);

// SHA-256 over data that arrives in pieces (large files, structured sequences).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;

  void update(std::string_view bytes);
  // The digest of everything fed so far; the hasher starts over afterwards.
  Sha256Digest finish();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

// The digest as 64 lower-case hex digits.
std::string digest_hex(const Sha256Digest& digest);

// The digest as 64 lower-case hex digits.
std::string sha256_hex(std::string_view bytes);

// Lower-case hex of any byte string.
std::string to_hex(std::string_view bytes);

// The folder name of an installed plug-in: the first 8 bytes of the SHA-256 of its id, as 16
// lower-case hex digits.
std::string plugin_install_hash(std::string_view plugin_id);

}  // namespace hashing
