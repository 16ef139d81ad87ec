/*
 * Wraps OpenSSL's Ed25519 key objects for generating, deriving, signing and verifying with raw 32-
 * and 64-byte strings. Each entry point first calls detail::UseProcessorFeatures, then builds a
 * short-lived EVP_PKEY from the raw bytes and frees it, and any context, through unique_ptr
 * deleters on every return path. Failures come back as Result errors, except in Ed25519Verify,
 * which reports any failure as false.
 */
#include "base/ed25519.h"

#include "base/crypto.h"

#include <openssl/evp.h>

#include <memory>

namespace orv::base {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// Copies the raw public key out of key and fails unless OpenSSL wrote exactly 32 bytes.
Result<std::string> rawPublic(EVP_PKEY* key) {
  std::string pub(kEd25519PublicKeyBytes, '\0');
  size_t n = pub.size();
  if (EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char*>(pub.data()), &n) != 1 ||
      n != kEd25519PublicKeyBytes) {
    return Failf("ed25519: public key unavailable");
  }
  return pub;
}

}  // namespace

// For an Ed25519 key, OpenSSL's raw private key is the 32-byte seed, so the pair stored here is
// the seed plus the public key derived from it.
Result<Ed25519KeyPair> Ed25519GenerateKey() {
  detail::UseProcessorFeatures();
  EVP_PKEY* raw = nullptr;
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
      EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr), &EVP_PKEY_CTX_free);
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &raw) != 1) {
    return Failf("ed25519: key generation failed");
  }
  PkeyPtr key(raw);
  Ed25519KeyPair kp;
  kp.seed.assign(kEd25519SeedBytes, '\0');
  size_t n = kp.seed.size();
  if (EVP_PKEY_get_raw_private_key(key.get(), reinterpret_cast<unsigned char*>(kp.seed.data()), &n) != 1 ||
      n != kEd25519SeedBytes) {
    return Failf("ed25519: key generation failed");
  }
  ORV_ASSIGN_OR_RETURN(kp.public_key, rawPublic(key.get()));
  return kp;
}

Result<std::string> Ed25519PublicKey(std::string_view seed) {
  detail::UseProcessorFeatures();
  if (seed.size() != kEd25519SeedBytes) return Failf("ed25519: seed must be 32 bytes");
  // A seed of the right length can still be refused by OpenSSL, which yields a null key and the
  // "invalid seed" error.
  PkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, bytes(seed), seed.size()));
  if (!key) return Failf("ed25519: invalid seed");
  return rawPublic(key.get());
}

Result<std::string> Ed25519Sign(std::string_view seed, std::string_view message) {
  detail::UseProcessorFeatures();
  if (seed.size() != kEd25519SeedBytes) return Failf("ed25519: seed must be 32 bytes");
  PkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, bytes(seed), seed.size()));
  MdCtxPtr ctx(EVP_MD_CTX_new());
  // The null digest argument is required because Ed25519 hashes the message internally and signs
  // it in a single call.
  if (!key || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    return Failf("ed25519: signing failed");
  }
  std::string sig(kEd25519SignatureBytes, '\0');
  size_t n = sig.size();
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &n, bytes(message),
                     message.size()) != 1 ||
      n != kEd25519SignatureBytes) {
    return Failf("ed25519: signing failed");
  }
  return sig;
}

bool Ed25519Verify(std::string_view public_key, std::string_view message, std::string_view signature) {
  detail::UseProcessorFeatures();
  // A wrong-length key or signature is rejected before any OpenSSL call.
  if (public_key.size() != kEd25519PublicKeyBytes || signature.size() != kEd25519SignatureBytes) return false;
  PkeyPtr key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytes(public_key), public_key.size()));
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!key || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    return false;
  }
  return EVP_DigestVerify(ctx.get(), bytes(signature), signature.size(), bytes(message), message.size()) == 1;
}

}  // namespace orv::base
