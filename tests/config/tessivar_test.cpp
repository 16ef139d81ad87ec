/*
 * Tests minting of Ed25519-signed JWTs for the tessivar audience and rotation of their signing
 * key. The key file in the data home holds the current key pair and, after a rotation, the
 * previous one with an expiry; mints and rotations also rewrite a public verifier file listing the
 * keys still valid. Tokens are decoded here by hand and their signatures checked directly with
 * OpenSSL. Corrupt, oversized or non-regular credential files stop both operations and are left in
 * place.
 */
#include "config/tessivar.h"

#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/crypto.h"
#include "base/fs.h"
#include "base/text.h"
#include "config/paths.h"
#include "config_fixture.h"

namespace orv::config {
namespace {

using nlohmann::json;
using ::testing::StartsWith;

// A fixed whole-second instant; tokens minted at it expire 300 seconds later.
const base::TimePoint kT0 = base::FromUnixSeconds(1'700'000'000);

// On a read failure the test is marked failed and null is parsed, so the caller can carry on.
json readJSON(const std::string& path) {
  auto text = base::ReadFile(path);
  EXPECT_TRUE(text) << path;
  return json::parse(text ? *text : "null");
}

// Decodes unpadded base64url, returning an empty string and failing the test on bad input.
std::string b64(std::string_view s) {
  auto d = base::Base64URLDecode(s);
  EXPECT_TRUE(d) << s;
  return d ? *d : std::string();
}

// Checks the signature with OpenSSL itself, not through our own wrapper.
bool opensslVerifies(const std::string& pub, const std::string& msg, const std::string& sig) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                  reinterpret_cast<const unsigned char*>(pub.data()), pub.size()),
      &EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // Ed25519 signs the whole message in one pass, so no digest is named and the one-shot verify
  // call is used.
  if (!key || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                          reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) == 1;
}

// signing_input is the first two encoded parts joined by a dot, exactly the bytes the signature
// covers; the other fields hold decoded bytes.
struct DecodedToken {
  std::string header, claims, signing_input, sig;
};

DecodedToken decode(const std::string& token) {
  auto parts = base::Split(token, ".");
  EXPECT_EQ(parts.size(), 3u) << token;
  // A token without exactly three parts gives all-empty fields after the failed expectation.
  if (parts.size() != 3) return {};
  return {b64(parts[0]), b64(parts[1]), parts[0] + "." + parts[1], b64(parts[2])};
}

class TessivarTest : public ConfigTest {};

TEST_F(TessivarTest, DisabledAuthRefusesAndCreatesNothing) {
  // Either a false enabled flag or ORV_DASHBOARD_TOKEN=disable refuses minting and rotation with
  // the same message.
  auto m = MintTessivarToken(false, kT0);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(), "tessivar auth disabled");
  Set("ORV_DASHBOARD_TOKEN", "disable");
  m = MintTessivarToken(true, kT0);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(), "tessivar auth disabled");
  auto r = RotateTessivarSigningKey(true, kT0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "tessivar auth disabled");
  EXPECT_FALSE(base::PathExists(TessivarKeyPath()));
  EXPECT_FALSE(base::PathExists(TessivarVerifierPath()));
}

TEST_F(TessivarTest, FirstMintCreatesKeyAndVerifierAndASignedToken) {
  // The 750 ms past kT0 are dropped: iat is the whole second and exp is 300 seconds later.
  auto tok = MintTessivarToken(true, kT0 + std::chrono::milliseconds(750));
  ASSERT_TRUE(tok) << tok.error().message();
  EXPECT_EQ(tok->VerifierPath, TessivarVerifierPath());
  EXPECT_EQ(tok->ExpiresAt, 1'700'000'300);

  for (const std::string& p : {TessivarKeyPath(), TessivarVerifierPath()}) {
    // Both credential files are owner-only.
    EXPECT_EQ(base::StatPath(p).mode & 0777, 0600u) << p;
  }
  json key = readJSON(TessivarKeyPath());
  EXPECT_EQ(key["version"], 1);
  EXPECT_FALSE(key.contains("previous"));
  const std::string kid = key["current"]["kid"];
  const std::string pub = b64(key["current"]["public_key"].get<std::string>());
  const std::string priv = b64(key["current"]["private_key"].get<std::string>());
  // The stored private key is 64 bytes: a 32-byte seed followed by the public key.
  ASSERT_EQ(pub.size(), 32u);
  ASSERT_EQ(priv.size(), 64u);
  EXPECT_EQ(priv.substr(32), pub);
  // The kid is the first 32 hex digits of the SHA-256 of the raw public key.
  EXPECT_EQ(kid, base::Sha256Hex(pub).substr(0, 32));
  EXPECT_EQ(key["current"]["created_at"], 1'700'000'000);

  auto vtext = base::ReadFile(TessivarVerifierPath());
  ASSERT_TRUE(vtext);
  // The verifier is compact JSON with a fixed field order and holds only public material.
  EXPECT_EQ(*vtext, R"({"version":1,"audience":"tessivar","keys":[{"kid":")" + kid +
                        R"(","alg":"EdDSA","public_key":")" + key["current"]["public_key"].get<std::string>() +
                        R"("}]})");

  DecodedToken d = decode(tok->Token);
  // Header and claim fields appear in sorted key order; jti is 32 lowercase hex digits and the
  // signature 64 bytes.
  EXPECT_EQ(d.header, R"({"alg":"EdDSA","kid":")" + kid + R"(","typ":"JWT","v":1})");
  json claims = json::parse(d.claims);
  const std::string jti = claims["jti"];
  EXPECT_EQ(d.claims, R"({"aud":"tessivar","exp":1700000300,"iat":1700000000,"iss":"orv","jti":")" + jti +
                          R"(","v":1})");
  EXPECT_EQ(jti.size(), 32u);
  EXPECT_EQ(jti.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(d.sig.size(), 64u);
  EXPECT_TRUE(opensslVerifies(pub, d.signing_input, d.sig));
  // Appending a byte to the signed input must make verification fail.
  EXPECT_FALSE(opensslVerifies(pub, d.signing_input + "x", d.sig));
  // Unpadded URL-safe parts only.
  EXPECT_EQ(tok->Token.find_first_of("=+/"), std::string::npos);

  // The same second again: another jti, another signature, same key.
  auto tok2 = MintTessivarToken(true, kT0);
  ASSERT_TRUE(tok2);
  DecodedToken d2 = decode(tok2->Token);
  EXPECT_NE(json::parse(d2.claims)["jti"], jti);
  EXPECT_NE(d2.sig, d.sig);
  EXPECT_TRUE(opensslVerifies(pub, d2.signing_input, d2.sig));
}

