/*
 * Hashes bytes in one of three ways by length. Up to 16 bytes it reads overlapping 4-byte words,
 * or three single bytes below 4. Longer inputs run 48-byte blocks through three lanes, then
 * 16-byte steps, and the last 16 bytes always reach the finish. wymum forms the 128-bit product of
 * two words and wymix folds its halves together by XOR.
 */
#include "goengine/wyhash.h"

#include <bit>
#include <cstring>

namespace orv::goengine {
namespace {

constexpr uint64_t kSecret[4] = {0xa0761d6478bd642full, 0xe7037ed1a0b428dbull,
                                 0x8ebc6af09c88c6e3ull, 0x589965cc75374cc1ull};

inline void wymum(uint64_t& a, uint64_t& b) {
  // Relies on the compiler's unsigned __int128 for the full product.
  const unsigned __int128 r = static_cast<unsigned __int128>(a) * b;
  a = static_cast<uint64_t>(r);
  b = static_cast<uint64_t>(r >> 64);
}

inline uint64_t wymix(uint64_t a, uint64_t b) {
  wymum(a, b);
  return a ^ b;
}

// Little-endian reads, whatever the host order: one load each (a loop of
// byte reads was not turned into one and cost a dozen instructions a byte).
inline uint64_t wyRead8(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}

inline uint64_t wyRead4(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
  return v;
}

inline uint64_t wySmallKey(const uint8_t* p, size_t k) {
  // For k 3 this takes p[0], p[1] and p[2]; for k 1 it takes p[0] three times.
  return (uint64_t{p[0]} << 16) | (uint64_t{p[k >> 1]} << 8) | p[k - 1];
}

}  // namespace

uint64_t wyhash(std::string_view bytes) {
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  const size_t len = bytes.size();
  uint64_t seed = 0 ^ kSecret[0];
  uint64_t a = 0;
  uint64_t b = 0;
  if (len <= 16) {
    if (len >= 4) {
      // The offset is 0 below 8 bytes and 4 from 8 to 16. For len 12, a takes the words at 0 and 4
      // and b those at 8 and 4, so every byte is read.
      a = (wyRead4(p) << 32) | wyRead4(p + ((len >> 3) << 2));
      b = (wyRead4(p + len - 4) << 32) | wyRead4(p + len - 4 - ((len >> 3) << 2));
    } else if (len > 0) {
      a = wySmallKey(p, len);
    }
  } else {
    size_t i = len;
    if (i > 48) {
      uint64_t see1 = seed;
      uint64_t see2 = seed;
      do {
        seed = wymix(wyRead8(p) ^ kSecret[1], wyRead8(p + 8) ^ seed);
        see1 = wymix(wyRead8(p + 16) ^ kSecret[2], wyRead8(p + 24) ^ see1);
        see2 = wymix(wyRead8(p + 32) ^ kSecret[3], wyRead8(p + 40) ^ see2);
        p += 48;
        i -= 48;
      } while (i > 48);
      // The three lanes merge only here, once the block loop is done.
      seed ^= see1 ^ see2;
    }
    while (i > 16) {
      seed = wymix(wyRead8(p) ^ kSecret[1], wyRead8(p + 8) ^ seed);
      i -= 16;
      p += 16;
    }
    // Since len is over 16, this may reread bytes already hashed. For len 17, one 16-byte step
    // leaves i at 1, and the read starts 15 bytes back.
    a = wyRead8(p + i - 16);
    b = wyRead8(p + i - 8);
  }
  return wymix(kSecret[1] ^ len, wymix(a ^ kSecret[1], b ^ seed));
}

}  // namespace orv::goengine
