// Ed25519 signatures (RFC 8032) through OpenSSL: key generation from the
// system's random source, signing with a 32-byte seed and verification with
// a 32-byte public key. Keys and signatures are raw bytes. Thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace orv::base {

inline constexpr size_t kEd25519SeedBytes = 32;
inline constexpr size_t kEd25519PublicKeyBytes = 32;
inline constexpr size_t kEd25519SignatureBytes = 64;

struct Ed25519KeyPair {
  std::string seed;        // 32 bytes: the private key's seed
  std::string public_key;  // 32 bytes
};

[[nodiscard]] Result<Ed25519KeyPair> Ed25519GenerateKey();
// The public key that belongs to a 32-byte seed.
[[nodiscard]] Result<std::string> Ed25519PublicKey(std::string_view seed);
// The 64-byte signature of message under the 32-byte seed.
[[nodiscard]] Result<std::string> Ed25519Sign(std::string_view seed, std::string_view message);
// True only for a valid signature of message by the 32-byte public key.
bool Ed25519Verify(std::string_view public_key, std::string_view message, std::string_view signature);

}  // namespace orv::base
