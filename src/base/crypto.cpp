#include "base/crypto.h"

// The SHA-256 context functions compute the digest directly; the one-shot
// and EVP forms first set up OpenSSL's provider machinery and read its
// configuration file, which the hook process would pay for on every call.
#define OPENSSL_SUPPRESS_DEPRECATED 1
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "base/platform.h"

// OpenSSL's processor detection. Not in its public headers; weak, so that a
// build against a shared libcrypto (which keeps it to itself and runs it
// when loaded) links without it.
extern "C" void OPENSSL_cpuid_setup(void) __attribute__((weak));

namespace orv::base {

namespace detail {
void UseProcessorFeatures() {
  [[maybe_unused]] static const bool done = [] {
    if (OPENSSL_cpuid_setup != nullptr) OPENSSL_cpuid_setup();
    return true;
  }();
}
}  // namespace detail

namespace {
// Up to this size a digest costs less on OpenSSL's plain code path than the
// processor detection does (four CPUID instructions, each trapped by a
// virtual machine), so a process that hashes only a short name, as the hook
// does for its workspace, never pays for the detection. The digest is the
// same on every path.
constexpr size_t kPlainDigestBytes = 4096;
}  // namespace

std::array<uint8_t, 32> Sha256(std::string_view data) {
  if (data.size() > kPlainDigestBytes) detail::UseProcessorFeatures();
  std::array<uint8_t, 32> out{};
  SHA256_CTX ctx;
  SHA256_Init(&ctx);
  SHA256_Update(&ctx, data.data(), data.size());
  SHA256_Final(out.data(), &ctx);
  return out;
}

Sha256Stream::Sha256Stream() : ctx_((detail::UseProcessorFeatures(), EVP_MD_CTX_new())) {
  if (ctx_ == nullptr || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr) != 1) {
    std::fprintf(stderr, "crypto: SHA-256 unavailable\n");
    std::abort();
  }
}

Sha256Stream::~Sha256Stream() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256Stream::Update(std::string_view data) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size());
}

std::array<uint8_t, 32> Sha256Stream::Final() {
  std::array<uint8_t, 32> out{};
  unsigned int n = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), out.data(), &n);
  return out;
}

std::string HexEncode(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

bool HexDecode(std::string_view hex, std::string* out) {
  if (hex.size() % 2 != 0) return false;
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string r;
  r.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = val(hex[i]), lo = val(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    r.push_back(static_cast<char>(hi * 16 + lo));
  }
  *out = std::move(r);
  return true;
}

std::string Sha256Hex(std::string_view data) {
  auto d = Sha256(data);
  return HexEncode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

std::array<uint8_t, 32> HmacSha256(std::string_view key, std::string_view data) {
  detail::UseProcessorFeatures();
  std::array<uint8_t, 32> out{};
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data(), &len);
  return out;
}

std::string HmacSha256Hex(std::string_view key, std::string_view data) {
  auto d = HmacSha256(key, data);
  return HexEncode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The kernel's source directly: one system call, where the library's
// generator would first set itself up in every short-lived hook process.
std::string RandomBytes(size_t n) {
  auto bytes = SystemRandomBytes(n);
  if (!bytes) {
    std::fputs("orv: secure random source unavailable\n", stderr);
    std::abort();
  }
  return std::move(*bytes);
}

std::optional<std::string> TryRandomBytes(size_t n) {
  auto bytes = SystemRandomBytes(n);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

std::string RandomHex(size_t n) { return HexEncode(RandomBytes(n)); }

std::string NewUUIDv4() {
  std::string b = RandomBytes(16);
  b[6] = static_cast<char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<char>((b[8] & 0x3F) | 0x80);
  std::string h = HexEncode(b);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) +
         "-" + h.substr(20, 12);
}

}  // namespace orv::base
