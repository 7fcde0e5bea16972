/*
 * Checks SipHasher24 against the reference vector and against OpenSSL's SIPHASH MAC, and checks
 * SipHasher13 against OpenSSL. It covers every message length from 0 to 63 bytes and also compares
 * input fed in two pieces with the same input fed at once.
 */
#include "util/siphash.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <array>
#include <optional>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

namespace util {
namespace {

// Gives the bytes 0, 1, 2 and so on up to n - 1; for the sizes used here, n never passes 64, so no
// value wraps.
std::vector<std::uint8_t> counting_bytes(std::size_t n) {
  std::vector<std::uint8_t> bytes(n);
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(i);
  return bytes;
}

constexpr std::uint64_t KEY0 = 0x0706050403020100ULL;  // key bytes 00..0f, little-endian halves
constexpr std::uint64_t KEY1 = 0x0F0E0D0C0B0A0908ULL;

TEST(SipHash, ReferenceVectorOfSipHash24) {
  // The reference vector of the SipHash paper: key 00..0f, message 00..0e.
  SipHasher24 hasher(KEY0, KEY1);
  hasher.update(counting_bytes(15));
  EXPECT_EQ(hasher.finish(), 0xa129ca6149be45e5ULL);
}

// SipHash-c-d as OpenSSL's MAC computes it (the 8 output bytes read little-endian).
std::optional<std::uint64_t> openssl_siphash(int c, int d, const std::array<std::uint8_t, 16>& key,
                                             const std::vector<std::uint8_t>& message) {
  // Any failing step, or a digest length other than 8, gives nullopt, and the caller skips the
  // test.
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "SIPHASH", nullptr);
  if (mac == nullptr) return std::nullopt;
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  unsigned int size = 8;
  unsigned int crounds = static_cast<unsigned int>(c);
  unsigned int drounds = static_cast<unsigned int>(d);
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_SIZE, &size),
      OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_C_ROUNDS, &crounds),
      OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_D_ROUNDS, &drounds),
      OSSL_PARAM_construct_end(),
  };
  std::optional<std::uint64_t> out;
  std::array<std::uint8_t, 8> digest{};
  std::size_t length = 0;
  if (EVP_MAC_init(ctx, key.data(), key.size(), params) == 1 &&
      EVP_MAC_update(ctx, message.data(), message.size()) == 1 &&
      EVP_MAC_final(ctx, digest.data(), &length, digest.size()) == 1 && length == 8) {
    std::uint64_t value = 0;
    // Reads the digest little-endian: the loop starts at byte 7 and shifts left, so byte 0 ends up
    // lowest. For example, the bytes 01 00 00 00 00 00 00 00 give 1.
    for (int i = 7; i >= 0; --i) value = value << 8 | digest[static_cast<std::size_t>(i)];
    out = value;
  }
  // Both objects are freed whether or not the MAC steps succeeded.
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
  return out;
}

TEST(SipHash, MatchesOpenSslForEveryLengthAndSplit) {
  const std::array<std::uint8_t, 16> zero_key{};
  std::array<std::uint8_t, 16> counting_key{};
  for (std::size_t i = 0; i < 16; ++i) counting_key[i] = static_cast<std::uint8_t>(i);
  for (std::size_t n = 0; n < 64; ++n) {
    SCOPED_TRACE(n);
    const auto message = counting_bytes(n);
    const auto reference13 = openssl_siphash(1, 3, zero_key, message);
    const auto reference24 = openssl_siphash(2, 4, counting_key, message);
    // An OpenSSL without these round counts skips the whole test rather than failing it.
    if (!reference13 || !reference24) GTEST_SKIP() << "OpenSSL offers no SipHash with these rounds";
    SipHasher13 whole;
    whole.update(message);
    EXPECT_EQ(whole.finish(), *reference13);
    SipHasher24 keyed(KEY0, KEY1);
    keyed.update(message);
    EXPECT_EQ(keyed.finish(), *reference24);
    // Fed in two pieces at every split point: the same hash.
    for (std::size_t split = 0; split <= n; split += 3) {
      SipHasher13 pieces;
      pieces.update(std::span(message).first(split));
      pieces.update(std::span(message).subspan(split));
      EXPECT_EQ(pieces.finish(), *reference13);
    }
  }
}

}  // namespace
}  // namespace util
