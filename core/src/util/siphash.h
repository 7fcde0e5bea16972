/*
 * A templated SipHash keeps four 64-bit state words seeded from the key, buffers input into 8-byte
 * little-endian words, and compresses each full word with CompressionRounds rounds. finish works
 * on a copy, so hashing can continue afterwards. length_ counts every byte fed, but only its low
 * byte enters the final block.
 */
#pragma once

// SipHash with a 128-bit key and 64-bit output, fed in pieces. SipHash13 (one compression round,
// three finalisation rounds) hashes frame contents to recognise unchanged frames; it is not for
// secrets.

#include <cstddef>
#include <cstdint>
#include <span>

namespace util {

template <int CompressionRounds, int FinalizationRounds>
class SipHasher {
 public:
  explicit SipHasher(std::uint64_t k0 = 0, std::uint64_t k1 = 0)
      : v0_(0x736f6d6570736575ULL ^ k0),
        v1_(0x646f72616e646f6dULL ^ k1),
        v2_(0x6c7967656e657261ULL ^ k0),
        v3_(0x7465646279746573ULL ^ k1) {}

  void update(std::span<const std::uint8_t> bytes) {
    const std::uint8_t* p = bytes.data();
    std::size_t n = bytes.size();
    length_ += n;
    // First completes a partial word left by an earlier call: after 3 buffered bytes, a 14-byte
    // call spends 5 bytes completing that word, 8 on one full word, and leaves 1 in tail_.
    while (n > 0 && tail_size_ != 0) {
      tail_ |= std::uint64_t{*p++} << (8 * tail_size_++);
      --n;
      if (tail_size_ == 8) {
        compress(tail_);
        tail_ = 0;
        tail_size_ = 0;
      }
    }
    for (; n >= 8; n -= 8, p += 8) {
      std::uint64_t m = 0;
      // Builds the word with p[0] in the lowest byte, so the bytes 01 02 .. 08 give
      // 0x0807060504030201.
      for (int i = 7; i >= 0; --i) m = m << 8 | p[i];
      compress(m);
    }
    for (; n > 0; --n) tail_ |= std::uint64_t{*p++} << (8 * tail_size_++);
  }

  // Integers are hashed little-endian.
  void update_u32(std::uint32_t value) { update_le(value, 4); }
  void update_u64(std::uint64_t value) { update_le(value, 8); }

  std::uint64_t finish() const {
    SipHasher copy = *this;
    // The last block is the tail with the length's low byte on top: after 11 bytes it holds 3 tail
    // bytes and 0x0B in bits 56..63.
    copy.compress(copy.tail_ | (std::uint64_t{copy.length_ & 0xFF} << 56));
    copy.v2_ ^= 0xFF;
    for (int i = 0; i < FinalizationRounds; ++i) copy.round();
    return copy.v0_ ^ copy.v1_ ^ copy.v2_ ^ copy.v3_;
  }

 private:
  static std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

  void round() {
    v0_ += v1_;
    v1_ = rotl(v1_, 13);
    v1_ ^= v0_;
    v0_ = rotl(v0_, 32);
    v2_ += v3_;
    v3_ = rotl(v3_, 16);
    v3_ ^= v2_;
    v0_ += v3_;
    v3_ = rotl(v3_, 21);
    v3_ ^= v0_;
    v2_ += v1_;
    v1_ = rotl(v1_, 17);
    v1_ ^= v2_;
    v2_ = rotl(v2_, 32);
  }

  void compress(std::uint64_t m) {
    v3_ ^= m;
    for (int i = 0; i < CompressionRounds; ++i) round();
    v0_ ^= m;
  }

  void update_le(std::uint64_t value, int bytes) {
    std::uint8_t buffer[8];
    for (int i = 0; i < bytes; ++i) buffer[i] = static_cast<std::uint8_t>(value >> (8 * i));
    update(std::span<const std::uint8_t>(buffer, static_cast<std::size_t>(bytes)));
  }

  std::uint64_t v0_, v1_, v2_, v3_;
  std::uint64_t tail_ = 0;
  int tail_size_ = 0;
  std::uint64_t length_ = 0;
};

using SipHasher13 = SipHasher<1, 3>;
using SipHasher24 = SipHasher<2, 4>;

}  // namespace util
