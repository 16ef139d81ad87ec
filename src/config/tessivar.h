// Credentials for the companion agent runtime (Tessivar): one Ed25519 key
// pair kept owner-only in the data home, a verifier file that publishes its
// public half (and, for five minutes after a rotation, the previous one),
// and short-lived signed JSON Web Tokens. Minting and rotation serialise on
// one process-wide mutex; between processes the writes are atomic renames
// whose target is checked before and after. Nothing here checks tokens.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "base/time.h"

namespace orv::config {

inline constexpr int64_t kTessivarTokenLifetimeSeconds = 300;
inline constexpr int64_t kTessivarPreviousKeyGraceSeconds = 300;
inline constexpr size_t kTessivarMaxCredentialBytes = 65536;

std::string TessivarKeyPath();       // <data home>/tessivar-signing-key.json
std::string TessivarVerifierPath();  // <data home>/tessivar-verifier.json

struct TessivarToken {
  std::string Token;      // header.claims.signature, each unpadded URL-safe base64
  int64_t ExpiresAt = 0;  // the exp claim, Unix seconds
  std::string VerifierPath;
};

// Signs a fresh token at `now`, creating the key on first use and rewriting
// the verifier. Fails with "tessivar auth disabled" when `auth_enabled` or
// DashboardAuthEnabled() is false.
[[nodiscard]] base::Result<TessivarToken> MintTessivarToken(bool auth_enabled, base::TimePoint now);

// Replaces the signing key; the old public key stays in the verifier for
// kTessivarPreviousKeyGraceSeconds. Same refusal as minting.
[[nodiscard]] base::Status RotateTessivarSigningKey(bool auth_enabled, base::TimePoint now);

}  // namespace orv::config
