/*
 * SHA-256 helpers built on OpenSSL's EVP calls: a one-shot digest, an incremental hasher whose
 * OpenSSL context sits behind an opaque Context so the header needs no OpenSSL include, and
 * lower-case hex formatting that the digest and plug-in folder helpers build on. Every OpenSSL
 * failure becomes a std::runtime_error.
 */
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

// Holds the raw EVP context and frees it on destruction, so a constructor that throws after
// EVP_MD_CTX_new still releases the context when context_ is destroyed.
struct Sha256::Context {
  EVP_MD_CTX* ctx = nullptr;
  ~Context() { EVP_MD_CTX_free(ctx); }
};

namespace {

[[noreturn]] void digest_failed() { throw std::runtime_error("SHA-256 digest failed"); }

}  // namespace

Sha256::Sha256() : context_(std::make_unique<Context>()) {
  context_->ctx = EVP_MD_CTX_new();
  if (context_->ctx == nullptr || EVP_DigestInit_ex(context_->ctx, EVP_sha256(), nullptr) != 1) digest_failed();
}

Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::string_view bytes) {
  if (EVP_DigestUpdate(context_->ctx, bytes.data(), bytes.size()) != 1) digest_failed();
}

Sha256Digest Sha256::finish() {
  Sha256Digest digest{};
  unsigned int length = 0;
  // Initialising again after the final step lets the same hasher digest a new stream without being
  // rebuilt.
  if (EVP_DigestFinal_ex(context_->ctx, digest.data(), &length) != 1 || length != digest.size() ||
      EVP_DigestInit_ex(context_->ctx, EVP_sha256(), nullptr) != 1) {
    digest_failed();
  }
  return digest;
}

std::string digest_hex(const Sha256Digest& digest) {
  return to_hex({reinterpret_cast<const char*>(digest.data()), digest.size()});
}

std::string to_hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(bytes.size() * 2);
  // Iterating as unsigned char keeps both indexes within 0..15; e.g. byte 0xA7 gives digits[10]
  // 'a' and then digits[7] '7'.
  for (unsigned char byte : bytes) {
    hex.push_back(digits[byte >> 4]);
    hex.push_back(digits[byte & 0x0f]);
  }
  return hex;
}

std::string sha256_hex(std::string_view bytes) {
  return digest_hex(sha256(bytes));
}

std::string plugin_install_hash(std::string_view plugin_id) {
  const Sha256Digest digest = sha256(plugin_id);
  // Only the first 8 of the 32 digest bytes are formatted, giving 16 hex digits.
  return to_hex({reinterpret_cast<const char*>(digest.data()), 8});
}

}  // namespace hashing
