/*
 * Checks Ed25519 key derivation, signing and verification against a published test vector and with
 * freshly generated keys. Verification must fail for a changed message, a signature with one bit
 * flipped or a key one byte short, and signing must refuse a short seed. Generated seeds are 32
 * bytes, differ between calls and give back their own public key.
 */
#include "base/ed25519.h"

#include <gtest/gtest.h>

#include "base/crypto.h"

namespace orv::base {
namespace {

// A malformed hex string records a test failure here, so a mistyped constant is caught at its
// source.
std::string unhex(std::string_view h) {
  std::string out;
  EXPECT_TRUE(HexDecode(h, &out));
  return out;
}

// RFC 8032, section 7.1, test 2 (a one-byte message).
TEST(Ed25519, MatchesTheRFCVectorAndVerifies) {
  const std::string seed = unhex("4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb");
  const std::string msg = unhex("72");
  auto pub = Ed25519PublicKey(seed);
  ASSERT_TRUE(pub);
  EXPECT_EQ(HexEncode(*pub), "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c");
  auto sig = Ed25519Sign(seed, msg);
  ASSERT_TRUE(sig);
  EXPECT_EQ(HexEncode(*sig),
            "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
            "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00");
  EXPECT_TRUE(Ed25519Verify(*pub, msg, *sig));
  EXPECT_FALSE(Ed25519Verify(*pub, "s", *sig));
  std::string bad = *sig;
  // One flipped bit in the signature is enough to fail.
  bad[10] ^= 1;
  EXPECT_FALSE(Ed25519Verify(*pub, msg, bad));
  EXPECT_FALSE(Ed25519Verify(pub->substr(1), msg, *sig));
  EXPECT_FALSE(Ed25519Sign(seed.substr(1), msg));
}

TEST(Ed25519, GeneratedKeysAreFreshAndConsistent) {
  auto a = Ed25519GenerateKey();
  auto b = Ed25519GenerateKey();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->seed.size(), 32u);
  EXPECT_NE(a->seed, b->seed);
  EXPECT_EQ(*Ed25519PublicKey(a->seed), a->public_key);
  auto sig = Ed25519Sign(a->seed, "hello");
  ASSERT_TRUE(sig);
  EXPECT_TRUE(Ed25519Verify(a->public_key, "hello", *sig));
  // A signature verifies only under the key that made it.
  EXPECT_FALSE(Ed25519Verify(b->public_key, "hello", *sig));
}

}  // namespace
}  // namespace orv::base