TEST_F(TessivarTest, RotationKeepsThePreviousKeyForFiveMinutes) {
  ASSERT_TRUE(MintTessivarToken(true, kT0));
  const std::string k0 = readJSON(TessivarKeyPath())["current"]["kid"];

  // Rotation moves the current key to previous with valid_until set 300 seconds after the rotation
  // time.
  ASSERT_TRUE(RotateTessivarSigningKey(true, kT0 + std::chrono::seconds(10)));
  json key = readJSON(TessivarKeyPath());
  const std::string k1 = key["current"]["kid"];
  EXPECT_NE(k1, k0);
  EXPECT_EQ(key["previous"]["kid"], k0);
  EXPECT_EQ(key["previous"]["valid_until"], 1'700'000'310);

  auto tok = MintTessivarToken(true, kT0 + std::chrono::seconds(100));
  ASSERT_TRUE(tok);
  json ver = readJSON(TessivarVerifierPath());
  ASSERT_EQ(ver["keys"].size(), 2u);
  // The verifier lists the current key first with no not_after, then the previous key with its
  // valid_until as not_after.
  EXPECT_EQ(ver["keys"][0]["kid"], k1);
  EXPECT_FALSE(ver["keys"][0].contains("not_after"));
  EXPECT_EQ(ver["keys"][1]["kid"], k0);
  EXPECT_EQ(ver["keys"][1]["not_after"], 1'700'000'310);
  DecodedToken d = decode(tok->Token);
  EXPECT_EQ(json::parse(d.header)["kid"], k1);
  EXPECT_TRUE(opensslVerifies(b64(ver["keys"][0]["public_key"].get<std::string>()), d.signing_input, d.sig));

  // A mint at exactly valid_until no longer lists the previous key.
  ASSERT_TRUE(MintTessivarToken(true, kT0 + std::chrono::seconds(310)));
  ver = readJSON(TessivarVerifierPath());
  ASSERT_EQ(ver["keys"].size(), 1u);
  EXPECT_EQ(ver["keys"][0]["kid"], k1);

  // A second rotation drops k0 at once; only k1 stays as previous.
  ASSERT_TRUE(RotateTessivarSigningKey(true, kT0 + std::chrono::seconds(320)));
  // After these two rotations, previous is the key made at 320 seconds and the verifier holds only
  // the newest two keys, so k1 leaves before its five minutes end.
  ASSERT_TRUE(RotateTessivarSigningKey(true, kT0 + std::chrono::seconds(321)));
  key = readJSON(TessivarKeyPath());
  ver = readJSON(TessivarVerifierPath());
  EXPECT_NE(key["previous"]["kid"], k1);
  ASSERT_EQ(ver["keys"].size(), 2u);
  EXPECT_NE(ver["keys"][1]["kid"], k0);
  EXPECT_NE(ver["keys"][1]["kid"], k1);
}

TEST_F(TessivarTest, RotationWithoutAKeyCreatesThenReplacesIt) {
  // With no key file, rotation first makes a key and then rotates it, so a previous key and two
  // verifier keys exist at once.
  ASSERT_TRUE(RotateTessivarSigningKey(true, kT0));
  json key = readJSON(TessivarKeyPath());
  EXPECT_TRUE(key.contains("previous"));
  EXPECT_EQ(readJSON(TessivarVerifierPath())["keys"].size(), 2u);
}

TEST_F(TessivarTest, CorruptKeyFilesBlockMintingAndAreLeftInPlace) {
  ASSERT_TRUE(MintTessivarToken(true, kT0));
  const json good = readJSON(TessivarKeyPath());
  // Replaces the key file with a freshly minted one, giving a second valid pair whose parts can be
  // mixed with the first.
  auto other = [&] {
    // A second valid key, to mismatch halves.
    EXPECT_TRUE(base::RemoveFile(TessivarKeyPath()));
    EXPECT_TRUE(MintTessivarToken(true, kT0));
    return readJSON(TessivarKeyPath());
  }();
  const std::string priv = b64(good["current"]["private_key"].get<std::string>());
  const std::string other_priv = b64(other["current"]["private_key"].get<std::string>());

  // Each mutation breaks one rule the key file must meet: a lowercase hex kid, a 64-byte private
  // key, a matching public key and seed, version 1, a non-zero created_at, a string kid and a
  // current entry.
  struct Case {
    const char* name;
    std::function<void(json&)> mutate;
  } cases[] = {
      {"upper-case kid", [](json& k) { k["current"]["kid"] = base::ToUpper(k["current"]["kid"].get<std::string>()); }},
      {"63-byte private key",
       [&](json& k) { k["current"]["private_key"] = base::Base64URLEncode(priv.substr(0, 63)); }},
      {"public key of another pair",
       [&](json& k) { k["current"]["public_key"] = other["current"]["public_key"]; }},
      {"seed of another pair",
       [&](json& k) { k["current"]["private_key"] = base::Base64URLEncode(other_priv.substr(0, 32) + priv.substr(32)); }},
      {"version 2", [](json& k) { k["version"] = 2; }},
      {"created_at zero", [](json& k) { k["current"]["created_at"] = 0; }},
      {"kid is a number", [](json& k) { k["current"]["kid"] = 5; }},
      {"no current key", [](json& k) { k.erase("current"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json k = good;
    c.mutate(k);
    const std::string text = k.dump();
    ASSERT_TRUE(base::WriteFile(TessivarKeyPath(), text, 0600));
    auto m = MintTessivarToken(true, kT0);
    ASSERT_FALSE(m);
    // Minting prefixes the load error with its context, while rotation returns it bare.
    EXPECT_EQ(m.error().message(), "tessivar signing key unavailable: key file corrupt");
    auto r = RotateTessivarSigningKey(true, kT0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "key file corrupt");
    // The corrupt file is never rewritten or replaced.
    EXPECT_EQ(*base::ReadFile(TessivarKeyPath()), text);
  }
  ASSERT_TRUE(base::WriteFile(TessivarKeyPath(), "{not json", 0600));
  EXPECT_EQ(MintTessivarToken(true, kT0).error().message(), "tessivar signing key unavailable: key file corrupt");
}

TEST_F(TessivarTest, OversizedAndNonRegularCredentialsAreRefused) {
  ASSERT_TRUE(base::MkdirAll(data_home()));
  // A file of 65537 bytes is refused as oversized before it is parsed.
  ASSERT_TRUE(base::WriteFile(TessivarKeyPath(), std::string(65537, ' '), 0600));
  EXPECT_EQ(MintTessivarToken(true, kT0).error().message(),
            "tessivar signing key unavailable: tessivar credential oversized");

  // A symbolic link at the key path, pointing at a file of the attacker's choice.
  ASSERT_TRUE(base::RemoveFile(TessivarKeyPath()));
  const std::string bait = Write("bait.json", "{}");
  ASSERT_EQ(::symlink(bait.c_str(), TessivarKeyPath().c_str()), 0);
  EXPECT_EQ(MintTessivarToken(true, kT0).error().message(),
            "tessivar signing key unavailable: tessivar credential must be an owner-only regular file");
  EXPECT_EQ(RotateTessivarSigningKey(true, kT0).error().message(),
            "tessivar credential must be an owner-only regular file");
  ASSERT_TRUE(base::RemoveFile(TessivarKeyPath()));
  // A directory at the key path is refused the same way.
  ASSERT_EQ(::mkdir(TessivarKeyPath().c_str(), 0700), 0);
  EXPECT_EQ(MintTessivarToken(true, kT0).error().message(),
            "tessivar signing key unavailable: tessivar credential must be an owner-only regular file");
  ASSERT_EQ(::rmdir(TessivarKeyPath().c_str()), 0);

  // As a write target: the verifier path is a link; the link's target is untouched.
  ASSERT_EQ(::symlink(bait.c_str(), TessivarVerifierPath().c_str()), 0);
  auto m = MintTessivarToken(true, kT0);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(),
            "tessivar verifier unavailable: tessivar credential must be an owner-only regular file");
  EXPECT_EQ(*base::ReadFile(bait), "{}");
  EXPECT_TRUE(base::StatPath(TessivarVerifierPath(), false).is_symlink);
  // The key itself was made (the verifier failed after it); no temporary files remain.
  auto names = base::ListDir(data_home());
  ASSERT_TRUE(names);
  // No file with the temporary prefix is left in the data home after the failed write.
  for (const auto& n : *names) EXPECT_FALSE(n.starts_with(".tessivar-auth-")) << n;
}

}  // namespace
}  // namespace orv::config
