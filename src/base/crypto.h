// Hashes, MACs and secure random values (OpenSSL underneath). Thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orv::base {

std::array<uint8_t, 32> Sha256(std::string_view data);
std::string Sha256Hex(std::string_view data);

// SHA-256 fed in pieces, for data too large to gather first. One thread.
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;
  void Update(std::string_view data);
  // The digest of everything fed so far; the stream is spent afterwards.
  std::array<uint8_t, 32> Final();

 private:
  void* ctx_;  // EVP_MD_CTX
};
std::array<uint8_t, 32> HmacSha256(std::string_view key, std::string_view data);
std::string HmacSha256Hex(std::string_view key, std::string_view data);
// Constant-time comparison for secrets (tokens, nonces, MACs).
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// Secure random bytes; aborts the process if the system cannot supply them.
std::string RandomBytes(size_t n);
// The same without aborting: none when the system cannot supply them, for
// callers that have a fallback of their own and must never end the process.
std::optional<std::string> TryRandomBytes(size_t n);
// 2*n lower-case hexadecimal digits from n random bytes.
std::string RandomHex(size_t n);
// Random version-4 UUID in the canonical lower-case 8-4-4-4-12 form.
std::string NewUUIDv4();
std::string HexEncode(std::string_view bytes);
bool HexDecode(std::string_view hex, std::string* out);

namespace detail {
// Makes OpenSSL pick its code paths for this processor, once per process.
// Every OpenSSL call of base that can use them comes after it; a program may
// leave the detection out of its start-up (src/cmd/orv/openssl_startup.cpp).
void UseProcessorFeatures();
}  // namespace detail

}  // namespace orv::base
