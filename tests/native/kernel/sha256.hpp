// SHA-256 (FIPS 180-4) of a byte string, as lowercase hex: the digest the bit-identity table
// records, the same that Python's hashlib.sha256 gives.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace quilt::testing_support {

// Hashes a buffer held whole in memory. The full 64-byte blocks are read straight from the input,
// then the remainder is copied into a padded tail of one or two blocks, and both go through the
// same compression step. That step updates one shared eight-word state in place, so the blocks
// must be fed in message order with the tail last. An empty input skips the first loop and hashes
// a single block of padding.
inline std::string sha256_hex(const void* data, std::size_t size) {
  static constexpr std::array<std::uint32_t, 64> round_constants = {
      0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
      0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
      0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
      0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
      0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
      0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
      0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
      0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};
  std::array<std::uint32_t, 8> state = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                        0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  // n must stay within 1 to 31: with 0 the left shift would be by 32, which is undefined for a
  // 32-bit value.
  auto rotate = [](std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); };
  auto compress = [&](const unsigned char* block) {
    std::array<std::uint32_t, 64> w{};
    for (std::size_t i = 0; i < 16; ++i) {
      // Shifts build each big-endian word, so the host's byte order does not matter. Each byte is
      // widened first, as it would otherwise promote to a signed int.
      w[i] = std::uint32_t{block[4 * i]} << 24 | std::uint32_t{block[4 * i + 1]} << 16 |
             std::uint32_t{block[4 * i + 2]} << 8 | std::uint32_t{block[4 * i + 3]};
    }
    for (std::size_t i = 16; i < 64; ++i) {
      const std::uint32_t s0 = rotate(w[i - 15], 7) ^ rotate(w[i - 15], 18) ^ (w[i - 15] >> 3);
      const std::uint32_t s1 = rotate(w[i - 2], 17) ^ rotate(w[i - 2], 19) ^ (w[i - 2] >> 10);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    std::array<std::uint32_t, 8> v = state;
    for (std::size_t i = 0; i < 64; ++i) {
      const std::uint32_t s1 = rotate(v[4], 6) ^ rotate(v[4], 11) ^ rotate(v[4], 25);
      const std::uint32_t choice = (v[4] & v[5]) ^ (~v[4] & v[6]);
      const std::uint32_t t1 = v[7] + s1 + choice + round_constants[i] + w[i];
      const std::uint32_t s0 = rotate(v[0], 2) ^ rotate(v[0], 13) ^ rotate(v[0], 22);
      const std::uint32_t majority = (v[0] & v[1]) ^ (v[0] & v[2]) ^ (v[1] & v[2]);
      // The right side is built in full from the old v before it is assigned, so the words all
      // move down one place at once.
      v = {t1 + s0 + majority, v[0], v[1], v[2], v[3] + t1, v[4], v[5], v[6]};
    }
    for (std::size_t i = 0; i < 8; ++i) state[i] += v[i];
  };

  const auto* bytes = static_cast<const unsigned char*>(data);
  const std::size_t whole = size - size % 64;
  for (std::size_t at = 0; at < whole; at += 64) compress(bytes + at);
  // The last bytes, a 1 bit, zeros, and the length in bits (big-endian) end the message.
  std::array<unsigned char, 128> tail{};
  const std::size_t rest = size - whole;
  for (std::size_t i = 0; i < rest; ++i) tail[i] = bytes[whole + i];
  tail[rest] = 0x80;
  // The 0x80 byte and the 8 length bytes need 9 places: a rest of 55 fills 64 exactly, while 56
  // takes a second block.
  const std::size_t tail_size = rest < 56 ? 64 : 128;
  const std::uint64_t bits = static_cast<std::uint64_t>(size) * 8;
  for (std::size_t i = 0; i < 8; ++i) tail[tail_size - 1 - i] = static_cast<unsigned char>(bits >> (8 * i));
  for (std::size_t at = 0; at < tail_size; at += 64) compress(tail.data() + at);

  static constexpr char hex[] = "0123456789abcdef";
  std::string digest;
  for (const std::uint32_t word : state) {
    // Highest four bits first, with leading zeros kept, so a word gives eight digits.
    for (int shift = 28; shift >= 0; shift -= 4) digest += hex[(word >> shift) & 0xFu];
  }
  return digest;
}

}  // namespace quilt::testing_support
